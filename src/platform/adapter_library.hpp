// The library that serves the capture adapter, as the engine names it in its
// start-up record and hands it to open_tun_adapter. Windows loads the Wintun
// driver's library at run time and has to find its file; Linux needs none
// (the kernel's TUN driver serves the adapter).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace corvanta::platform {

// The Wintun library: "wintun.dll" in the working directory (given by its
// bare name), else next to the program, else two folders above the
// program's folder; the bare name when none exists.
std::string locate_wintun_library(const std::filesystem::path& working_dir,
                                  const std::optional<std::filesystem::path>& program);

// This host's adapter library: on Windows the Wintun library located from the
// working directory and this program's path; on Linux empty.
std::string adapter_library();

}  // namespace corvanta::platform
