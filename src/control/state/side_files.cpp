#include "control/state/side_files.hpp"

#include "base/logger_of.hpp"
#include "base/path_display.hpp"
#include "platform/file_trust.hpp"

namespace corvanta::control {
namespace {

constexpr auto lg = &base::log::logger_of<"corvanta_core::api_server">;

}  // namespace

std::optional<std::filesystem::path> SideFiles::readable(const std::filesystem::path& name) const {
    auto file = path(name);
    const auto found = platform::foreign_write_beside(file, config);
    if (!found) return file;
    // Nothing there (in a folder where others could make it): nothing to
    // read and nothing to say.
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec))) return std::nullopt;
    lg().warn("附属文件 {} 可能出自其他账户: {}。已忽略其内容并改用内置值，请执行 {}", base::path_display(file),
              found->why, found->remedy);
    return std::nullopt;
}

}  // namespace corvanta::control
