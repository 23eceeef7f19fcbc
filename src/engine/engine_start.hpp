// Starting the engine in the background (the desktop program's way; it is
// stopped by stop_engine, engine/process_state.hpp), and the start-up helpers
// of the engine's run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>

#include "engine/engine.hpp"
#include "proto/config.hpp"

namespace corvanta::engine {

// Starts an engine on `executor` unless one runs already (then the
// arguments are dropped without a record). Returns at once; failures inside
// are logged by the engine.
void spawn_engine(asio::any_io_executor executor, proto::CorvantaConfig config, RuleEngineHandle rule_engine);

// The adapter library: "wintun.dll" in the working directory (given by its
// bare name), else next to the program, else two folders above the
// program's folder; the bare name when none exists.
std::string locate_adapter_library(const std::filesystem::path& working_dir,
                                   const std::optional<std::filesystem::path>& program);

// The adapter address up to its first "/" (the whole text without one).
std::string adapter_ip_text(const std::string& address);

// IPv4 requires every link to carry 576-byte packets; a smaller configured
// MTU is raised to that, with a warning.
inline constexpr std::uint16_t kMinimumMtu = 576;
std::uint16_t clamp_mtu(std::uint16_t configured);

}  // namespace corvanta::engine
