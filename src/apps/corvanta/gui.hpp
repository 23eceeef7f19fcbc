// `corvanta gui`: the desktop program when it lies beside this program,
// else the control API and dashboard served here and opened in the default
// browser (no engine: nothing is captured, no route changes).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace asio {
class io_context;
}

namespace corvanta::apps::cli {

// "corvanta-gui" (Windows: "corvanta-gui.exe") in the folder of the running
// executable, or in "." when that folder is unknown.
std::filesystem::path desktop_program_path();

// Starts the desktop program without arguments and waits until it ends; an
// exit status other than 0 is an error.
base::Result<void> run_desktop_program(const std::filesystem::path& path);

// The whole sub-command; returns after the desktop program ended or after
// Ctrl+C in the fallback. `own_arguments` (the program's arguments after its
// name) are what a restart through the fallback's control API starts it with.
base::Result<void> gui(asio::io_context& io, std::vector<std::string> own_arguments);

}  // namespace corvanta::apps::cli
