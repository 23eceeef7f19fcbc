#include "control/state/outbound_commit.hpp"

#include <algorithm>

#include "control/blocking_work.hpp"
#include "engine/outbound_reload.hpp"

namespace corvanta::control {

asio::awaitable<base::VoidResult> commit_outbound_edit(ApiState& state, proto::CorvantaConfig& config) {
    co_return co_await run_blocking(*state.blocking, [&state, &config] {
        auto saved = save_config(state.config->file, config);
        state.rule_engine->store(build_rule_engine(config));
        engine::reload_outbounds(config);
        return saved;
    });
}

asio::awaitable<base::VoidResult> promote_outbound(ApiState& state, proto::CorvantaConfig& config,
                                                   std::string_view tag) {
    auto& outbounds = config.outbounds;
    auto it = std::find_if(outbounds.begin(), outbounds.end(), [&](const auto& o) { return o.tag == tag; });
    if (it == outbounds.end()) co_return base::VoidResult{};
    std::rotate(outbounds.begin(), it, it + 1);
    co_return co_await commit_outbound_edit(state, config);
}

}  // namespace corvanta::control
