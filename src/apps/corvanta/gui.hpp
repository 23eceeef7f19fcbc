// `corvanta gui`: the desktop program when it lies beside this program,
// else the control API and dashboard served here and opened in the default
// browser (no engine: nothing is captured, no route changes).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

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

// A listener on 127.0.0.1 and the first port from `first` of the `count`
// ports that binds; the error names the range as first-(first+count).
// Returned as an opaque handle so callers need no Asio headers.
struct BoundListener;
base::Result<std::shared_ptr<BoundListener>> bind_first_free_port(asio::io_context& io, std::uint16_t first,
                                                                  std::uint16_t count);
std::uint16_t bound_port(const BoundListener& listener);

// Opens the address in the default browser; a failure is ignored.
void open_in_browser(const std::string& url);

// The whole sub-command; returns after the desktop program ended or after
// Ctrl+C in the fallback.
base::Result<void> gui(asio::io_context& io);

}  // namespace corvanta::apps::cli
