#include "apps/agent/client_places.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/log_limit.hpp"
#include "base/logger_of.hpp"

namespace corvanta::apps::agent {
namespace {

using Budget = base::DescriptorBudget;

constexpr auto lg = &base::log::logger_of<"corvanta_agent::daemon">;

// The kinds of owner, in the key's upper half; an IPv6 /64 takes the whole
// key with its first bit set, so two prefixes that differ only in that bit
// share one (of every such pair, one lies in space that is not assigned).
constexpr Budget::Owner kUnknownOwner = 0;
constexpr Budget::Owner kAccountOwner = Budget::Owner{1} << 32;
constexpr Budget::Owner kProcessOwner = Budget::Owner{2} << 32;
constexpr Budget::Owner kRemoteV4Owner = Budget::Owner{3} << 32;
constexpr Budget::Owner kRemoteV6Owner = Budget::Owner{1} << 63;

// Each client holds two descriptors: the log counts clients.
constexpr std::size_t kPerClient = 2;

void report_shortage(std::size_t capacity, bool began) {
    if (began)
        lg().warn("文件描述符即将耗尽: 客户端连接已达上限 {} 个，新的客户端连接将被直接关闭", capacity / kPerClient);
}

// Any client can make half-closed relays pile up, and then many new ones in
// a row each end one.
void report_reclaimed(std::size_t reclaimed) {
    static base::log::LogLimit lines;
    if (reclaimed > 0)
        lines.warn(lg(), "文件描述符紧张: 已重置 {} 个单向已结束且空闲的连接，为新的客户端连接腾出位置", reclaimed);
}

}  // namespace

ClientOwner local_client_owner(const std::optional<platform::Requester>& who) {
    if (who && who->uid) return {kAccountOwner | *who->uid, fmt::format("用户 {}", *who->uid)};
    if (who && who->pid) return {kProcessOwner | *who->pid, fmt::format("进程 {}", *who->pid)};
    return {kUnknownOwner, "未知"};
}

ClientOwner remote_client_owner(const base::IpAddr& address) {
    if (const base::IpAddr ip = address.unmapped(); ip.is_v4())
        return {kRemoteV4Owner | ip.v4().to_u32(), "远程 " + ip.v4().to_string()};
    std::array<std::uint8_t, 16> prefix = address.v6().octets();
    Budget::Owner key = 0;
    for (std::size_t i = 0; i < 8; ++i) key = key << 8 | prefix[i];
    std::fill(prefix.begin() + 8, prefix.end(), std::uint8_t{0});
    return {key | kRemoteV6Owner, "远程 " + base::Ipv6Addr(prefix).to_string() + "/64"};
}

std::optional<Budget::Share> admit_client(Budget& budget) {
    Budget::Grant grant = budget.take(kPerClient);
    report_reclaimed(grant.reclaimed);
    report_shortage(budget.capacity(), grant.shortage_began);
    if (grant.shortage_ended) lg().info("文件描述符已恢复充足，重新接受新的客户端连接");
    return std::move(grant.share);
}

bool charge_client(Budget::Share& places, const ClientOwner& owner) {
    const Budget::Claim claim = places.claim(owner.key);
    report_reclaimed(claim.reclaimed);
    switch (claim.verdict) {
    case Budget::Verdict::granted:
        return true;
    case Budget::Verdict::over_share: {
        // Whoever holds many clients open opens more at will.
        static base::log::LogLimit lines;
        lines.warn(lg(), "客户端连接超出公平份额: [{}] 已占用 {} 个客户端名额 (份额 {} 个)，其新连接已关闭", owner.text,
                   claim.held / kPerClient, claim.share / kPerClient);
        return false;
    }
    case Budget::Verdict::short_of_room:
        break;
    }
    report_shortage(claim.capacity, claim.shortage_began);
    return false;
}

}  // namespace corvanta::apps::agent
