// The control API's copy of the configuration and how it is loaded, compiled
// into rules and saved.
//
// Lock order of the server state: the configuration first; inside it, as
// needed and in this order, the failover node list (saving a node only), the
// rule engine slot, the dispatcher slot, the version text. Nobody takes an
// earlier one while holding a later one. The rule engine and the dispatcher
// are snapshot slots: replacing one never waits for their readers.
#pragma once

#include <filesystem>
#include <memory>

#include "base/async_rwlock.hpp"
#include "base/result.hpp"
#include "proto/config.hpp"
#include "proto/config_file.hpp"

namespace corvanta::router {
class RuleEngine;
}

namespace corvanta::control {

inline constexpr const char* kConfigFileName = "config.yaml";

// The configuration behind its lock, with the file it is saved to. The file
// object is used only by a holder of the write lock.
struct ConfigStore {
    ConfigStore(proto::ConfigFile file, proto::CorvantaConfig config)
        : config(std::move(config)), file(std::move(file)) {}
    base::AsyncRwLock<proto::CorvantaConfig> config;
    proto::ConfigFile file;
};

// The file's configuration, or the built-in default when the file is missing
// or does not load (a file that exists but does not load is logged and kept
// as "<file>.bad" before the first save replaces it).
proto::CorvantaConfig load_config_or_default(proto::ConfigFile& file);

// The rules compiled with the first outbound's tag as default ("direct"
// without outbounds); no rules and "direct" when they do not compile.
std::shared_ptr<const router::RuleEngine> build_rule_engine(const proto::CorvantaConfig& config);

// Saves through a temporary file and a rename. Blocks for the file access.
base::VoidResult save_config(proto::ConfigFile& file, const proto::CorvantaConfig& config);

}  // namespace corvanta::control
