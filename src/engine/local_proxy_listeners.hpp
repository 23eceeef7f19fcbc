// The proxies on this computer that proxy outbounds name, as the engine
// knows them: by the exact address and port each is configured on, and by
// the account that held the listener there when the engine first found it.
//
// Such a proxy's own upstream connections are captured like everyone
// else's; sent by the rules into the proxy again, they would loop. The
// engine sends them direct instead, and tells them by their socket: the
// process holding the flow's socket also holds the listener at that
// proxy's configured address and port, and that listener is the noted
// account's. Nothing else counts: a listener at another address (another
// loopback address, IPv6, an own address) or of another account is not the
// proxy, and what the proxy happens to be connected to is anyone's choice
// who uses it, so no other program leaves the capture because of it.
//
// The proxy's port is anyone's to listen on while it is down. So flows of
// the outbound are sent there only while the listener is the noted
// account's (proxy::LocalProxyGuard, asked by the outbound once connected):
// while another account listens there, they are refused, with a warning at
// a limited rate naming the outbound and both accounts; once the noted
// account listens there again, they go on. An account is noted when the
// listener is first found: at start, when the outbound is added (note), or
// else at its first use.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/ip_addr.hpp"
#include "proxy/local_proxies.hpp"
#include "proxy/local_proxy_guard.hpp"
#include "sniffer/process_sniffer.hpp"

namespace corvanta::base {
class BlockingPool;
}

namespace corvanta::engine {

// The rule name a local proxy's own upstream connection is recorded and
// logged with (its outbound is "direct").
inline constexpr const char* kLocalProxyUpstreamRule = "本地代理自身上游直连";

class LocalProxyListeners final : public proxy::LocalProxyGuard {
public:
    // The listeners are looked up through `sniffer`; `admit` waits for that
    // on `blocking`.
    LocalProxyListeners(std::shared_ptr<sniffer::ProcessSniffer> sniffer, std::shared_ptr<base::BlockingPool> blocking);

    // The configured local proxies now, and the tags of every outbound (at
    // start, after each change of the outbounds): notes the account of each
    // listener found that has none noted yet (logged), and forgets what was
    // noted for an outbound no longer configured, or for a local proxy now
    // configured at another address. (An outbound whose server name resolves
    // to this computer is noted at its first use, and kept while it stays.)
    // Blocks (the system's tables are read).
    void note(const std::vector<proxy::LocalProxy>& proxies, const std::vector<std::string>& tags);

    // Whether the captured flow with these ends is the own upstream
    // connection of one of `proxies` (see above). Blocks.
    bool carries_upstream(const sniffer::SocketEnds& flow, const std::vector<proxy::LocalProxy>& proxies);

    // Refused (an error, after the warning) while the listener at `proxy` is
    // another account's than the one noted for outbound `tag`, or no
    // listener is found there at all.
    asio::awaitable<base::Result<void>> admit(std::string_view tag, const base::SocketAddr& proxy) const override;

    // The account noted for outbound `tag` at `address`, if any.
    std::optional<std::uint32_t> noted(const std::string& tag, const base::SocketAddr& address) const;

private:
    using Key = std::pair<std::string, base::SocketAddr>;
    // Whether `listener` is the noted account's (noting it when none is).
    bool is_noted(const Key& key, const sniffer::Listener& listener) const;
    base::Result<void> check(const Key& key) const;

    std::shared_ptr<sniffer::ProcessSniffer> sniffer_;
    std::shared_ptr<base::BlockingPool> blocking_;
    mutable std::mutex mu_;
    mutable std::map<Key, std::uint32_t> accounts_;
};

}  // namespace corvanta::engine
