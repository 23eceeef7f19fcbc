// Fake-IP DNS: A queries that reach the adapter are answered with addresses
// from 198.18.0.0/15, and the pool remembers which domain each address stands
// for, so that a connection to a fake address can be matched and proxied by
// its domain.
//
// Addresses are numbered from a counter: allocation n gets 198.18.0.1 +
// (n mod 65000), so the pool cycles through 65,000 addresses. When an address
// comes round again, the domain that held it loses its mapping, so that it is
// given a fresh address instead of one that now stands for another name.
//
// The range is fixed (base::kFakeIpRange), whatever the configuration's
// `dns.fake_ip_pool` says: the adapter's split route and the outbounds'
// refusal of stale fake addresses are made for this range only.
//
// One pool per Runtime (engine/runtime.hpp); every operation may be called
// from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/ip_addr.hpp"

namespace corvanta::engine {

class FakeIpPool {
public:
    FakeIpPool() = default;
    FakeIpPool(const FakeIpPool&) = delete;
    FakeIpPool& operator=(const FakeIpPool&) = delete;

    // The fake address of the domain (trailing dots removed, full Unicode
    // lower case), allocating one when the domain has none.
    base::Ipv4Addr allocate(std::string_view domain);
    // The domain the address was last handed to.
    std::optional<std::string> lookup(base::Ipv4Addr address) const;
    // Forgets every mapping; the counter keeps its value.
    void clear();
    // Number of fake addresses handed out and not cleared.
    std::size_t len() const;

    // The reply to one DNS message as carried in a UDP datagram, or no value
    // (drop it) when the message cannot be read. A queries get one fake
    // address with time to live 1 s; other types an answer without records.
    std::optional<std::vector<std::uint8_t>> answer_dns_query(std::span<const std::uint8_t> query);

private:
    // Lock order when both are needed: domain_to_ip_ first.
    mutable std::shared_mutex ip_mu_;
    std::unordered_map<std::uint32_t, std::string> ip_to_domain_;
    mutable std::shared_mutex domain_mu_;
    std::unordered_map<std::string, base::Ipv4Addr> domain_to_ip_;
    std::atomic<std::uint32_t> next_{1};
};

}  // namespace corvanta::engine
