// Fake-IP DNS: A queries that reach the adapter are answered with addresses
// from 198.18.0.0/15, and the pool remembers which domain each address stands
// for, so that a connection to a fake address can be matched and proxied by
// its domain.
//
// The pool has 65,000 addresses, 198.18.0.1 + (n mod 65000). Addresses that
// stand for no domain are handed out first, in the order of a counter:
// allocation n gets 198.18.0.1 + (n mod 65000), so a fresh pool starts at
// 198.18.0.2. Once every address stands for a domain, a new domain takes the
// address used least recently, and the domain that held it loses its
// mapping, so that it is given a fresh address instead of one that now
// stands for another name. An address is used when it is handed out (a
// repeated query for its domain included) and when the last connection to
// it ends; while a connection lives it holds its address (FakeIpHold), which
// is then never given to another domain. So a flood of new names takes
// every other address before one that an application got or used a moment
// ago, and cannot take the one its live connections dialled: the
// application's next connection to that address still reaches the same
// name. When every address is held, a new domain gets none.
//
// The range is fixed (base::kFakeIpRange), whatever the configuration's
// `dns.fake_ip_pool` says: the adapter's split route and the outbounds'
// refusal of stale fake addresses are made for this range only.
//
// One pool per Runtime (engine/runtime.hpp); every operation may be called
// from any thread. Memory is bounded by the pool's size: one small record per
// address, made on the first allocation, and one name per address.
#pragma once

#include <cstdint>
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
    FakeIpPool();
    FakeIpPool(const FakeIpPool&) = delete;
    FakeIpPool& operator=(const FakeIpPool&) = delete;
    ~FakeIpPool();

    // The fake address of the domain (trailing dots removed, full Unicode
    // lower case), allocating one when the domain has none; either way the
    // address counts as used now. Nothing when the domain has no address and
    // live connections hold every address.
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
    // held stay out of other domains' reach until their connections end.
    void clear();
    // Number of fake addresses handed out and not cleared.
    std::size_t len() const;

    // The reply to one DNS message as carried in a UDP datagram, or no value
    // (drop it) when the message cannot be read. A queries get one fake
    // address with time to live 1 s (a server failure when none is free);
    // other types an answer without records.
    std::optional<std::vector<std::uint8_t>> answer_dns_query(std::span<const std::uint8_t> query);

private:
    std::shared_ptr<FakeIpTable> table_;
};

}  // namespace corvanta::engine
