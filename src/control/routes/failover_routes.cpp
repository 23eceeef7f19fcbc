#include "control/routes/failover_routes.hpp"

#include <optional>

#include "base/async_rwlock.hpp"
#include "base/blocking_pool.hpp"
#include "base/json_reader.hpp"
#include "base/json_text.hpp"
#include "control/routes/config_edit.hpp"
#include "control/server/http_framing.hpp"
#include "control/server/http_replies.hpp"
#include "control/state/api_state.hpp"
#include "health/agent_hub.hpp"
#include "health/failover_manager.hpp"
#include "proto/agent_report.hpp"

namespace corvanta::control {
namespace {

// A POST body of the settings: any of the five keys, each type-checked; the
// array form holds all five.
struct SettingsChange {
    std::optional<bool> enabled;
    std::optional<bool> auto_ping;
    std::optional<std::uint64_t> check_interval_secs;
    std::optional<std::string> strategy;
    std::optional<std::uint64_t> timeout_ms;
};

constexpr auto json_record(base::json::Tag<SettingsChange>) {
    namespace j = base::json;
    using C = SettingsChange;
    return j::record<C>("struct FailoverSettings", j::field<&C::enabled>("enabled"),
                        j::field<&C::auto_ping>("auto_ping"),
                        j::field<&C::check_interval_secs>("check_interval_secs"),
                        j::field<&C::strategy>("strategy"), j::field<&C::timeout_ms>("timeout_ms"));
}

void apply(const SettingsChange& change, health::FailoverSettings& settings) {
    if (change.enabled) settings.enabled = *change.enabled;
    if (change.auto_ping) settings.auto_ping = *change.auto_ping;
    if (change.check_interval_secs) settings.check_interval_secs = *change.check_interval_secs;
    if (change.strategy) settings.strategy = *change.strategy;
    if (change.timeout_ms) settings.timeout_ms = *change.timeout_ms;
}

constexpr std::string_view kAgentReply = R"({"success":true})";

// A report the hub refused (a text over its cap, no room for a new agent,
// an id another account's agent holds) says so; one that does not read, or
// a heartbeat of an unknown agent, gets the plain success all the same.
std::string agent_reply(const base::Result<void>& kept) {
    return kept ? ApiReply(kAgentReply) : ApiReply(success_body(false, kept.error().message()));
}

}  // namespace

RouteTask handle_failover_settings(ApiState& state, const HttpRequest& request) {
    if (request.method == "POST") {
        if (auto change = base::json::read<SettingsChange>(request.body)) {
            // Two changes at once must both take effect: each reads the
            // settings the other has written.
            auto serial = co_await state.settings_update->write();
            if (!request.begin_change()) co_return RouteOutcome::no_reply();
            auto settings = co_await state.failover->settings();
            apply(*change, settings);
            // A file of another account would stay theirs under our text,
            // and never be read back.
            auto make_way = [files = state.side_files()] { files.make_way(health::kFailoverSettingsFile); };
            co_await base::run_blocking(*state.blocking, make_way);
            auto saved = co_await state.failover->update_settings(std::move(settings));
            // Live, but lost at the next start: the client must know.
            if (!saved) {
                co_return refused(std::move(saved).error().context(std::string("更改已实时生效，但未能写入 ") +
                                                                   health::kFailoverSettingsFile),
                                  RefusalForm::success_first);
            }
        }
    }
    auto settings = co_await state.failover->settings();
    co_return RouteOutcome::reply(ApiReply(base::json::text(settings)));
}

RouteTask handle_failover_events(ApiState& state, const HttpRequest&) {
    auto events = co_await state.failover->events();
    co_return RouteOutcome::reply(ApiReply(base::json::text(events)));
}

RouteTask handle_agent_register(ApiState& state, const HttpRequest& request) {
    base::Result<void> kept = base::ok();
    if (auto payload = base::json::read<proto::AgentRegisterPayload>(request.body)) {
        kept = state.hub->register_agent(std::move(payload).value(), request.client.account_key());
    }
    co_return RouteOutcome::reply(agent_reply(kept));
}

RouteTask handle_agent_heartbeat(ApiState& state, const HttpRequest& request) {
    base::Result<void> kept = base::ok();
    if (auto payload = base::json::read<proto::AgentHeartbeatPayload>(request.body)) {
        kept = state.hub->heartbeat(std::move(payload).value(), request.client.account_key());
    }
    co_return RouteOutcome::reply(agent_reply(kept));
}

}  // namespace corvanta::control
