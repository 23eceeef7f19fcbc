/*
 * Narrows a connection list to what one client may see, keeping its order. The account lookup runs
 * once per distinct pair of user and process, and its verdict is reused for that pair's other
 * connections within the call.
 */
#include "control/routes/visible_connections.hpp"

#include <unordered_map>

namespace corvanta::control {

std::vector<proto::FlowMeta> visible_connections(std::vector<proto::FlowMeta> live, const RequestClient& client,
                                                 platform::Accounts& accounts) {
    if (client.owner) return live;
    if (!client.account) return {};
    // By socket user and holder: a busy process holds many connections.
    struct Holder {
        std::optional<std::uint32_t> uid;
        std::uint32_t pid = 0;
        bool operator==(const Holder&) const = default;
    };
    struct HolderHash {
        std::size_t operator()(const Holder& h) const noexcept {
            // The uid fills the upper 32 bits, the pid the lower. A missing uid hashes like
            // 0xFFFFFFFF, but equality still tells the two apart.
            return std::hash<std::uint64_t>{}((std::uint64_t(h.uid.value_or(~0u)) << 32) ^ h.pid);
        }
    };
    std::unordered_map<Holder, bool, HolderHash> own;
    std::erase_if(live, [&](const proto::FlowMeta& conn) {
        Holder holder{conn.socket_uid, conn.process ? conn.process->pid : 0};
        if (!holder.uid && conn.process) holder.uid = conn.process->uid;
        auto [it, fresh] = own.try_emplace(holder, false);
        // With neither a uid nor a nonzero pid there is nobody to look up: the entry stays false
        // and the connection is hidden.
        if (fresh && (holder.uid || holder.pid != 0)) {
            platform::Requester who;
            who.uid = holder.uid;
            if (holder.pid != 0) who.pid = holder.pid;
            it->second = accounts.of_requester(who) == client.account;
        }
        return !it->second;
    });
    return live;
}

}  // namespace corvanta::control
