/*
 * Answers the four requests on the rule list: list it, save one rule, delete one, move one. The
 * three edits share one shape: the handler reads its input, puts the list change into an attempt,
 * and hands that to edit_config, which supplies the configuration to work on. The attempt checks
 * positions against that configuration, changes its rules and ends with commit_rule_edit, or
 * returns a finished answer without committing. What comes back goes through committed, which
 * turns it into the reply.
 */
#include "control/routes/rule_routes.hpp"

#include <filesystem>
#include <optional>

#include <asio/awaitable.hpp>
#include <fmt/format.h>

#include "base/async_rwlock.hpp"
#include "base/blocking_pool.hpp"
#include "base/json_reader.hpp"
#include "base/json_text.hpp"
#include "base/path_display.hpp"
#include "base/text_file.hpp"
#include "control/routes/config_edit.hpp"
#include "control/server/http_framing.hpp"
#include "control/server/http_replies.hpp"
#include "control/server/query_param.hpp"
#include "control/state/api_state.hpp"
#include "control/state/config_store.hpp"
#include "control/state/rule_commit.hpp"
#include "proto/config_notes.hpp"
#include "proto/rule_json.hpp"
#include "proto/yaml_record_reader.hpp"

namespace corvanta::control {
namespace {

struct SaveRuleReq {
    // Absent means a new rule, placed in front of the catch-all; present means replace the rule at
    // that position.
    std::optional<std::uint64_t> index;
    proto::RuleConfig rule;
};

// An unqualified call with a Tag of SaveRuleReq finds this by argument-dependent lookup, so it has
// to stay in that type's namespace. The quoted names are the keys of the request body.
constexpr auto json_record(base::json::Tag<SaveRuleReq>) {
    namespace j = base::json;
    return j::record<SaveRuleReq>("struct SaveRuleReq", j::field<&SaveRuleReq::index>("index"),
                                  j::field<&SaveRuleReq::rule>("rule"));
}

struct ReorderRuleReq {
    std::uint64_t from_index = 0;
    // The position the rule has once the move is done, not a gap in the old list.
    std::uint64_t to_index = 0;
};

constexpr auto json_record(base::json::Tag<ReorderRuleReq>) {
    namespace j = base::json;
    return j::record<ReorderRuleReq>("struct ReorderRuleReq", j::field<&ReorderRuleReq::from_index>("from_index"),
                                     j::field<&ReorderRuleReq::to_index>("to_index"));
}

// The rule routes' bodies: "success" first, then "message" when there is one.
std::string rule_reply(bool success, std::optional<std::string_view> message) {
    base::json::TextWriter body;
    body.begin_object().key("success").value(success);
    // Without a message the key is left out altogether: a finished move gives {"success":true}.
    if (message) body.key("message").value(*message);
    body.end_object();
    return ApiReply(body.take());
}

// Given to edit_config and unless_saved alike, so that their failure bodies match the key order of
// rule_reply.
constexpr RefusalForm kForm = RefusalForm::success_first;

// The answer of an edit: its own, or the commit's outcome.
RouteOutcome committed(EditStep done, std::optional<std::string_view> message) {
    // An answer here means the edit was turned down, passed or not saved; the success text is
    // reached only without one.
    if (auto answer = unless_saved(std::move(done), kForm)) return std::move(*answer);
    return RouteOutcome::reply(rule_reply(true, message));
}

// "+"? digits, no overflow.
std::optional<std::size_t> parse_index(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    // A lone "+" is empty by now and gives no index, as does empty text; "+12" goes on as "12".
    if (text.empty()) return std::nullopt;
    std::size_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::size_t>(c - '0');
        // Tested before multiplying, since unsigned arithmetic would wrap silently. With a 64-bit
        // size_t, 1844674407370955161 may still take a final 5, which gives SIZE_MAX, but not a 6.
        if (value > (SIZE_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// A rule with a key the reader does not know is not replaced: its
// replacement would either drop that key, which the file's author wrote, or
// keep it and stay skipped while the reply says it took effect. The refusal
// names the key and its line in the file, for the author to mend it there.
base::Awaitable<RouteOutcome> skipped_rule_refusal(ApiState& state, const proto::RuleConfig& rule,
                                                   std::size_t index) {
    const std::filesystem::path path = state.config->file.path();
    auto read = [&path] { return base::read_file_bytes(path); };
    // File reading blocks, so it runs on the pool while this coroutine waits; path stays in the
    // coroutine's frame until then.
    auto bytes = co_await base::run_blocking(*state.blocking, read);
    const auto in_file = bytes ? proto::unknown_key_of_rule(*bytes, index) : std::nullopt;
    // The file is asked first because it also gives the line. If it cannot be read or shows no
    // unknown key for this rule, the key kept in the loaded rule is named without a line. That
    // fallback calls front(), so the rule passed in must have at least one unknown key.
    const std::string key = in_file ? in_file->key : rule.unknown.front().key.text;
    const std::string line = in_file ? fmt::format(" (第 {} 行)", in_file->mark.line) : "";
    co_return RouteOutcome::reply(rule_reply(
        false, fmt::format("规则 [{}] 含有无法识别的键 `{}`{}，已被跳过: 请先在 {} 中更正或删除该键，本次更改未执行",
                           rule.name, key, line, base::path_display(path.filename()))));
}

constexpr std::string_view kSaved = "分流规则已更新并实时生效";
constexpr std::string_view kDeleted = "规则已删除";
// One text for a missing or malformed index, one past the list, and the catch-all rule.
constexpr std::string_view kDeleteRefused = "无法删除兜底规则或索引无效";
constexpr std::string_view kBadIndex = "规则索引无效";

}  // namespace

RouteTask handle_rules_list(ApiState& state, const HttpRequest&) {
    std::vector<proto::RuleConfig> rules;
    {
        // The rules are copied inside this block so that the read guard is gone before the JSON is
        // built.
        auto config = co_await state.config->config.read();
        rules = config->rules;
    }
    co_return RouteOutcome::reply(ApiReply(proto::rules_to_json(rules)));
}

RouteTask handle_rule_save(ApiState& state, const HttpRequest& request) {
    auto req = base::json::read<SaveRuleReq>(request.body);
    // Passing happens before edit_config is called, so the rows below are tried with nothing
    // changed.
    if (!req) co_return RouteOutcome::pass();

    // A coroutine lambda reaches its captures through the closure object, so the attempt is kept
    // in a named local that outlives the co_await below.
    EditAttempt attempt = [&](proto::CorvantaConfig& config) -> base::Awaitable<EditStep> {
        auto& rules = config.rules;
        if (req->index) {
            // An index past the list would drop the rule while reporting success.
            if (*req->index >= rules.size()) co_return RouteOutcome::reply(rule_reply(false, kBadIndex));
            const auto at = static_cast<std::size_t>(*req->index);
            // Checked after the range test, which makes rules[at] valid, and before the
            // assignment, which would overwrite the unknown key the refusal has to name.
            if (rules[at].skipped()) co_return co_await skipped_rule_refusal(state, rules[at], at);
            // Copied rather than moved, so the request stays whole and another call of the attempt
            // would make the same edit.
            rules[at] = req->rule;
        } else {
            insert_before_catch_all(rules, req->rule);
        }
        co_return co_await commit_rule_edit(state, config);
    };
    co_return committed(co_await edit_config(state, request, kForm, attempt), kSaved);
}

RouteTask handle_rule_delete(ApiState& state, const HttpRequest& request) {
    auto raw = query_param(request.path, "index");
    auto index = raw ? parse_index(*raw) : std::nullopt;
    if (!index) co_return RouteOutcome::reply(rule_reply(false, kDeleteRefused));

    EditAttempt attempt = [&](proto::CorvantaConfig& config) -> base::Awaitable<EditStep> {
        auto& rules = config.rules;
        // The range test comes first because the name test reads rules[*index]. Both stand inside
        // the attempt, as the list is only at hand there.
        if (*index >= rules.size() || is_catch_all_name(rules[*index].name)) {
            co_return RouteOutcome::reply(rule_reply(false, kDeleteRefused));
        }
        rules.erase(rules.begin() + static_cast<std::ptrdiff_t>(*index));
        co_return co_await commit_rule_edit(state, config);
    };
    co_return committed(co_await edit_config(state, request, kForm, attempt), kDeleted);
}

RouteTask handle_rule_reorder(ApiState& state, const HttpRequest& request) {
    auto req = base::json::read<ReorderRuleReq>(request.body);
    if (!req) co_return RouteOutcome::pass();

    EditAttempt attempt = [&](proto::CorvantaConfig& config) -> base::Awaitable<EditStep> {
        auto& rules = config.rules;
        // Both positions must lie within the list before the removal. With four rules 0 to 3 are
        // accepted; 4 passes and leaves the list untouched.
        if (req->from_index >= rules.size() || req->to_index >= rules.size()) co_return RouteOutcome::pass();
        auto rule = std::move(rules[static_cast<std::size_t>(req->from_index)]);
        rules.erase(rules.begin() + static_cast<std::ptrdiff_t>(req->from_index));
        // The target counts in the list already shortened by one. Moving 0 to 2 in A, B, C, D
        // leaves B, C, D and then gives B, C, A, D. The largest target, 3, equals the shortened
        // size and inserts at the end.
        rules.insert(rules.begin() + static_cast<std::ptrdiff_t>(req->to_index), std::move(rule));
        co_return co_await commit_rule_edit(state, config);
    };
    co_return committed(co_await edit_config(state, request, kForm, attempt), std::nullopt);
}

}  // namespace corvanta::control
