// The record of captured TCP flows and of traffic per application (one per
// Runtime, engine/runtime.hpp).
//
// The flow handler registers every captured connection and counts its bytes
// into the shared counters it gets back; the control API observes the
// connections of the system's TCP table to list flows, and reads the
// per-application totals for its statistics.
//
// Two tables, each behind its own lock held only for one lookup, insertion or
// pruning pass; never both at once. Byte counters are lock-free atomics.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/ip_addr.hpp"

namespace corvanta::engine {

using ByteCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// An application's running totals; shared by the table and by every counting
// stream of the application. Never removed; the counters only grow.
class AppTraffic {
public:
    AppTraffic(std::string name, bool proxied, std::string outbound)
        : name(std::move(name)), proxied(proxied), outbound_(std::move(outbound)) {}

    // As the first caller spelled it.
    const std::string name;
    std::atomic<std::uint64_t> download_bytes{0};  // towards the application
    std::atomic<std::uint64_t> upload_bytes{0};    // from the application
    // Of those, both directions of the flows that went through a proxied
    // outbound (is_proxied_outbound of the outbound each was given): bytes
    // count under the outbound that carried them, whatever the application
    // is routed to later.
    std::atomic<std::uint64_t> proxied_bytes{0};
    // Flows registered plus connections first seen by an observation; a
    // running total, never decreased.
    std::atomic<std::uint64_t> flow_count{0};
    // Set together with the outbound (see is_proxied_outbound).
    std::atomic<bool> proxied;

    // The outbound tag of the latest registration or observation.
    std::string outbound() const;
    void set_outbound(std::string tag);

private:
    mutable std::shared_mutex outbound_mu_;
    std::string outbound_;
};

struct FlowEntry {
    std::string domain;     // empty when the destination was no known fake address
    std::string rule_name;
    std::string outbound;   // as the rule named it
    // The tag of the outbound that carried the flow ("local-socks" names
    // the first proxy outbound, say); none when nothing of ours carried it
    // (an observed connection, or a captured one that had no outbound).
    std::optional<std::string> carried_by;
    std::chrono::steady_clock::time_point first_seen;
    std::chrono::steady_clock::time_point last_seen;
    ByteCounter upload;     // shared with the flow's counting stream
    ByteCounter download;
};



struct FlowObservation {
    std::uint64_t duration_secs = 1;  // whole seconds, at least 1
    std::uint64_t upload_bytes = 0;
    std::uint64_t download_bytes = 0;
    std::string domain;
    // For a captured connection the rule and outbound the engine gave it,
    // else the ones the observer passed.
    std::string rule_name;
    std::string outbound;
    // For a captured connection the outbound that carried it (FlowEntry::
    // carried_by), else none.
    std::optional<std::string> carried_by;
    bool operator==(const FlowObservation&) const = default;
};

struct FlowRegistration {
    ByteCounter upload;
    ByteCounter download;
    std::shared_ptr<AppTraffic> app;
    // The flow's outbound is proxied: its bytes count into the
    // application's proxied_bytes too.
    bool proxied = false;
};

// A consistent-enough copy of one application's entry for the statistics.
struct AppTrafficSnapshot {
    std::string name;
    std::uint64_t download_bytes = 0;
    std::uint64_t upload_bytes = 0;
    std::uint64_t flow_count = 0;
    bool proxied = false;
    std::string outbound;
    std::uint64_t proxied_bytes = 0;
};

// True unless the tag is exactly "block", "default" or "direct": only the
// tag counts, not the kind of outbound behind it.
bool is_proxied_outbound(std::string_view tag);

class ConnectionTracker {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // The table is pruned when it holds more than this many flows ...
    static constexpr std::size_t kPruneAbove = 2048;
    // ... of the entries not seen for at least this long.
    static constexpr std::chrono::seconds kIdleLimit{600};
    // Registered flows whose connection has ended (no counting stream holds
    // their counters any more) go as well, least recently seen first, until
    // no more than this many entries are left: an idle limit alone lets a
    // burst of short connections keep one entry each for ten minutes. Their
    // bytes stay in the application's totals.
    static constexpr std::size_t kKeepAfterSweep = kPruneAbove / 2;

    explicit ConnectionTracker(Clock clock = &std::chrono::steady_clock::now) : clock_(std::move(clock)) {}
    ConnectionTracker(const ConnectionTracker&) = delete;
    ConnectionTracker& operator=(const ConnectionTracker&) = delete;

