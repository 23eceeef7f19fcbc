// Reading a configuration file and building the engine from it, as `run`,
// `test-rule` and `launch` do.
#pragma once

#include <filesystem>

#include "base/result.hpp"
#include "engine/engine.hpp"
#include "proto/config.hpp"
#include "proto/model.hpp"

namespace corvanta::apps::host {

// Errors: "读取配置文件 {path} 失败" or "解析配置文件 YAML 失败" over their
// cause, or the engine's own error for a rule that does not compile. Skipped
// keys and rules that never match are logged as warnings
// (proto/config_notes.hpp).
base::Result<engine::Engine> engine_from_file(const std::filesystem::path& config);

// The flow the rule tests evaluate: the named process (pid 9999, no path)
// connecting from 127.0.0.1:54321 to `target`.
proto::FlowMeta test_flow(std::string process, proto::TargetAddr target);

}  // namespace corvanta::apps::host
