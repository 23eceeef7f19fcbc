// Fake-IP DNS: A queries that reach the adapter are answered with addresses
// from 198.18.0.0/15, and the pool remembers which domain each address stands
// for, so that a connection to a fake address can be matched and proxied by
// its domain.
//
// The pool has 65,000 addresses, 198.18.0.1 + (n mod 65000). Addresses that
// have never stood for a domain are handed out first, in the order of a
// counter: allocation n gets 198.18.0.1 + (n mod 65000), so a fresh pool
// starts at 198.18.0.2. An address is used when it is handed out (a
// repeated query for its domain included) and when the last connection to
// it ends.
//
// Names belong to the owner that asked (Owner: the account that sent the
// query, as the caller tells them apart); the same name asked by two owners
// gets an address for each. An address is protected while a connection
// holds it (FakeIpHold) and for 10 minutes after its last use
// (kReuseAfter): an application that just asked for a name may connect to
// it seconds later, by then held by no connection yet, and must reach that
// name and not the one another user asked for meanwhile. A protected
// address is never given to another owner's name. What an owner may keep
// protected is its claim, and claims are shared fairly, by the rule of the
// descriptor budget (base/descriptor_budget.hpp, DescriptorBudget::judge
// over the pool's 65,000 addresses):
//   - while at most half the pool is protected, a new name of anyone takes
//     an address nobody protects;
//   - past half, only an owner whose claim is below its fair share does:
//     the pool less an eighth (the headroom), split evenly between the
//     owners that claim any and the one asking, never less than the floor
//     (a quarter of the headroom, 2,031 addresses);
//   - the headroom only takes owners that claim less than the floor, so that
//     however many owners there are, a newcomer finds room at once.
// An owner that may take no more addresses recycles its own: the new name
// gets the owner's address used least recently that no connection holds,
// whose name loses its mapping (a later query for it gets a new address).
// And whenever an owner is handed an address while its claim is over its
// fair share (the share shrinks as others come), its oldest protected
// addresses that no connection holds lose their names until it is not:
// re-asking its names keeps no owner's claim beyond its share. Such an
// address stays out of others' reach until its 10 minutes are over. One
// owner's flood thus recycles the flooder's own addresses and never takes
// another owner's recent answer, live connection or room for new names.
// An owner gets no address (its query a server failure) only when every
// address of its own is held by a live connection and it may take no
// other.
//
// An address nobody protects is taken in this order: one never handed out,
// one that stands for no name (forgotten by a clear, or given up as above),
// then the one used least recently, whose name loses its mapping.
//
// The range is fixed (base::kFakeIpRange), whatever the configuration's
// `dns.fake_ip_pool` says: the adapter's split route and the outbounds'
// refusal of stale fake addresses are made for this range only.
//
// One pool per Runtime (engine/runtime.hpp); every operation may be called
// from any thread. Memory is bounded by the pool's size: one small record per
// address, made on the first allocation, and one name per address; what a
// refused query leaves is nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip_addr.hpp"

namespace corvanta::engine {

class FakeIpTable;

// A live connection's claim on the fake address it dialled: while a hold
// lives, the address keeps its domain. Empty when default-made or moved
// from. It may outlive the pool.
class FakeIpHold {
public:
    FakeIpHold() = default;
    FakeIpHold(FakeIpHold&& other) noexcept;
    FakeIpHold& operator=(FakeIpHold&& other) noexcept;
    FakeIpHold(const FakeIpHold&) = delete;
    FakeIpHold& operator=(const FakeIpHold&) = delete;
    ~FakeIpHold();

    explicit operator bool() const { return table_ != nullptr; }

private:
    friend class FakeIpPool;
    FakeIpHold(std::shared_ptr<FakeIpTable> table, std::uint32_t slot) : table_(std::move(table)), slot_(slot) {}
    void release();

    std::shared_ptr<FakeIpTable> table_;
    std::uint32_t slot_ = 0;
};

class FakeIpPool {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // How long an address handed out or left by its last connection stays
    // with its domain at least.
    static constexpr std::chrono::minutes kReuseAfter{10};

    // Who asked: a key the caller makes (the engine's: the account of the
    // query's socket, engine/flow_admission.hpp's budget_owner).
    using Owner = std::uint64_t;
    // The owner of every query whose sender was not found.
    static constexpr Owner kUnknownOwner = 0;

    explicit FakeIpPool(Clock clock = &std::chrono::steady_clock::now);
    FakeIpPool(const FakeIpPool&) = delete;
    FakeIpPool& operator=(const FakeIpPool&) = delete;
    ~FakeIpPool();

    // The fake address of `owner`'s domain (trailing dots removed, full
    // Unicode lower case), allocating one when the owner's domain has none;
    // either way the address counts as used now. Nothing when the domain has
    // no address and the owner may take none (see above).
    std::optional<base::Ipv4Addr> allocate(Owner owner, std::string_view domain);
    // The same for kUnknownOwner.
    std::optional<base::Ipv4Addr> allocate(std::string_view domain) { return allocate(kUnknownOwner, domain); }
    // The domain the address was last handed to.
    std::optional<std::string> lookup(base::Ipv4Addr address) const;

    struct Held {
        std::string domain;
        FakeIpHold hold;
    };
    // As `lookup`, and the address is held for the caller's connection until
    // the hold goes.
    std::optional<Held> lookup_and_hold(base::Ipv4Addr address);

    // Forgets every mapping; the counter keeps its value. Addresses still
    // held, or used within kReuseAfter, stay out of other domains' reach
    // until their connections end and that time has passed.
    void clear();
    // Number of fake addresses handed out and not cleared.
    std::size_t len() const;
    // How many addresses `owner` keeps protected now (held by a connection,
    // or used within kReuseAfter).
    std::size_t claim_of(Owner owner) const;

    // The reply to one DNS message from `owner` as carried in a UDP
    // datagram, or no value (drop it) when the message cannot be read or is
    // a response (which must never be answered, least of all with an
    // address). A queries get one of the owner's fake addresses with time to
    // live 1 s (a server failure, logged at a limited rate, when the owner
    // may have none; recycling its own addresses is logged at a limited rate
    // too); other types an answer without records; other opcodes than QUERY
    // (UPDATE, say) "not implemented".
    std::optional<std::vector<std::uint8_t>> answer_dns_query(Owner owner, std::span<const std::uint8_t> query);
    // Whether `answer_dns_query` would hand out an address for the message
    // (a readable A query): only then does its owner matter.
    static bool asks_for_address(std::span<const std::uint8_t> query);

private:
    std::shared_ptr<FakeIpTable> table_;
};

}  // namespace corvanta::engine
