// Whether a newly captured connection may go on: each one holds a socket of
// ours toward its destination, and the process's descriptors must not all
// go to connections that others open, nor all of them to one owner
// (base/descriptor_budget.hpp says what is kept back, how owners share the
// rest and why).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/descriptor_budget.hpp"
#include "netstack/tcp_stream.hpp"
#include "proto/model.hpp"

namespace corvanta::engine {

// The flow's share of the budget, taken as the connection arrives (its
// owner not known yet), which it holds until its upstream socket is gone;
// or, when the budget is spent, nothing: the connection is then reset at
// once (the application sees it refused, instead of waiting for an
// answer), and a spell of refusals is logged once when it begins and once
// when it ends.
std::optional<base::DescriptorBudget::Share> admit_captured_flow(base::DescriptorBudget& budget,
                                                                 netstack::TcpStream& stream);

// Whom a captured flow is charged to: the account that owns it, where the
// owner lookup tells one (Linux: the socket's user), else its process (the
// lookup on Windows names no user), and one owner for every flow whose
// owner was not found.
base::DescriptorBudget::Owner budget_owner(const std::optional<proto::ProcessInfo>& owner);
// The owner of the flows that relays carry for others (a local proxy's own
// upstream connections, corvanta-agent's): nobody's account, neither the
// relay's nor the service's.
base::DescriptorBudget::Owner relay_budget_owner();
// The owner as the log names it ("用户 1000", "进程 4242", "本机中转", "未知").
std::string budget_owner_text(base::DescriptorBudget::Owner owner);

// Charges the flow's share to its owner once that is known. False when the
// owner already holds more than its fair share, or room is short even after
// idle half-closed connections were reset: the caller then resets the
// connection. Refusals and reset half-closed connections are logged, at a
// limited rate.
bool charge_captured_flow(base::DescriptorBudget::Share& share, const std::optional<proto::ProcessInfo>& owner);

// Whether a flow of `owner` is one that a relay carries for others: the
// own upstream connection of a local proxy (`local_proxy_upstream`, which
// the caller has found), or any connection of corvanta-agent (by its image).
bool relays_for_others(const std::optional<proto::ProcessInfo>& owner, bool local_proxy_upstream);

// Charges such a flow's share to relay_budget_owner, which gives way
// (base/descriptor_budget.hpp): once the relays may hold no more, each new
// flow replaces their oldest, and while they hold more than their fair
// share, another owner short of room does so too; a replaced flow is ended
// by its `end` (with a reset), logged at a limited rate. False only when
// room is short for everyone and the relays hold none.
bool charge_relayed_flow(base::DescriptorBudget::Share& share, std::function<void()> end);

}  // namespace corvanta::engine
