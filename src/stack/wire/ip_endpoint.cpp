/*
 * Joins address and port as text, with "*" for a listening endpoint that names no address.
 */
#include "stack/wire/ip_endpoint.hpp"

namespace brindle {

std::string IpEndpoint::to_string() const { return addr.to_string() + ":" + std::to_string(port); }

std::string IpListenEndpoint::to_string() const {
    return (addr ? addr->to_string() : std::string("*")) + ":" + std::to_string(port);
}

}  // namespace brindle
