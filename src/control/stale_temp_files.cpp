/*
 * Clears the leftovers of interrupted saves by listing the targets the control API writes and
 * having ReplacementFile remove the stale files of each. A further file saved this way has to join
 * the target list, or its leftovers stay.
 */
#include "control/stale_temp_files.hpp"

#include "base/logger_of.hpp"
#include "base/path_display.hpp"
#include "base/replacement_file.hpp"
#include "control/state/theme.hpp"
#include "control/state/version_record.hpp"
#include "control/update/self_update.hpp"
#include "control/update/update_manifest.hpp"
#include "health/failover_settings.hpp"

namespace corvanta::control {

constexpr auto lg = &base::log::logger_of<"corvanta_core::api_server">;

std::vector<std::filesystem::path> remove_stale_temp_files(const std::filesystem::path& work_dir,
                                                           const std::filesystem::path& config_file) {
    const SideFiles side_files{config_file};
    // An empty work_dir leaves the bare file name, which is relative to the working directory.
    std::vector<std::filesystem::path> targets{config_file, work_dir / kUpdateTempFile};
    for (const char* name : {kThemeFile, kVersionFile, kManifestFile, health::kFailoverSettingsFile})
        targets.push_back(side_files.path(name));
    std::vector<std::filesystem::path> removed;
    for (const auto& target : targets) {
        for (auto& file : base::ReplacementFile::remove_stale(target)) {
            // Logged before the move below, after which file no longer holds a dependable path.
            lg().info("已删除上次未完成保存留下的临时文件: {}", base::path_display(file));
            removed.push_back(std::move(file));
        }
    }
    return removed;
}

}  // namespace corvanta::control
