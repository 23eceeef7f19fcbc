// Relays of a request to the control API: the processes that can hold a
// request's client end on someone else's behalf, as the relay check names
// them to the process lookup, and the one it found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/ip_addr.hpp"
#include "proto/model.hpp"

namespace corvanta::sniffer {

struct RelayCandidates {
    // This process: the engine's direct outbound connects from it.
    std::uint32_t own_pid = 0;
    // Whether a process is a relay of ours by its image (the agent).
    std::function<bool(const proto::ProcessInfo&)> relays_by_image;
    // The addresses and ports the proxies that run on this computer are
    // configured on, in configuration order: a process that listens at one
    // of them (ProcessSniffer::listener_at) relays whoever connects to it.
    std::vector<base::SocketAddr> proxy_listeners;
};

struct RelayHolder {
    proto::ProcessInfo process;
    // The position in `proxy_listeners` of the first one the holder listens
    // at; nothing when it is this process or a relay of ours by its image.
    std::optional<std::size_t> proxy;
    bool operator==(const RelayHolder&) const = default;
};

}  // namespace corvanta::sniffer
