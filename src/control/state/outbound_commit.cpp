#include "control/state/outbound_commit.hpp"

#include <algorithm>

#include <asio/awaitable.hpp>

#include "base/blocking_pool.hpp"
#include "base/snapshot_slot.hpp"
#include "control/state/api_state.hpp"
#include "control/state/config_store.hpp"
#include "engine/outbound_reload.hpp"
#include "router/rule_engine.hpp"

namespace corvanta::control {

base::Awaitable<base::VoidResult> commit_outbound_edit(ApiState& state, proto::CorvantaConfig& config) {
    auto commit = [&state, &config] {
        auto saved = save_config(state.config->file, config);
        state.rule_engine->store(build_rule_engine(config));
        engine::reload_outbounds(config);
        return saved;
    };
    co_return co_await base::run_blocking(*state.blocking, commit);
}

base::Awaitable<base::VoidResult> promote_outbound(ApiState& state, proto::CorvantaConfig& config,
                                                   std::string_view tag) {
    auto& outbounds = config.outbounds;
    auto it = std::find_if(outbounds.begin(), outbounds.end(), [&](const auto& o) { return o.tag == tag; });
    if (it == outbounds.end()) co_return base::VoidResult{};
    std::rotate(outbounds.begin(), it, it + 1);
    co_return co_await commit_outbound_edit(state, config);
}

}  // namespace corvanta::control
