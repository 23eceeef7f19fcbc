/*
 * Checks up to three places in order for the Wintun library and returns the first path that
 * exists, as display text.
 */
#include "platform/adapter_library.hpp"

#include <system_error>

#include "base/path_display.hpp"

namespace corvanta::platform {

std::string locate_wintun_library(const std::filesystem::path& working_dir,
                                  const std::optional<std::filesystem::path>& program) {
    const std::filesystem::path name = "wintun.dll";
    auto exists = [](const std::filesystem::path& p) {
        std::error_code ec;
        (void)std::filesystem::status(p, ec);
        return !ec && std::filesystem::exists(p, ec);
    };
    if (exists(working_dir / name)) return base::path_display(name);
    if (program) {
        const auto dir = program->parent_path();
        if (exists(dir / name)) return base::path_display(dir / name);
        // For a program at /p/build/bin/app, dir is /p/build/bin and up2 is /p; the folder
        // between, /p/build, is not searched.
        const auto up2 = dir.parent_path().parent_path();
        if (exists(up2 / name)) return base::path_display(up2 / name);
    }
    return base::path_display(name);
}

}  // namespace corvanta::platform
