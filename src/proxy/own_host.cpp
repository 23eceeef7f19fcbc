#include "proxy/own_host.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string_view>

#include "base/unicode.hpp"
#include "platform/host_addresses.hpp"

namespace corvanta::proxy {
namespace {

bool loopback_or_unspecified(const base::IpAddr& a) { return a.is_loopback() || a.is_unspecified(); }

// The host's addresses, read again when the last read is a second old: a
// direct flow must not cost a walk over the interfaces each time.
class HostAddressCache {
public:
    std::vector<base::IpAddr> get() {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(mu_);
        if (!read_at_ || now - *read_at_ >= std::chrono::seconds(1)) {
            addresses_ = platform::host_addresses();
            read_at_ = now;
        }
        return addresses_;
    }

private:
    std::mutex mu_;
    std::optional<std::chrono::steady_clock::time_point> read_at_;
    std::vector<base::IpAddr> addresses_;
};

bool host_test(const base::IpAddr& address) {
    if (loopback_or_unspecified(address.unmapped())) return true;
    // Process-wide like the host's addresses it holds; never destroyed: flows
    // may outlive statics.
    static auto* cache = new HostAddressCache();
    return reaches_this_computer(address, cache->get());
}

}  // namespace

bool reaches_this_computer(const base::IpAddr& address, const std::vector<base::IpAddr>& own) {
    const base::IpAddr a = address.unmapped();
    if (loopback_or_unspecified(a)) return true;
    return std::any_of(own.begin(), own.end(), [&](const base::IpAddr& o) { return o.unmapped() == a; });
}

base::SnapshotSlot<ThisComputerTest>& this_computer_slot() {
    // Process-wide like the computer it tests for; tests put a test of their
    // own in it. Never destroyed: flows may outlive statics.
    static auto* slot = new base::SnapshotSlot<ThisComputerTest>(std::make_shared<const ThisComputerTest>(&host_test));
    return *slot;
}

bool is_this_computer(const base::IpAddr& address) { return (*this_computer_slot().load())(address); }

std::optional<base::IpAddr> this_computer_address(const proto::TargetAddr& target) {
    std::optional<base::IpAddr> ip;
    if (target.is_socket()) {
        ip = target.socket().ip;
    } else {
        std::string_view host = base::trim(target.domain().host);
        while (!host.empty() && host.back() == '.') host.remove_suffix(1);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        const std::string name = base::ascii_lowercase(host);
        if (name == "localhost" || name.ends_with(".localhost")) return base::IpAddr(base::Ipv4Addr(127, 0, 0, 1));
        ip = base::IpAddr::parse(name);
    }
    if (!ip || !is_this_computer(*ip)) return std::nullopt;
    // A connection to the unspecified address goes to loopback.
    if (ip->is_unspecified() && ip->is_v4()) return base::IpAddr(base::Ipv4Addr(127, 0, 0, 1));
    if (ip->is_unspecified()) return *base::IpAddr::parse("::1");
    return ip;
}

bool names_this_computer(const proto::TargetAddr& target) { return this_computer_address(target).has_value(); }

}  // namespace corvanta::proxy
