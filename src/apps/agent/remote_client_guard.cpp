#include "apps/agent/remote_client_guard.hpp"

#include <algorithm>

#include "base/unicode.hpp"
#include "platform/host_addresses.hpp"

namespace corvanta::apps::agent {
namespace {

base::IpAddr unmapped(const base::IpAddr& a) {
    if (a.is_v6()) {
        if (auto v4 = a.v6().to_ipv4_mapped()) return base::IpAddr(*v4);
    }
    return a;
}

}  // namespace

bool reaches_this_computer(const base::IpAddr& address, const std::vector<base::IpAddr>& own) {
    const base::IpAddr a = unmapped(address);
    if (a.is_loopback() || a.is_unspecified()) return true;
    return std::any_of(own.begin(), own.end(), [&](const base::IpAddr& o) { return unmapped(o) == a; });
}

bool names_this_computer(const proto::TargetAddr& target, const std::vector<base::IpAddr>& own) {
    if (target.is_socket()) return reaches_this_computer(target.socket().ip, own);
    std::string_view host = base::trim(target.domain().host);
    while (!host.empty() && host.back() == '.') host.remove_suffix(1);
    // Final dots go before the brackets: "[::1]." becomes "[::1]", then "::1", which parses as
    // loopback. The size test also keeps front() from being called on an empty name.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string name = base::ascii_lowercase(host);
    if (name == "localhost" || name.ends_with(".localhost")) return true;
    if (auto ip = base::IpAddr::parse(name)) return reaches_this_computer(*ip, own);
    return false;
}

RemoteClientGuard::RemoteClientGuard(AddressSource own) : own_(std::move(own)) {
    if (!own_) own_ = [] { return platform::host_addresses(); };
}

std::vector<base::IpAddr> RemoteClientGuard::own_addresses() const { return own_(); }

bool RemoteClientGuard::first_refusal_of(const base::IpAddr& client) {
    std::lock_guard lock(mu_);
    // A client already in a full set does not clear it; only a new one does, after which earlier
    // clients count as first again.
    if (refused_.size() >= kRemembered && !refused_.contains(client)) refused_.clear();
    return refused_.insert(client).second;
}

}  // namespace corvanta::apps::agent
