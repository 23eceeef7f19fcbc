// A process lookup that answers from fields the test sets: one owner for
// every local port (from the slow way, and the quick way when told), fixed
// process and connection lists, fixed traffic totals, and no listeners
// unless given (at exactly the address given). Set the fields before the code under test runs;
// `traffic_reads` counts the total_traffic calls, `connection_lists` and
// `connection_counts` the listings and counts of connections, and the relay
// checks' candidates are kept.
// A `source` instead answers each call from a snapshot it makes then (a
// host that re-reads its fixture file while the server runs).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/path_text.hpp"
#include "sniffer/process_sniffer.hpp"

namespace corvanta::testing {

// A process as a lookup reports it: name, image path as UTF-8 text (absent:
// unreadable) and identifier.
inline proto::ProcessInfo process_info(std::string name, std::optional<std::string> path, std::uint32_t pid) {
    proto::ProcessInfo p;
    p.name = std::move(name);
    if (path) p.path = platform::path_from_utf8(*path);
    p.pid = pid;
    return p;
}

class FakeProcessSniffer final : public sniffer::ProcessSniffer {
public:
    std::optional<proto::ProcessInfo> lookup_by_local_port(const sniffer::SocketEnds&) override {
        if (on_lookup) on_lookup();
        return owner;
    }
    std::optional<std::optional<proto::ProcessInfo>> quick_lookup(const sniffer::SocketEnds&) override {
        if (!answers_quickly) return std::nullopt;
        if (on_lookup) on_lookup();
        return owner;
    }
    std::optional<platform::Requester> connection_owner(const sniffer::SocketEnds& connection) override {
        {
            std::lock_guard lock(asked_mu);
            owner_asked.push_back(connection);
        }
        if (while_owner_asked) while_owner_asked();
        if (owner_of) return owner_of(connection);
        return requester;
    }
    std::optional<platform::Requester> datagram_owner(const sniffer::SocketEnds& datagram) override {
        if (while_datagram_owner_asked) while_datagram_owner_asked();
        return datagram_sender ? datagram_sender(datagram) : std::nullopt;
    }
    std::optional<std::optional<platform::Requester>> quick_datagram_owner(
        const sniffer::SocketEnds& datagram) override {
        if (!datagram_sender || !datagram_quickly || !datagram_quickly(datagram)) return std::nullopt;
        return datagram_sender(datagram);
    }
    std::optional<proto::ProcessInfo> connection_process(const sniffer::SocketEnds&) override { return holder; }
    std::optional<sniffer::Listener> listener_at(const base::SocketAddr& address) override {
        std::lock_guard lock(asked_mu);
        for (const auto& l : listeners)
            if (l.address == address) return sniffer::Listener{l.account};
        return std::nullopt;
    }
    // The holder of every connection is `holder`, else `owner`.
    std::optional<sniffer::ServedListener> served_listener(const sniffer::SocketEnds&,
                                                           std::span<const base::SocketAddr> addresses) override {
        const auto& by = holder ? holder : owner;
        if (!by) return std::nullopt;
        std::lock_guard lock(asked_mu);
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            for (const auto& l : listeners)
                if (l.pid == by->pid && l.address == addresses[i]) return sniffer::ServedListener{i, {l.account}};
        }
        return std::nullopt;
    }
    // Judged by the interface's own way, from `holder` and `listeners`.
    std::optional<sniffer::RelayHolder> relay_holding(const sniffer::SocketEnds& connection,
                                                      const sniffer::RelayCandidates& candidates) override {
        {
            std::lock_guard lock(asked_mu);
            relay_asked.push_back(candidates);
        }
        return ProcessSniffer::relay_holding(connection, candidates);
    }
    std::vector<proto::ProcessInfo> list_processes() override { return source ? source().processes : processes; }
    std::vector<proto::FlowMeta> list_connections() override {
        ++connection_lists;
        return source ? source().connections : connections;
    }
    std::size_t count_connections() override {
        ++connection_counts;
        return source ? source().connections.size() : connections.size();
    }
    sniffer::TrafficTotals total_traffic() override {
        ++traffic_reads;
        return source ? source().totals : totals;
    }

    std::optional<proto::ProcessInfo> owner;
    // The owner comes from the quick way too (by default only the slow way
    // tells it).
    bool answers_quickly = false;
    // Runs at the start of each lookup that answers, on the caller's thread.
    std::function<void()> on_lookup;
    // Who holds every connection; the ends asked about are kept.
    std::optional<platform::Requester> requester;
    std::vector<sniffer::SocketEnds> owner_asked;
    std::mutex asked_mu;
    // Who sent each datagram (none when unset); told the quick way too for
    // the datagrams `datagram_quickly` names. `while_datagram_owner_asked`
    // runs inside every slow lookup (a test holds it there).
    std::function<std::optional<platform::Requester>(const sniffer::SocketEnds&)> datagram_sender;
    std::function<bool(const sniffer::SocketEnds&)> datagram_quickly;
    std::function<void()> while_datagram_owner_asked;
    // The process that holds every connection (connection_process).
    std::optional<proto::ProcessInfo> holder;
    // Who listens where, at exactly that address (listener_at,
    // served_listener); changed under asked_mu once the code runs.
    struct Listening {
        std::uint32_t pid = 0;
        base::SocketAddr address;
        std::optional<std::uint32_t> account;
    };
    std::vector<Listening> listeners;
    // Runs inside every connection_owner call (a test holds callers there).
    std::function<void()> while_owner_asked;
    // When set, who holds each connection (instead of `requester`).
    std::function<std::optional<platform::Requester>(const sniffer::SocketEnds&)> owner_of;
    std::vector<proto::ProcessInfo> processes;
    std::vector<proto::FlowMeta> connections;
    sniffer::TrafficTotals totals;
    std::atomic<int> traffic_reads{0};
    std::atomic<int> connection_lists{0};
    std::atomic<int> connection_counts{0};
    // What each relay check named as candidates (under asked_mu).
    std::vector<sniffer::RelayCandidates> relay_asked;

    struct Snapshot {
        std::vector<proto::ProcessInfo> processes;
        std::vector<proto::FlowMeta> connections;
        sniffer::TrafficTotals totals;
    };
    // Called from any thread, once per call; set before the code under test runs.
    std::function<Snapshot()> source;
};

// What a `list-processes` sub-command, called as list(out, sniffer,
// filter), prints over a lookup that lists `processes`.
template <class List>
std::string printed_process_table(List list, const std::vector<proto::ProcessInfo>& processes,
                                  const std::optional<std::string>& filter) {
    FakeProcessSniffer sniffer;
    sniffer.processes = processes;
    std::ostringstream out;
    list(out, sniffer, filter);
    return out.str();
}

}  // namespace corvanta::testing
