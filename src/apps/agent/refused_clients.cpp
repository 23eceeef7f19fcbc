/*
 * Remembers refused client addresses in a bounded set under a mutex, so concurrent callers get
 * consistent answers.
 */
#include "apps/agent/refused_clients.hpp"

namespace corvanta::apps::agent {

bool RefusedClients::first_refusal_of(const base::IpAddr& client) {
    std::lock_guard lock(mu_);
    if (refused_.size() >= kRemembered && !refused_.contains(client)) refused_.clear();
    return refused_.insert(client).second;
}

}  // namespace corvanta::apps::agent
