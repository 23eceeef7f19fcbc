/*
 * Carries a change of the outbound list through to the file, the rules and the dispatcher.
 * promote_switched_node takes the lock, brings in a hand edit and calls promote_outbound, which
 * reorders the list and hands it to commit_outbound_edit. The other two take no lock themselves
 * and work on the locked value they are given.
 */
#include "control/state/outbound_commit.hpp"

#include <algorithm>

#include <asio/awaitable.hpp>

#include "base/async_rwlock.hpp"
#include "base/log_text.hpp"
#include "base/logger_of.hpp"
#include "control/state/api_state.hpp"
#include "control/state/config_apply.hpp"
#include "control/state/config_store.hpp"
#include "control/state/file_changes.hpp"
#include "control/state/primary_outbound.hpp"
#include "control/state/unsaved_change.hpp"
#include "health/failover_manager.hpp"
#include "health/failover_nodes.hpp"

namespace corvanta::control {
namespace {

constexpr auto lg = &base::log::logger_of<"corvanta_core::api_server">;

}  // namespace

base::Awaitable<base::VoidResult> commit_outbound_edit(ApiState& state, proto::CorvantaConfig& config) {
    // The file first; the rules (whose default is the first outbound) and the
    // dispatcher follow whatever the save gave.
    static constexpr ApplyStep kOrder[] = {ApplyStep::save, ApplyStep::rules, ApplyStep::outbounds};
    const ConfigChange change{config};
    co_return co_await apply_config_change(state, change, kOrder);
}

base::Awaitable<base::VoidResult> promote_outbound(ApiState& state, proto::CorvantaConfig& config,
                                                   std::string_view from, std::string_view to) {
    // With no outbound tagged `to` the list is unchanged, so nothing is saved or rebuilt.
    if (!place_new_primary(config.outbounds, from, to)) co_return base::VoidResult{};
    co_return co_await commit_outbound_edit(state, config);
}

base::Awaitable<base::VoidResult> promote_switched_node(ApiState& state, std::string_view from,
                                                        std::string_view to) {
    lg().warn("{}: [{}] -> [{}]", health::kFailoverReason, base::loggable(from), base::loggable(to));
    // Held until the coroutine returns, across every retry, so no other holder of this lock can
    // change the configuration between the re-read and the save.
    auto config = co_await state.config->config.write();
    for (int attempt = 1;; ++attempt) {
        auto followed = co_await follow_file_changes(state, *config);
        if (!followed) co_return std::move(followed).error();
        if (*followed) {
            // The nodes were rebuilt from the file, the first one active: the
            // switch-over stands for the node that is still there.
            auto nodes = co_await state.failover->nodes();
            // If the file no longer has the node, the active one chosen by the rebuild stays.
            if (std::any_of(nodes.begin(), nodes.end(), [&](const auto& n) { return n.tag == to; }))
                co_await state.failover->set_active(std::string(to));
        }
        // Promoting again on a retry does no harm. With proxies A and B, [direct, A, B] becomes
        // [direct, B, A]; a second pass finds neither A nor another proxy in front of B and leaves
        // the order alone.
        auto saved = co_await promote_outbound(state, *config, from, to);
        if (edit_again(state, saved, attempt)) continue;
        if (!saved) co_return unsaved_change(std::move(saved).error(), state.config_file);
        co_return base::VoidResult{};
    }
}

}  // namespace corvanta::control
