/*
 * Puts a line naming the unwritten file above the save's own error, which stays as the cause.
 */
#include "control/state/unsaved_change.hpp"

#include "base/path_display.hpp"

namespace corvanta::control {

base::Error unsaved_change(base::Error save_error, const std::filesystem::path& file) {
    return std::move(save_error).context("更改已实时生效，但未能写入 " + base::path_display(file.filename()));
}

}  // namespace corvanta::control
