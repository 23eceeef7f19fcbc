/*
 * Keeps the list of proxy nodes, the failover settings and the event history, each behind its own
 * asynchronous lock, and runs probe passes over the nodes. A pass copies nodes and settings,
 * probes all copies concurrently with no lock on the list, then applies the results to the list as
 * it stands by then. A failover event coming out of that step is added to the history. Nodes may
 * therefore be edited while a pass is running, but passes themselves run one at a time.
 */
#include "health/failover_manager.hpp"

#include <algorithm>
#include <exception>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "health/probe_pass.hpp"

namespace corvanta::health {
namespace {

using Strand = asio::strand<asio::any_io_executor>;

// The results of one pass, filled in by the probe tasks as they end.
struct Gathering {
    // The timer never expires by itself and serves as a signal. With a count of 0 nobody cancels
    // it, which is harmless because the waiting loop is then not entered.
    Gathering(const Strand& strand, std::size_t count)
        : all_done(strand, asio::steady_timer::time_point::max()), results(count), remaining(count) {}
    asio::steady_timer all_done;  // cancelled by the last task to end
    std::vector<ProbeResult> results;
    // A plain counter is enough, since it is read and changed only on the strand.
    std::size_t remaining;
};

// Starts one probe task per node at once and waits for all of them; runs on
// `strand`, which also serialises the tasks' completions.
asio::awaitable<std::vector<ProbeResult>> gather_probes(Strand strand, std::vector<ProxyNodeStatus> nodes,
                                                        ProbeLimits limits) {
    auto g = std::make_shared<Gathering>(strand, nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        // The probes take turns on the strand but overlap while they wait for the network, so a
        // pass lasts about as long as its slowest probe, not the sum of them.
        asio::co_spawn(strand, probe_node(nodes[i].server, nodes[i].port, nodes[i].protocol, limits),
                       asio::bind_executor(strand, [g, i](std::exception_ptr failed, ProbeResult result) {
                           // Writing by index keeps results[i] with nodes[i] whatever order the
                           // probes end in; an exception becomes a failed result for that node
                           // alone.
                           g->results[i] = failed ? ProbeResult{false, 0.0, probe_message::kTaskFailed}
                                                  : std::move(result);
                           if (--g->remaining == 0) g->all_done.cancel();
                       }));
    }
    // The count is the real condition and the timer only wakes the loop. Running on the strand, no
    // completion can slip in between this test and the start of the wait, so the cancel is not
    // missed.
    while (g->remaining > 0) {
        std::error_code ec;
        // Cancelling ends the wait with an error code; without the redirect it would be thrown and
        // end the pass.
        co_await g->all_done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return std::move(g->results);
}

}  // namespace

FailoverManager::FailoverManager(const proto::CorvantaConfig& config) : FailoverManager(config, Options{}) {}

// The options are moved into options_, so settings_, which reads them, must be declared before it
// in the class.
FailoverManager::FailoverManager(const proto::CorvantaConfig& config, Options options)
    : nodes_(std::make_shared<base::AsyncRwLock<NodeList>>(build_failover_nodes(config))),
      settings_(std::make_shared<base::AsyncRwLock<FailoverSettings>>(
          options.read_settings_file ? load_failover_settings(options.settings_file) : FailoverSettings{})),
      events_(std::make_shared<base::AsyncRwLock<std::vector<FailoverEvent>>>()),
      pass_gate_(std::make_shared<base::AsyncRwLock<std::monostate>>()),
      options_(std::make_shared<const Options>(std::move(options))) {}

asio::awaitable<std::vector<ProxyNodeStatus>> FailoverManager::nodes() const {
    auto r = co_await nodes_->read();
    // The copy is made while the read lock is still held, so the caller gets a consistent list and
    // keeps no lock.
    co_return *r;
}

asio::awaitable<std::vector<FailoverEvent>> FailoverManager::events() const {
    auto r = co_await events_->read();
    co_return *r;
}

asio::awaitable<FailoverSettings> FailoverManager::settings() const {
    auto r = co_await settings_->read();
    co_return *r;
}

asio::awaitable<base::Result<void>> FailoverManager::update_settings(FailoverSettings settings) {
    // Saved before the lock is taken, so readers do not wait for the file. The settings take
    // effect even if saving fails; the result reports only the save.
    auto saved = save_failover_settings(settings, options_->settings_file);
    auto w = co_await settings_->write();
    *w = std::move(settings);
    co_return saved;
}

asio::awaitable<bool> FailoverManager::set_active(std::string tag) {
    // Both flags of all nodes change under one write lock, so no reader sees the old and the new
    // node active together.
    auto w = co_await nodes_->write();
    bool found = false;
    for (auto& node : *w) {
        node.active = node.tag == tag;
        node.is_backup = !node.active;
        found = found || node.active;
    }
    co_return found;
}

asio::awaitable<void> FailoverManager::upsert_node(std::string tag, std::string server, std::uint16_t port,
                                                   std::string protocol) {
    auto w = co_await nodes_->write();
    auto it = std::find_if(w->begin(), w->end(), [&](const auto& n) { return n.tag == tag; });
    // A known tag only gets a new endpoint: its place, active flag and last measurements stay
    // until the next pass.
    if (it != w->end()) {
        it->server = std::move(server);
        it->port = port;
        it->protocol = std::move(protocol);
        co_return;
    }
    ProxyNodeStatus node;
    node.tag = std::move(tag);
    node.server = std::move(server);
    node.port = port;
    node.protocol = std::move(protocol);
    // Must be read before the push: only the first node of an empty list becomes active, later
    // ones join as backups.
    node.active = w->empty();
    node.is_backup = !node.active;
    node.last_checked = kNotTestedAdded;
    w->push_back(std::move(node));
}

asio::awaitable<bool> FailoverManager::remove_node(std::string tag) {
    auto w = co_await nodes_->write();
    auto it = std::find_if(w->begin(), w->end(), [&](const auto& n) { return n.tag == tag; });
    if (it == w->end()) co_return false;
    // Read before the erase, which invalidates the iterator.
    const bool was_active = it->active;
    w->erase(it);
    // Keeps an active node in a list that had one: removing active A from A, B, C makes B active.
    if (was_active && !w->empty()) {
        w->front().active = true;
        w->front().is_backup = false;
    }
    co_return true;
}

asio::awaitable<void> FailoverManager::reload_nodes(proto::CorvantaConfig config) {
    NodeList fresh = build_failover_nodes(config);
    {
        auto r = co_await nodes_->read();
        for (auto& node : fresh) {
            auto old = std::find_if(r->begin(), r->end(), [&](const auto& o) {
                // Measurements carry over only for the same endpoint; a tag moved from port 443 to
                // 8443 starts untested.
                return o.tag == node.tag && o.server == node.server && o.port == node.port;
            });
            if (old == r->end()) continue;
            node.latency_ms = old->latency_ms;
            node.status = old->status;
            node.last_checked = old->last_checked;
            node.fail_count = old->fail_count;
        }
    }
    // The read lock was released with the scope above; asking for the write lock while holding it
    // would wait on itself.
    auto w = co_await nodes_->write();
    *w = std::move(fresh);
}

asio::awaitable<ProbePassOutcome> FailoverManager::test_all_nodes() {
    // The gate is held across the probes on purpose: it guards nothing but
    // the order of passes, and a second pass simply starts after the first.
    auto gate = co_await pass_gate_->write();

    NodeList probed;
    {
        auto r = co_await nodes_->read();
        // A copy, so the list stays open to readers and writers during the probes; results[i]
        // belongs to probed[i].
        probed = *r;
    }
    FailoverSettings settings;
    {
        auto r = co_await settings_->read();
        settings = *r;
    }

    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    // gather_probes must itself run on the strand it is given, hence the spawn instead of a direct
    // await.
    std::vector<ProbeResult> results =
        co_await asio::co_spawn(strand, gather_probes(strand, probed, options_->probe_limits), asio::use_awaitable);
    // Taken once after the probes, so one pass carries a single time for its nodes.
    const std::string clock_text = format_clock_utc8();

    ProbePassOutcome outcome;
    {
        auto w = co_await nodes_->write();
        // Nodes may have been added, removed or moved since the copy, so the probed list goes
        // along to tell which node each result belongs to.
        outcome.event = apply_probe_pass(*w, probed, results, clock_text, settings);
        // Copied under the same lock, so the returned nodes match the event.
        outcome.nodes = *w;
    }
    if (outcome.event) {
        // Taken only after the node lock is released, so the two are never held together here.
        auto w = co_await events_->write();
        w->push_back(*outcome.event);
    }
    co_return outcome;
}

}  // namespace corvanta::health
