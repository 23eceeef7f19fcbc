// The direct resolver's cache: names to addresses, each entry kept for its
// own lifetime, bounded in size with least-recently-used eviction.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/ip_addr.hpp"

namespace corvanta::proxy {

class DnsCache {
public:
    using Clock = std::chrono::steady_clock;

    explicit DnsCache(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    // The address stored for `name` while it is younger than its lifetime;
    // an expired entry is dropped. A hit becomes the most recently used.
    std::optional<base::IpAddr> lookup(const std::string& name, Clock::time_point now);

    // Stores (or replaces) the entry; when full, the least recently used
    // entry makes room. A lifetime of 0 stores nothing.
    void insert(const std::string& name, const base::IpAddr& address, std::chrono::seconds lifetime,
                Clock::time_point now);

    std::size_t size() const;

private:
    struct Entry {
        std::string name;
        base::IpAddr address;
        Clock::time_point expires;
    };
    std::size_t capacity_;
    mutable std::mutex mu_;
    std::list<Entry> order_;  // most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace corvanta::proxy
