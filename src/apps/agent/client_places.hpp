// The agent's client places: every client holds two descriptors (its own
// socket and the upstream one) of the descriptor budget
// (base/descriptor_budget.hpp says what is kept back and how owners share
// the rest), taken as it is accepted and charged to its owner once that is
// known. Log target "corvanta_agent::daemon".
#pragma once

#include <optional>
#include <string>

#include "base/descriptor_budget.hpp"
#include "base/ip_addr.hpp"
#include "platform/process_start.hpp"

namespace corvanta::apps::agent {

// Whom a client's places are charged to, and how the log names it.
struct ClientOwner {
    base::DescriptorBudget::Owner key = 0;
    std::string text;
};

// A client on this computer: the account of its socket as the process
// lookup finds it (Linux: the socket's user, "用户 1000"; Windows: its
// process, "进程 4242", as the engine charges a captured flow); every client
// whose owner is not found is one owner ("未知").
ClientOwner local_client_owner(const std::optional<platform::Requester>& who);
// A client on another computer, whose account is not known here: its
// address ("远程 192.0.2.1"), an IPv6 one by its /64 ("远程 2001:db8::/64"),
// which one host may fill with addresses at will. A client cannot connect
// from an address it does not hold, so one host cannot take another's
// share.
ClientOwner remote_client_owner(const base::IpAddr& address);

// The places of a client just accepted, before its owner is known; nothing
// when the budget is spent (the caller closes it). A spell of such refusals
// is logged once when it begins and once when it ends; idle half-closed
// relays reset to make room, at a limited rate.
std::optional<base::DescriptorBudget::Share> admit_client(base::DescriptorBudget& budget);

// Charges the client's places to its owner. False when the owner already
// holds its fair share, or room is short even after idle half-closed relays
// were reset: the caller then closes the connection. Refusals and reset
// relays are logged, at a limited rate.
bool charge_client(base::DescriptorBudget::Share& places, const ClientOwner& owner);

}  // namespace corvanta::apps::agent
