// FailoverManager: the shared node-health state (node list, settings, event
// list) and the operations the control API, the node-health loop and the
// desktop reload run on it. Copies share the same state.
//
// A probe pass probes a copy of the node list without holding any lock and
// then merges its results into the list as it stands at the end, node by
// node (matched by tag), so that nodes added, edited or removed meanwhile
// keep those changes. Passes run one at a time.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/async_rwlock.hpp"
#include "health/failover_nodes.hpp"
#include "health/failover_settings.hpp"
#include "health/node_probe.hpp"
#include "proto/config.hpp"

namespace corvanta::health {

// What a probe pass returns: the node list after the pass, and the switch
// it made, if any.
struct ProbePassOutcome {
    std::vector<ProxyNodeStatus> nodes;
    std::optional<FailoverEvent> event;
};

class FailoverManager {
public:
    struct Options {
        std::filesystem::path settings_file = kFailoverSettingsFile;
        ProbeLimits probe_limits{};
        // False: the settings start as the defaults, unread (the file may
        // not be trusted); saves still replace the file.
        bool read_settings_file = true;
    };

    // Nodes from the configuration's proxy outbounds, settings from the
    // settings file (defaults when it does not read or is not to be read),
    // no events.
    explicit FailoverManager(const proto::CorvantaConfig& config);
    FailoverManager(const proto::CorvantaConfig& config, Options options);

    asio::awaitable<std::vector<ProxyNodeStatus>> nodes() const;
    asio::awaitable<std::vector<FailoverEvent>> events() const;
    asio::awaitable<FailoverSettings> settings() const;

    // Saves the settings file, then adopts the settings, also when the save
    // failed; the save's outcome.
    asio::awaitable<base::Result<void>> update_settings(FailoverSettings settings);

    // Makes every node of this tag (exact match) the primary and all others
    // backups; false when no node has the tag (then none is primary).
    asio::awaitable<bool> set_active(std::string tag);

    // Changes the endpoint of the first node of this tag, keeping its health
    // and flags, or appends a new untested node (primary if the list was empty).
    asio::awaitable<void> upsert_node(std::string tag, std::string server, std::uint16_t port, std::string protocol);

    // Removes the first node of this tag; when it was the primary, the first
    // remaining node takes over. False when no node has the tag.
    asio::awaitable<bool> remove_node(std::string tag);

    // Rebuilds the node list from a new configuration, carrying the
    // measurements of nodes whose tag, server and port are unchanged.
    asio::awaitable<void> reload_nodes(proto::CorvantaConfig config);

    // The time limits of this manager's probes (shortened only in tests).
    ProbeLimits probe_limits() const { return options_->probe_limits; }

    // One probe pass over all nodes, with the switch-over to a backup when the
    // primary is found offline and failover is enabled.
    asio::awaitable<ProbePassOutcome> test_all_nodes();

private:
    using NodeList = std::vector<ProxyNodeStatus>;

    std::shared_ptr<base::AsyncRwLock<NodeList>> nodes_;
    std::shared_ptr<base::AsyncRwLock<FailoverSettings>> settings_;
    std::shared_ptr<base::AsyncRwLock<std::vector<FailoverEvent>>> events_;
    // Held for a whole probe pass, so that passes do not overlap.
    std::shared_ptr<base::AsyncRwLock<std::monostate>> pass_gate_;
    std::shared_ptr<const Options> options_;
};

}  // namespace corvanta::health
