// `corvanta gui`: the desktop program when it lies beside this program,
// else the control API and dashboard served here and opened in the default
// browser (no engine: nothing is captured, no route changes).
#pragma once

#include <filesystem>

#include "base/result.hpp"

namespace asio {
class io_context;
}

namespace corvanta::apps::cli {

// "corvanta-gui" (Windows: "corvanta-gui.exe") in the folder of the running
// executable, or in "." when that folder is unknown.
std::filesystem::path desktop_program_path();

// Starts the desktop program without arguments and waits until it ends.
base::Result<void> run_desktop_program(const std::filesystem::path& path);

// The whole sub-command; returns after the desktop program ended or after
// Ctrl+C in the fallback.
base::Result<void> gui(asio::io_context& io);

}  // namespace corvanta::apps::cli
