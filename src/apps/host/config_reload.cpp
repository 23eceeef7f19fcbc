#include "apps/host/config_reload.hpp"

#include <exception>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "base/logger_of.hpp"
#include "base/text_file.hpp"
#include "control/state/api_state.hpp"
#include "control/state/config_apply.hpp"
#include "control/state/config_store.hpp"
#include "control/state/outbound_commit.hpp"
#include "health/failover_manager.hpp"
#include "proto/config.hpp"
#include "router/rule_engine.hpp"

namespace corvanta::apps::host {
namespace {

constexpr auto lg = &base::log::logger_of<"corvanta_gui">;

}  // namespace

base::Awaitable<void> apply_reloaded_config(control::ApiState& state, std::shared_ptr<const router::RuleEngine> rules,
                                            const proto::CorvantaConfig& config, std::string_view file_text) {
    // Nothing is saved: the configuration comes from the file.
    using control::ApplyStep;
    static constexpr ApplyStep kOrder[] = {ApplyStep::rules, ApplyStep::adopt, ApplyStep::nodes,
                                           ApplyStep::outbounds};
    const control::ConfigChange change{config, std::move(rules), file_text};
    (void)co_await control::apply_config_change(state, change, kOrder);
    auto outcome = co_await state.failover->test_all_nodes();
    if (outcome.event) {
        auto saved = co_await control::promote_switched_node(state, outcome.event->to_tag);
        if (!saved) {
            lg().warn("重新加载后切换出站节点, 未能更新配置: {}", saved.error().one_line());
        }
    }
}

void reload_rules_thread(std::shared_ptr<control::ApiState> state) {
    auto text = base::read_utf8_file(state->file(control::kConfigFileName));
    if (!text) return;
    auto config = proto::CorvantaConfig::from_yaml(*text);
    if (!config) return;
    auto rules = router::RuleEngine::for_config(*config);
    if (!rules) return;

    std::optional<asio::io_context> io;
    try {
        io.emplace(1);
    } catch (const std::exception&) {
        return;
    }
    std::exception_ptr failure;
    asio::co_spawn(*io, apply_reloaded_config(*state, std::move(*rules), *config, *text),
                   [&failure](std::exception_ptr e) { failure = e; });
    io->run();
    if (failure) std::rethrow_exception(failure);
    lg().info("成功从 config.yaml 重新加载分流规则库、容灾节点与出站调度器！");
}

}  // namespace corvanta::apps::host
