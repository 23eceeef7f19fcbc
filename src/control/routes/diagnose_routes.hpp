// GET /api/system/diagnose: five quick checks of the traffic path, scored.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "control/routes/route_handler.hpp"

namespace corvanta::control {

// What the checks found.
struct DiagnoseFacts {
    std::string active_tag;    // the first outbound's tag, "default" without one
    std::string active_proxy;  // server:port of the first proxy outbound
    bool adapter = false;      // capture running (the Wintun flag)
    bool engine = false;       // an engine running
    std::size_t fake_ip_count = 0;
    // How long the handshake with the active node took; nothing when it failed.
    std::optional<std::chrono::steady_clock::duration> handshake;
    std::uint32_t physical_if_index = 0;
    // With capture: the adapter's address with its prefix ("10.255.0.2/24")
    // and its MTU, as the capture set them up.
    std::string adapter_address;
    std::uint16_t adapter_mtu = 0;
};

// The report, keys in ascending order.
std::string diagnose_report(const DiagnoseFacts& facts);

RouteTask handle_diagnose(ApiState& state, const HttpRequest& request);

}  // namespace corvanta::control
