// Which processes serve a proxy outbound whose proxy runs on this computer.
//
// Such a proxy's own upstream connections are captured like everyone
// else's; sent by the rules into the proxy again, they would loop. The
// engine sends them direct instead, and tells them by their owner: the
// process that listens on the port of a local proxy outbound. Nothing else
// about the proxy counts (what it happens to be connected to is anyone's
// choice who uses it), so no other program's traffic leaves the capture
// because of it.
//
// A process opens connections in bursts, and the question costs a read of
// its descriptors: answers are remembered for a short while (a process that
// starts or stops listening is seen after that), at most kCapacity of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "proxy/local_proxies.hpp"

namespace corvanta::sniffer {
class ProcessSniffer;
}

namespace corvanta::engine {

// The rule name a local proxy's own upstream connection is recorded and
// logged with (its outbound is "direct").
inline constexpr const char* kLocalProxyUpstreamRule = "本地代理自身上游直连";

class LocalProxyProcesses {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Clock = std::function<TimePoint()>;
    static constexpr std::size_t kCapacity = 1024;
    static constexpr std::chrono::seconds kTtl{2};

    explicit LocalProxyProcesses(std::shared_ptr<sniffer::ProcessSniffer> sniffer,
                                 Clock clock = &std::chrono::steady_clock::now, std::size_t capacity = kCapacity);

    // The answer for `pid` and these proxies while it is younger than kTtl;
    // nothing when the system must be asked. Never blocks.
    std::optional<bool> remembered(std::uint32_t pid, const std::vector<proxy::LocalProxy>& proxies);

    // Whether `pid` listens on the port of one of `proxies`, asked of the
    // process lookup now (blocks: the ports' listeners and the process's
    // descriptors are read) and remembered.
    bool look_up(std::uint32_t pid, const std::vector<proxy::LocalProxy>& proxies);

    std::size_t size() const;

private:
    struct Answer {
        std::vector<std::uint16_t> ports;
        bool serves = false;
        TimePoint at;
    };

    std::shared_ptr<sniffer::ProcessSniffer> sniffer_;
    Clock clock_;
    std::size_t capacity_;
    mutable std::mutex mu_;
    std::unordered_map<std::uint32_t, Answer> answers_;
};

}  // namespace corvanta::engine
