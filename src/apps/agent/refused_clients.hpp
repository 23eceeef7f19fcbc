// The agent's memory of the clients it refused a target on this computer
// (proxy/own_host.hpp says which targets those are): a client that retries
// must not fill the log.
#pragma once

#include <cstddef>
#include <mutex>
#include <set>

#include "base/ip_addr.hpp"

namespace corvanta::apps::agent {

class RefusedClients {
public:
    // True the first time a refusal is reported for `client`, so that a
    // client that retries does not fill the log. At most kRemembered
    // clients are kept; past that the memory starts afresh.
    bool first_refusal_of(const base::IpAddr& client);

    static constexpr std::size_t kRemembered = 4096;

private:
    std::mutex mu_;
    std::set<base::IpAddr> refused_;
};

}  // namespace corvanta::apps::agent
