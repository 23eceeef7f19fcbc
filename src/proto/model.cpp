/*
 * Prints flow targets and transports as text and copies process lists; a domain target's host is
 * printed as held, without added brackets.
 */
#include "proto/model.hpp"

#include <fmt/format.h>

namespace corvanta::proto {

std::string TargetAddr::to_string() const {
    if (is_socket()) return socket().to_string();
    return fmt::format("{}:{}", domain().host, domain().port);
}

const char* to_string(Transport t) { return t == Transport::Tcp ? "TCP" : "UDP"; }

std::vector<ProcessInfo> clone_process_list(const std::vector<ProcessInfo>& list) { return list; }

}  // namespace corvanta::proto
