// What a save killed mid-way leaves behind for good: the new file of a
// base::ReplacementFile ("config.yaml.<hex>.tmp"), never renamed over its
// target. The control API removes those of the files it writes in its
// folder when it starts serving, before anything of it writes again.
#pragma once

#include <filesystem>
#include <vector>

namespace corvanta::control {

// Removes the stale temporary files of the API's own files: those of
// `config_file` and of the side files beside it, and of the update download
// in `work_dir` ("" = the working directory). Each removal is logged.
// Returns the files removed.
std::vector<std::filesystem::path> remove_stale_temp_files(const std::filesystem::path& work_dir,
                                                           const std::filesystem::path& config_file);

}  // namespace corvanta::control
