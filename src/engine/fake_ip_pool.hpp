// Fake-IP DNS: A queries that reach the adapter are answered with addresses
// from 198.18.0.0/15, and the pool remembers which domain each address stands
// for, so that a connection to a fake address can be matched and proxied by
// its domain.
//
// The pool has 65,000 addresses, 198.18.0.1 + (n mod 65000). Addresses that
// have never stood for a domain are handed out first, in the order of a
// counter: allocation n gets 198.18.0.1 + (n mod 65000), so a fresh pool
// starts at 198.18.0.2. After that a new domain takes an address that
// stands for no domain (forgotten by a clear), else the address used least
// recently, and the domain that held it loses its mapping, so that it is
// given a fresh address instead of one that now stands for another name.
// An address is used when it is handed out (a repeated query for its
// domain included) and when the last connection to it ends. An address
// used within the last 10 minutes (kReuseAfter) is never given to another
// domain: an application that just asked for a name may connect to it
// seconds later, by then held by no connection yet, and must reach that
// name and not the one another user asked for meanwhile. And while a
// connection lives it holds its address (FakeIpHold), which is never given
// to another domain either. So a flood of new names takes the addresses
// nobody used for 10 minutes and then gets none (its queries a server
// failure); it can take neither an application's recent answer nor the
// address of its live connection.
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

    explicit FakeIpPool(Clock clock = &std::chrono::steady_clock::now);
    FakeIpPool(const FakeIpPool&) = delete;
    FakeIpPool& operator=(const FakeIpPool&) = delete;
    ~FakeIpPool();

    // The fake address of the domain (trailing dots removed, full Unicode
    // lower case), allocating one when the domain has none; either way the
    // address counts as used now. Nothing when the domain has no address and
    // every address is held by a live connection or was used within
    // kReuseAfter.
    std::optional<base::Ipv4Addr> allocate(std::string_view domain);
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

    // The reply to one DNS message as carried in a UDP datagram, or no value
    // (drop it) when the message cannot be read or is a response (which
    // must never be answered, least of all with an address). A queries get
    // one fake address with time to live 1 s (a server failure, logged at a
    // limited rate, when none is free); other types an answer without
    // records; other opcodes than QUERY (UPDATE, say) "not implemented".
    std::optional<std::vector<std::uint8_t>> answer_dns_query(std::span<const std::uint8_t> query);

private:
    std::shared_ptr<FakeIpTable> table_;
};

}  // namespace corvanta::engine
