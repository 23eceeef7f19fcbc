/*
 * Turns two client requests, one sending applications to an outbound and one applying or clearing
 * a built-in preset, into edits of the configured rule list. Each handler reads its JSON body
 * first and then hands `edit_config` a lambda that changes the locked configuration and ends in
 * `commit_rule_edit`. `unless_saved` then sorts the outcome: an answer that ended the edit early
 * or a failed save goes back to the client at once, and otherwise the handler writes its own
 * success message.
 */
#include "control/routes/assign_routes.hpp"

#include <optional>

#include <fmt/format.h>

#include <asio/awaitable.hpp>

#include "base/json_reader.hpp"
#include "base/json_text.hpp"
#include "control/routes/config_edit.hpp"
#include "control/server/http_framing.hpp"
#include "control/server/http_replies.hpp"
#include "control/state/api_state.hpp"
#include "control/state/config_store.hpp"
#include "control/state/rule_assignment.hpp"
#include "control/state/rule_commit.hpp"

namespace corvanta::control {
namespace {

struct AssignRulesReq {
    std::vector<std::string> apps;
    std::string outbound;
};

constexpr auto json_record(base::json::Tag<AssignRulesReq>) {
    namespace j = base::json;
    return j::record<AssignRulesReq>("struct AssignRulesReq", j::field<&AssignRulesReq::apps>("apps"),
                                     j::field<&AssignRulesReq::outbound>("outbound"));
}

struct PresetReq {
    std::string preset_id;
    // Optional, so a body without the key still reads; the handler then applies the preset.
    std::optional<std::string> action;
};

constexpr auto json_record(base::json::Tag<PresetReq>) {
    namespace j = base::json;
    return j::record<PresetReq>("struct PresetReq", j::field<&PresetReq::preset_id>("preset_id"),
                                j::field<&PresetReq::action>("action"));
}

// The two routes answer a refusal each in the form it has always had.
constexpr RefusalForm kAssignForm = RefusalForm::success_first;
constexpr RefusalForm kPresetForm = RefusalForm::message_first;

}  // namespace

RouteTask handle_rules_assign(ApiState& state, const HttpRequest& request) {
    auto req = base::json::read<AssignRulesReq>(request.body);
    if (!req) co_return RouteOutcome::pass();

    // May run more than once for one request, so it must start from the `config` it is given each
    // time and leave `req` unchanged. The captured references stay valid because this coroutine's
    // frame outlives the awaited edit.
    EditAttempt attempt = [&](proto::CorvantaConfig& config) -> base::Awaitable<EditStep> {
        // Work on a copy: the refusal below returns without a commit, and nothing in `edit_config`
        // would undo a change made directly to the live rules.
        auto rules = config.rules;
        assign_applications(rules, req->apps, req->outbound);
        // A rule the assignment cannot take the name from (a pattern) would
        // still decide: say so, and change nothing.
        if (auto unapplied = unapplied_assignment(rules, req->apps, req->outbound)) {
            co_return refused(base::Error(fmt::format("应用 [{}] 仍由规则 [{}] 发往 [{}]，分流策略未更改，请先编辑该规则",
                                                      unapplied->app, unapplied->rule, unapplied->outbound)),
                              kAssignForm);
        }
        config.rules = std::move(rules);
        co_return co_await commit_rule_edit(state, config);
    };
    if (auto answer = unless_saved(co_await edit_config(state, request, kAssignForm, attempt), kAssignForm))
        co_return std::move(*answer);

    // Both words get the same label in the reply. Two apps sent with "clear" give "已更新 2
    // 个应用的分流策略为【全局默认】。"; the number counts the names sent, duplicates included, not the rules
    // changed.
    const bool reset = req->outbound == "clear" || req->outbound == "default";
    // The label is the client's own text: written as a JSON string, so that a
    // quote or backslash in it cannot break the reply.
    const std::string message = fmt::format("已更新 {} 个应用的分流策略为【{}】。", req->apps.size(),
                                            reset ? std::string_view("全局默认") : std::string_view(req->outbound));
    base::json::TextWriter body;
    body.begin_object().key("success").value(true).key("message").value(message).end_object();
    co_return RouteOutcome::reply(ApiReply(body.take()));
}

RouteTask handle_rules_preset(ApiState& state, const HttpRequest& request) {
    auto req = base::json::read<PresetReq>(request.body);
    if (!req) co_return RouteOutcome::pass();

    const RulePreset* preset = find_rule_preset(req->preset_id);
    // An unknown id is answered before the write lock is asked for, so `preset` is never null when
    // the lambda dereferences it.
    if (preset == nullptr) co_return RouteOutcome::reply(ApiReply(success_body(false, "未知预设模板 ID")));
    // Only the exact text "clear" removes the preset; a missing action or any other text applies
    // it.
    const bool clear = req->action == "clear";

    EditAttempt attempt = [&](proto::CorvantaConfig& config) -> base::Awaitable<EditStep> {
        // Edits the live rules in place, without a copy, because no refusal can come between this
        // change and the commit.
        apply_rule_preset(config.rules, *preset, clear);
        co_return co_await commit_rule_edit(state, config);
    };
    if (auto answer = unless_saved(co_await edit_config(state, request, kPresetForm, attempt), kPresetForm))
        co_return std::move(*answer);
    const std::string message =
        clear ? fmt::format("已清除【{}】预设规则，相关应用已恢复默认直连", preset->display_name)
              : fmt::format("已成功应用【{}】分流预设方案", preset->display_name);
    co_return RouteOutcome::reply(ApiReply(success_body(true, message)));
}

}  // namespace corvanta::control
