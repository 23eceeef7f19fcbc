// This computer as a destination. A relay of ours (the engine's direct
// outbound, the agent) connects with our rights and from this computer's own
// addresses: a target on this computer would hand a local user's request to
// everything that trusts those (the control API first of all) as if we had
// made it. So such targets are refused, by address and by name.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/ip_addr.hpp"
#include "base/snapshot_slot.hpp"
#include "proto/model.hpp"

namespace corvanta::proxy {

// True for an address that reaches this computer: loopback (127.0.0.0/8,
// ::1), unspecified (0.0.0.0, ::), or one of `own`; an IPv4-mapped IPv6
// address counts as its IPv4 address.
bool reaches_this_computer(const base::IpAddr& address, const std::vector<base::IpAddr>& own);

// The test the relays make before they connect: whether an address is this
// computer (reaches_this_computer over the host's interface addresses,
// platform::host_addresses, read again at most once a second since
// interfaces come and go).
using ThisComputerTest = std::function<bool(const base::IpAddr&)>;

// The test in use, process-wide as this computer's addresses are: the engine
// and the agent alike refuse them. Tests whose peers only loopback can host
// put in one that lets those through; nothing else replaces it.
base::SnapshotSlot<ThisComputerTest>& this_computer_slot();

// The current test of this_computer_slot() applied to `address`.
bool is_this_computer(const base::IpAddr& address);

// True for a target that names this computer without asking DNS: an address
// that is_this_computer, "localhost" or a name under ".localhost" (any case,
// final dots ignored), or a domain that is such an address's text.
bool names_this_computer(const proto::TargetAddr& target);

// The address at which a target that names_this_computer is reached: the
// address it names (the unspecified address stands for loopback), 127.0.0.1
// for "localhost" and the names under ".localhost"; nothing for a target
// that does not name this computer.
std::optional<base::IpAddr> this_computer_address(const proto::TargetAddr& target);

}  // namespace corvanta::proxy
