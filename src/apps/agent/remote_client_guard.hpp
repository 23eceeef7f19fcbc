// What a client on another computer may not ask the agent for: this
// computer itself. Listening on a public address makes the agent a relay
// into everything that trusts a connection from this computer's own
// addresses (loopback services first of all, the control API of a hub among
// them), so its loopback and its own addresses stay out of reach of remote
// clients. Local clients could reach them anyway and are not limited.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "base/ip_addr.hpp"
#include "proto/model.hpp"

namespace corvanta::apps::agent {

// True for an address that reaches this computer: loopback (127.0.0.0/8,
// ::1), unspecified (0.0.0.0, ::), or one of `own`; an IPv4-mapped IPv6
// address counts as its IPv4 address.
bool reaches_this_computer(const base::IpAddr& address, const std::vector<base::IpAddr>& own);

// True for a target that names this computer without asking DNS: an address
// as above, "localhost" or a name under ".localhost" (any case, final dots
// ignored), or a domain that is an address text reaching this computer.
bool names_this_computer(const proto::TargetAddr& target, const std::vector<base::IpAddr>& own);

class RemoteClientGuard {
public:
    using AddressSource = std::function<std::vector<base::IpAddr>()>;

    // `own` gives this computer's addresses (platform::host_addresses when
    // empty); asked once per check, since interfaces come and go.
    explicit RemoteClientGuard(AddressSource own = {});

    std::vector<base::IpAddr> own_addresses() const;

    // True the first time a refusal is reported for `client`, so that a
    // client that retries does not fill the log. At most kRemembered
    // clients are kept; past that the memory starts afresh.
    bool first_refusal_of(const base::IpAddr& client);

    static constexpr std::size_t kRemembered = 4096;

private:
    AddressSource own_;
    std::mutex mu_;
    std::set<base::IpAddr> refused_;
};

}  // namespace corvanta::apps::agent
