// The short-lived memory of which process owns a local TCP socket.
//
// A busy application opens many connections in a row; each captured one asks
// for its owner. Remembering the answer for 1.5 s keeps that to one system
// table read per connection, and the short lifetime bounds how long a reused
// port is charged to its previous owner. Least recently used entries leave
// first once 1,024 connections are held, and expired ones as new answers
// come in.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "proto/model.hpp"
#include "sniffer/process_sniffer.hpp"

namespace spdlog {
class logger;
}

namespace corvanta::sniffer {

class PortOwnerCache {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Clock = std::function<TimePoint()>;

    static constexpr std::size_t kCapacity = 1024;
    static constexpr std::chrono::nanoseconds kTtl = std::chrono::seconds(1) + std::chrono::nanoseconds(500000000);

    // `log_target` names the logger of the back end that owns the cache.
    explicit PortOwnerCache(std::string_view log_target, Clock clock = &std::chrono::steady_clock::now,
                            std::size_t capacity = kCapacity, std::chrono::nanoseconds ttl = kTtl);

    // The owner of `connection`: the stored answer while it is younger than the
    // lifetime, otherwise `resolve()`'s answer, which is stored when there is
    // one. The lock is not held while `resolve` runs, so two threads missing
    // on one connection both resolve and the later store wins.
    std::optional<proto::ProcessInfo> lookup(const SocketEnds& connection,
                                             const std::function<std::optional<proto::ProcessInfo>()>& resolve);
    // The same, for a `resolve` that may decline (no value): nothing is then
    // stored and no value returned.
    using MaybeOwner = std::optional<std::optional<proto::ProcessInfo>>;
    MaybeOwner lookup_if(const SocketEnds& connection, const std::function<MaybeOwner()>& resolve);

    std::size_t size() const;

private:
    struct Entry {
        SocketEnds connection;
        proto::ProcessInfo info;
        TimePoint stored;
    };

    void store(const SocketEnds& connection, const proto::ProcessInfo& info, TimePoint now);

    spdlog::logger* log_;
    Clock clock_;
    std::size_t capacity_;
    std::chrono::nanoseconds ttl_;

    mutable std::mutex mu_;
    std::list<Entry> order_;  // most recently used first
    std::unordered_map<SocketEnds, std::list<Entry>::iterator> index_;
};

}  // namespace corvanta::sniffer
