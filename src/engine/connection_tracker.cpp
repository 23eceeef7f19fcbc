/*
 * Keeps running byte and flow totals per application, and one entry per local and remote address
 * pair. Registrations and observations first settle the application's entry, then lock the flow
 * table and insert or refresh the pair there. An ageing list runs alongside the flow table with
 * one node per entry, and both must change together under flows_mu_. Insertion is also the moment
 * of pruning, so no timer is needed.
 */
#include "engine/connection_tracker.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <mutex>

#include <fmt/format.h>

#include "base/unicode.hpp"

namespace corvanta::engine {

using std::chrono::steady_clock;

std::string AppTraffic::outbound() const {
    std::shared_lock r(outbound_mu_);
    return outbound_;
}

void AppTraffic::set_outbound(std::string tag) {
    std::unique_lock w(outbound_mu_);
    outbound_ = std::move(tag);
}

namespace {

// An entry's age in whole seconds, at least 1.
std::uint64_t age_secs(const FlowEntry& e, steady_clock::time_point now) {
    using std::chrono::seconds;
    // An entry can be first seen after `now`, because callers read the clock before they wait for
    // the lock; that case counts as 0 and is raised to 1. An age of 61.9 s gives 61.
    const auto secs = now > e.first_seen ? std::chrono::duration_cast<seconds>(now - e.first_seen).count() : 0;
    return secs <= 0 ? 1 : static_cast<std::uint64_t>(secs);
}

}  // namespace

// The comparison is exact, so an empty tag or "Direct" counts as proxied.
bool is_proxied_outbound(std::string_view tag) { return tag != "block" && tag != "default" && tag != "direct"; }

std::size_t ConnectionTracker::KeyHash::operator()(const Key& k) const noexcept {
    std::hash<base::SocketAddr> h;
    return h(k.local) * 31 ^ h(k.remote);
}

std::shared_ptr<AppTraffic> ConnectionTracker::app_entry(std::string_view name, bool proxied,
                                                         std::string_view outbound) {
    std::string key = base::to_lowercase(name);
    {
        std::shared_lock r(apps_mu_);
        if (auto it = apps_.find(key); it != apps_.end()) {
            // A shared lock is enough to change the entry: the map itself stays as it is, the flag
            // is atomic and the tag has its own lock.
            it->second->proxied.store(proxied);
            it->second->set_outbound(std::string(outbound));
            return it->second;
        }
    }
    std::unique_lock w(apps_mu_);
    // Another caller may have made it in between; then it stays as made.
    auto [it, fresh] = apps_.try_emplace(std::move(key));
    // The map holds a null pointer for a moment, which no reader sees because the exclusive lock
    // is still held.
    if (fresh) it->second = std::make_shared<AppTraffic>(std::string(name), proxied, std::string(outbound));
    return it->second;
}

// Walks from the most recent end to the first other entry that is not newer, and moves the node
// behind it. With times 10, 20, 30 and the first refreshed to 25, the walk passes 30, stops at 20
// and leaves 20, 25, 30. Splicing keeps the node itself, so age_pos stays valid.
void ConnectionTracker::place_by_age(FlowMap::iterator it) {
    const auto seen = it->second.entry.last_seen;
    auto pos = by_age_.end();
    while (pos != by_age_.begin()) {
        auto before = std::prev(pos);
        // The entry's own node is skipped: its time equals `seen` and would end the walk before
        // older positions were compared.
        if (before != it->second.age_pos && (*before)->second.entry.last_seen <= seen) break;
        pos = before;
    }
    if (pos != it->second.age_pos) by_age_.splice(pos, by_age_, it->second.age_pos);
}

void ConnectionTracker::sweep_ended() {
    for (auto pos = by_age_.begin(); pos != by_age_.end() && flows_.size() > kKeepAfterSweep;) {
        const Tracked& tracked = (*pos)->second;
        // The entry's own two counters share one count: nobody else holds
        // them once the counting stream is gone.
        if (tracked.registered && tracked.entry.upload.use_count() <= 2) {
            // Copied, since erasing from flows_ destroys the element that holds the key. `tracked`
            // refers to that element too and must not be used afterwards.
            const Key key = (*pos)->first;
            pos = by_age_.erase(pos);
            flows_.erase(key);
        } else {
            ++pos;
        }
    }
    // With 1024 entries left the next sweep waits for more than 2048; with 3000 still open it
    // waits for more than 4024.
    sweep_above_ = std::max(kPruneAbove, flows_.size() + kPruneAbove / 2);
}

FlowEntry& ConnectionTracker::insert_flow(const Key& key, steady_clock::time_point now, std::string_view domain,
                                          std::string_view rule_name, std::string_view outbound, bool registered) {
    if (flows_.size() > kPruneAbove) {
        // Every entry idle for the limit or longer sits at the front.
        while (!by_age_.empty()) {
            const FlowMap::value_type* front = by_age_.front();
            // Whole seconds are compared, so an entry idle for 599.9 s counts as 599 and stays.
            // Stopping here is right only while by_age_ is sorted by last_seen.
            if (std::chrono::duration_cast<std::chrono::seconds>(clock_() - front->second.entry.last_seen) <
                kIdleLimit)
                break;
            const Key key_of_front = front->first;
            by_age_.pop_front();
            flows_.erase(key_of_front);
        }
    }
    // Runs before the insertion, so the new entry, whose counters no stream holds yet, cannot be
    // swept itself.
    if (flows_.size() > sweep_above_) sweep_ended();
    // Both counters in one allocation: a flow's entry lives long.
    auto counters = std::make_shared<std::array<std::atomic<std::uint64_t>, 2>>();
    // The two counter pointers share ownership of the one array, which gives the count of 2 that
    // sweep_ended takes for an ended flow. Separate allocations would break that test.
    FlowEntry entry{std::string(domain),
                    std::string(rule_name),
                    std::string(outbound),
                    std::nullopt,
                    now,
                    now,
                    ByteCounter(counters, &(*counters)[0]),
                    ByteCounter(counters, &(*counters)[1])};
    // A known pair keeps its element and its list node, and only a fresh one gets a node. The
    // replaced entry's counters live on with a stream that still holds them, but their bytes no
    // longer show in this table.
    auto [it, fresh] = flows_.try_emplace(key);
    if (fresh) it->second.age_pos = by_age_.insert(by_age_.end(), &*it);
    it->second.entry = std::move(entry);
    it->second.registered = registered;
    place_by_age(it);
    return it->second.entry;
}

FlowRegistration ConnectionTracker::register_flow(const base::SocketAddr& local, const base::SocketAddr& remote,
                                                  std::string_view process_name, std::string_view domain,
                                                  std::string_view rule_name, std::string_view outbound,
                                                  std::optional<std::string_view> carried_by) {
    // Done before flows_mu_ is taken, because app_entry locks the other table.
    auto app = app_entry(process_name, is_proxied_outbound(outbound), outbound);
    app->flow_count.fetch_add(1);
    auto now = clock_();
    std::unique_lock w(flows_mu_);
    auto& entry = insert_flow(Key{local, remote}, now, domain, rule_name, outbound, true);
    if (carried_by) entry.carried_by.emplace(*carried_by);
    // The counter copies are made before the lock is released, so no sweep can find this flow with
    // only its own two references.
    return FlowRegistration{entry.upload, entry.download, std::move(app), is_proxied_outbound(outbound)};
}

// first_seen is left alone, so the age runs from the first record of the pair. For an entry that
// was only observed, the rule and outbound passed are reported but not stored.
FlowObservation ConnectionTracker::refresh(FlowMap::iterator it, std::chrono::steady_clock::time_point now,
                                           std::string_view domain, std::string_view rule_name,
                                           std::string_view outbound) {
    FlowEntry& e = it->second.entry;
    e.last_seen = now;
    place_by_age(it);
    const bool captured = it->second.registered;
    return FlowObservation{age_secs(e, now),
                           e.upload->load(),
                           e.download->load(),
                           e.domain.empty() ? std::string(domain) : e.domain,
                           captured ? e.rule_name : std::string(rule_name),
                           captured ? e.outbound : std::string(outbound),
                           captured ? e.carried_by : std::nullopt};
}

FlowObservation ConnectionTracker::observe(const base::SocketAddr& local, const base::SocketAddr& remote,
                                           std::string_view process_name, std::string_view domain,
                                           std::string_view rule_name, std::string_view outbound) {
    auto now = clock_();
    const Key key{local, remote};
    {
        // A captured connection is answered without its application's
        // entry, whose outbound the registrations keep.
        std::unique_lock w(flows_mu_);
        if (auto it = flows_.find(key); it != flows_.end() && it->second.registered)
            return refresh(it, now, domain, rule_name, outbound);
    }
    auto app = app_entry(process_name, is_proxied_outbound(outbound), outbound);
    std::unique_lock w(flows_mu_);
    // Looked up again because the pair may have been added while the lock was free. Inserting
    // without this check would replace a captured flow's entry with zero counters and mark it as
    // observed.
    if (auto it = flows_.find(key); it != flows_.end()) return refresh(it, now, domain, rule_name, outbound);
    app->flow_count.fetch_add(1);
    // Observations insert too, so they age the table like registrations do:
    // in compatibility mode nothing else would ever bound it.
    insert_flow(key, now, domain, rule_name, outbound, false);
    return FlowObservation{1, 0, 0, std::string(domain), std::string(rule_name), std::string(outbound), std::nullopt};
}

std::optional<std::string> ConnectionTracker::captured_outbound(const base::SocketAddr& local,
                                                                const base::SocketAddr& remote) const {
    std::shared_lock r(flows_mu_);
    const auto it = flows_.find(Key{local, remote});
    if (it == flows_.end() || !it->second.registered) return std::nullopt;
    return it->second.entry.outbound;
}

std::optional<FlowObservation> ConnectionTracker::captured_flow(const base::SocketAddr& local,
                                                                const base::SocketAddr& remote) const {
    const auto now = clock_();
    // Reading leaves last_seen as it is, so a shared lock suffices, and asking about a flow does
    // not protect it from pruning.
    std::shared_lock r(flows_mu_);
    const auto it = flows_.find(Key{local, remote});
    if (it == flows_.end() || !it->second.registered) return std::nullopt;
    const FlowEntry& e = it->second.entry;
    return FlowObservation{age_secs(e, now), e.upload->load(), e.download->load(), e.domain, e.rule_name, e.outbound};
}

std::vector<AppTrafficSnapshot> ConnectionTracker::app_snapshots() const {
    std::shared_lock r(apps_mu_);
    std::vector<AppTrafficSnapshot> out;
    out.reserve(apps_.size());
    for (const auto& [key, app] : apps_) {
        // The counters are loaded one after another while streams may still be adding to them, so
        // the values need not belong to one instant. outbound() takes the entry's lock inside
        // apps_mu_, the same order as in app_entry.
        out.push_back(AppTrafficSnapshot{app->name, app->download_bytes.load(), app->upload_bytes.load(),
                                         app->flow_count.load(), app->proxied.load(), app->outbound(),
                                         app->proxied_bytes.load()});
    }
    return out;
}

std::size_t ConnectionTracker::flow_table_size() const {
    std::shared_lock r(flows_mu_);
    return flows_.size();
}

std::string format_bytes(std::uint64_t n) {
    double v = double(n);
    if (n < 1024) return fmt::format("{} B", n);
    if (n < 1024ull * 1024) return fmt::format("{:.1f} KB", v * 0x1p-10);
    if (n < 1024ull * 1024 * 1024) return fmt::format("{:.1f} MB", v * 0x1p-20);
    return fmt::format("{:.2f} GB", v * 0x1p-30);
}

}  // namespace corvanta::engine
