// Relays of a request to the control API: the processes that can hold a
// request's client end on someone else's behalf, as the relay check names
// them to the process lookup, and the one it found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "proto/model.hpp"

namespace corvanta::sniffer {

struct RelayCandidates {
    // This process: the engine's direct outbound connects from it.
    std::uint32_t own_pid = 0;
    // Whether a process is a relay of ours by its image (the agent).
    std::function<bool(const proto::ProcessInfo&)> relays_by_image;
    // The ports of the proxies that run on this computer, in configuration
    // order: a process that listens on one relays whoever connects to it.
    std::vector<std::uint16_t> proxy_ports;
};

struct RelayHolder {
    proto::ProcessInfo process;
    // The position in `proxy_ports` of the first port the holder listens
    // on; nothing when it is this process or a relay of ours by its image.
    std::optional<std::size_t> proxy;
    bool operator==(const RelayHolder&) const = default;
};

}  // namespace corvanta::sniffer
