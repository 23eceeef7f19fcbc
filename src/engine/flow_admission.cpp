/*
 * Charges captured connections to the descriptor budget in two steps and logs what the budget
 * reports back. A share is taken on arrival, before the owner is known; later that same share is
 * claimed for one owner key, either the flow's own or the relays' common one. The budget makes the
 * decisions, and the code here turns its verdicts into a bool and its counts into log lines. A
 * refused admission aborts the stream here, while a refused claim leaves that to the caller.
 */
#include "engine/flow_admission.hpp"

#include <fmt/format.h>

#include "base/log_limit.hpp"
#include "engine/engine_log.hpp"
#include "sniffer/agent_image.hpp"

namespace corvanta::engine {
namespace {

using Budget = base::DescriptorBudget;

// The kinds of owner, in the key's upper half.
constexpr Budget::Owner kUnknownOwner = 0;
// The kind sits above the low 32 bits and the id in them, so account 1000 is 0x1000003E8 and
// process 1000 is 0x2000003E8: equal numbers of different kinds never share a claim.
constexpr Budget::Owner kAccountOwner = Budget::Owner{1} << 32;
constexpr Budget::Owner kProcessOwner = Budget::Owner{2} << 32;
constexpr Budget::Owner kRelayOwner = Budget::Owner{3} << 32;

void report_shortage(std::size_t capacity, bool began) {
    if (began)
        lg().warn("文件描述符即将耗尽: 捕获连接已达上限 {} 个，新的捕获连接将被重置，其余描述符留给控制台与路由管理",
                  capacity);
}

// Any program can make half-closed connections pile up, and then many
// new ones in a row each end one.
void report_reclaimed(std::size_t reclaimed) {
    // One limiter serves admissions and both kinds of charge.
    static base::log::LogLimit lines;
    if (reclaimed > 0)
        lines.warn(lg(), "文件描述符紧张: 已重置 {} 个单向已结束且空闲的连接，为新的捕获连接腾出位置", reclaimed);
}

// Whoever uses a relay opens as many of its connections as they like.
void report_replaced(std::size_t replaced) {
    static base::log::LogLimit lines;
    if (replaced > 0) lines.warn(lg(), "本机中转连接已达其份额: 已重置 {} 个最早的中转连接，为新的连接腾出位置", replaced);
}

}  // namespace

std::optional<Budget::Share> admit_captured_flow(Budget& budget, netstack::TcpStream& stream) {
    Budget::Grant grant = budget.take(1);
    report_reclaimed(grant.reclaimed);
    report_replaced(grant.replaced);
    report_shortage(budget.capacity(), grant.shortage_began);
    if (grant.shortage_ended) lg().info("文件描述符已恢复充足，重新接受新的捕获连接");
    if (!grant.share) stream.abort();
    // A member of a local is not moved implicitly on return, hence the explicit move.
    return std::move(grant.share);
}

Budget::Owner budget_owner(const std::optional<proto::ProcessInfo>& owner) {
    if (!owner) return kUnknownOwner;
    // Tests presence, not value: account 0 gives 0x100000000, distinct from the unknown owner's 0.
    if (owner->uid) return kAccountOwner | *owner->uid;
    return kProcessOwner | owner->pid;
}

Budget::Owner relay_budget_owner() { return kRelayOwner; }

std::string budget_owner_text(Budget::Owner owner) {
    const auto id = static_cast<std::uint32_t>(owner & 0xFFFFFFFFu);
    switch (owner & ~Budget::Owner{0xFFFFFFFFu}) {
    case kAccountOwner:
        return fmt::format("用户 {}", id);
    case kProcessOwner:
        return fmt::format("进程 {}", id);
    case kRelayOwner:
        return "本机中转";
    default:
        return "未知";
    }
}

bool relays_for_others(const std::optional<proto::ProcessInfo>& owner, bool local_proxy_upstream) {
    return local_proxy_upstream || (owner && sniffer::is_agent_image(*owner));
}

bool charge_relayed_flow(Budget::Share& share, std::function<void()> end) {
    // `end` goes along so that the budget can end this flow later to make room; captured flows are
    // claimed without one.
    const Budget::Claim claim = share.claim(kRelayOwner, std::move(end));
    report_reclaimed(claim.reclaimed);
    report_replaced(claim.replaced);
    if (claim.verdict == Budget::Verdict::granted) return true;
    report_shortage(claim.capacity, claim.shortage_began);
    return false;
}

bool charge_captured_flow(Budget::Share& share, const std::optional<proto::ProcessInfo>& owner) {
    const Budget::Owner key = budget_owner(owner);
    const Budget::Claim claim = share.claim(key);
    report_reclaimed(claim.reclaimed);
    report_replaced(claim.replaced);
    switch (claim.verdict) {
    case Budget::Verdict::granted:
        return true;
    case Budget::Verdict::over_share: {
        // Whoever holds many connections open opens more at will.
        static base::log::LogLimit lines;
        lines.warn(lg(), "捕获连接超出公平份额: [{}] 已占用 {} 个描述符 (份额 {} 个)，其新连接已重置",
                   budget_owner_text(key), claim.held, claim.share);
        return false;
    }
    case Budget::Verdict::short_of_room:
        break;
    }
    // Only a general lack of room gets here; one owner's excess has returned above.
    report_shortage(claim.capacity, claim.shortage_began);
    return false;
}

}  // namespace corvanta::engine