    // One captured connection: a new entry (replacing one under the same
    // address pair) with two new zero counters, one more flow for the
    // application. `outbound` is the rule's tag, `carried_by` the tag of the
    // outbound that carries the flow (none: nothing does). Returns what the
    // counting stream adds to.
    FlowRegistration register_flow(const base::SocketAddr& local, const base::SocketAddr& remote,
                                   std::string_view process_name, std::string_view domain,
                                   std::string_view rule_name, std::string_view outbound,
                                   std::optional<std::string_view> carried_by = std::nullopt);

    // One connection of the system's table, listed by the control API:
    // refreshes a known entry and reports its age, bytes and recorded domain
    // (or `domain` when it recorded none); records an unknown pair as new.
    // A connection the engine captured keeps what the engine gave it: the
    // observation reports its recorded rule and outbound, and leaves the
    // application's outbound as the registrations set it. Any other takes
    // the rule and outbound passed, as its application does.
    FlowObservation observe(const base::SocketAddr& local, const base::SocketAddr& remote,
                            std::string_view process_name, std::string_view domain, std::string_view rule_name,
                            std::string_view outbound);

    // The outbound the engine gave the captured connection with these ends,
    // as recorded when it was captured; nothing for one it did not capture
    // (or no longer records).
    std::optional<std::string> captured_outbound(const base::SocketAddr& local, const base::SocketAddr& remote) const;

    // What the engine recorded of the captured connection with these ends
    // (its age, bytes so far, domain, rule and outbound), without refreshing
    // it; nothing for one it did not capture (or no longer records).
    std::optional<FlowObservation> captured_flow(const base::SocketAddr& local, const base::SocketAddr& remote) const;

    // The application's entry by its lower-cased name, created when new; an
    // existing entry takes the given outbound and proxied flag.
    std::shared_ptr<AppTraffic> app_entry(std::string_view name, bool proxied, std::string_view outbound);

    std::vector<AppTrafficSnapshot> app_snapshots() const;
    std::size_t flow_table_size() const;

private:
    struct Key {
        base::SocketAddr local, remote;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const noexcept;
    };

    struct Tracked;
    using FlowMap = std::unordered_map<Key, Tracked, KeyHash>;
    // Elements of the map keep their address when it grows.
    using AgeList = std::list<FlowMap::value_type*>;
    struct Tracked {
        FlowEntry entry;
        // The entry's place in `by_age_`.
        AgeList::iterator age_pos;
        // Made by a registration, whose counting stream holds the counters
        // while its connection lasts (observed entries never had one).
        bool registered = false;
    };

    // Inserts a new entry under `key`; prunes first when the table is over
    // its bound. Called with flows_mu_ held for writing.
    FlowEntry& insert_flow(const Key& key, std::chrono::steady_clock::time_point now, std::string_view domain,
                           std::string_view rule_name, std::string_view outbound, bool registered);
    // Refreshes an entry seen again and reports it (observe). Called with
    // flows_mu_ held for writing.
    FlowObservation refresh(FlowMap::iterator it, std::chrono::steady_clock::time_point now, std::string_view domain,
                            std::string_view rule_name, std::string_view outbound);
    // Takes ended flows off the least recently seen end; see kKeepAfterSweep.
    void sweep_ended();
    // Puts an entry whose last_seen has just been set at its place in the
    // ageing order: at the back, unless a caller with an earlier clock
    // reading got the lock later.
    void place_by_age(FlowMap::iterator it);

    Clock clock_;
    mutable std::shared_mutex apps_mu_;
    std::unordered_map<std::string, std::shared_ptr<AppTraffic>> apps_;
    mutable std::shared_mutex flows_mu_;
    FlowMap flows_;
    // The keys of `flows_` from the least recently seen to the most: pruning
    // takes idle entries off the front and stops at the first one that is
    // not, so a registration costs O(1) amortised however large the table.
    AgeList by_age_;
    // The table size above which the next registration sweeps ended flows:
    // raised after a sweep that left many open ones, so that a table of
    // long-lived connections is not walked at every registration.
    std::size_t sweep_above_ = kPruneAbove;
};

// A byte count as text: "{} B" below 1024, then "{:.1} KB", "{:.1} MB" and
// "{:.2} GB" in steps of 1024.
std::string format_bytes(std::uint64_t n);

}  // namespace corvanta::engine
