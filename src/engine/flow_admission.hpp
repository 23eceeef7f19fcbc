// Whether a newly captured connection may go on: each one holds a socket of
// ours toward its destination, and the process's descriptors must not all
// go to connections that others open (base/descriptor_budget.hpp says what
// is kept back and why).
#pragma once

#include <optional>

#include "base/descriptor_budget.hpp"
#include "netstack/tcp_stream.hpp"

namespace corvanta::engine {

// The flow's share of the budget, which it holds until its upstream socket
// is gone; or, when the budget is spent, nothing: the connection is then
// reset at once (the application sees it refused, instead of waiting for
// an answer), and a spell of refusals is logged once when it begins and
// once when it ends.
std::optional<base::DescriptorBudget::Share> admit_captured_flow(base::DescriptorBudget& budget,
                                                                 netstack::TcpStream& stream);

}  // namespace corvanta::engine
