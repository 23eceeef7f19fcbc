// GET /api/status (a snapshot of the running service, polled by the
// dashboard) and GET /api/system/info (fixed facts about the build).
#pragma once

#include <cstdint>
#include <string>

#include "base/json_record.hpp"
#include "control/routes/route_handler.hpp"

namespace corvanta::proto {
struct CorvantaConfig;
}

namespace corvanta::control {

struct StatusResponse {
    bool running = true;
    bool wintun_active = false;
    bool engine_running = false;
    std::string version;
    std::string active_proxy;
    std::string active_tag;
    std::string speed_down;
    std::string speed_up;
    std::uint64_t rules_count = 0;
    std::uint64_t active_flows_count = 0;
    bool system_proxy_enabled = false;
};

constexpr auto json_record(base::json::Tag<StatusResponse>) {
    namespace j = base::json;
    using S = StatusResponse;
    return j::record<S>("struct StatusResponse", j::field<&S::running>("running"),
                        j::field<&S::wintun_active>("wintun_active"), j::field<&S::engine_running>("engine_running"),
                        j::field<&S::version>("version"), j::field<&S::active_proxy>("active_proxy"),
                        j::field<&S::active_tag>("active_tag"), j::field<&S::speed_down>("speed_down"),
                        j::field<&S::speed_up>("speed_up"), j::field<&S::rules_count>("rules_count"),
                        j::field<&S::active_flows_count>("active_flows_count"),
                        j::field<&S::system_proxy_enabled>("system_proxy_enabled"));
}

// server:port of the first SOCKS5 or HTTP outbound (an IPv6 server unbracketed);
// "127.0.0.1:10808" when there is none.
std::string active_proxy_address(const proto::CorvantaConfig& config);
// The first outbound's tag, whatever its kind; "local-socks" without outbounds.
std::string active_outbound_tag(const proto::CorvantaConfig& config);

// The body of GET /api/system/info: seven texts, keys in ascending order.
std::string system_info_body(const std::string& version);

RouteTask handle_status(ApiState& state, const HttpRequest& request);
RouteTask handle_system_info(ApiState& state, const HttpRequest& request);

}  // namespace corvanta::control
