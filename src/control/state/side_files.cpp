/*
 * Guards the reading and writing of the files kept beside the configuration. readable and make_way
 * ask the same platform check about a file: the first then withholds its path, the second deletes
 * it. replace runs make_way before it writes.
 */
#include "control/state/side_files.hpp"

#include "base/logger_of.hpp"
#include "base/path_display.hpp"
#include "base/text_file.hpp"
#include "platform/file_trust.hpp"

namespace corvanta::control {
namespace {

constexpr auto lg = &base::log::logger_of<"corvanta_core::api_server">;

bool is_there(const std::filesystem::path& file) {
    std::error_code ec;
    // Looks at the link itself, so a link whose target is missing still counts as there.
    return std::filesystem::exists(std::filesystem::symlink_status(file, ec));
}

}  // namespace

std::optional<std::filesystem::path> SideFiles::readable(const std::filesystem::path& name) const {
    auto file = path(name);
    const auto found = platform::foreign_write_beside(file, config);
    // A missing file with no finding still yields its path, so the caller must cope with a file
    // that does not exist.
    if (!found) return file;
    // Nothing there (in a folder where others could make it): nothing to
    // read and nothing to say.
    if (!is_there(file)) return std::nullopt;
    lg().warn("附属文件 {} 可能出自其他账户: {}。已忽略其内容并改用内置值，请执行 {}", base::path_display(file),
              found->why, found->remedy);
    return std::nullopt;
}

void SideFiles::make_way(const std::filesystem::path& name) const {
    const auto file = path(name);
    if (!is_there(file)) return;
    const auto found = platform::foreign_write_beside(file, config);
    if (!found) return;
    // A link goes, not what it names.
    std::error_code ec;
    // False when nothing was removed, so the warning speaks only of a file that is gone.
    if (std::filesystem::remove(file, ec)) {
        lg().warn("已删除可能出自其他账户的附属文件 {} ({})，由服务重新写入", base::path_display(file), found->why);
    }
}

base::Result<void> SideFiles::replace(const std::filesystem::path& name, std::string_view text) const {
    make_way(name);
    return base::replace_file_atomically(path(name), text);
}

}  // namespace corvanta::control
