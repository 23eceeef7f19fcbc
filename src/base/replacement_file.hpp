// The one way the service writes a file of its own (configuration, side
// files, the update download): a new file of a random name is made beside
// the target, written, flushed to disk and renamed over the target. The new
// file is created exclusively and never through a link, and its mode is set
// on the open file, so a link or file planted in the folder (which may belong
// to another user) is never written through nor has its mode changed; a
// reader or a crash sees the old file or the new one, never a torn one. One
// back end per system (linux/, windows/).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace corvanta::base {

class ReplacementFile {
public:
    // Creates the new file beside `target`, named "<target's name>.<random>.tmp"
    // (16 lower-case hexadecimal digits), readable and writable by its owner
    // only until commit.
    static Result<ReplacementFile> create_beside(const std::filesystem::path& target);

    // Removes the new files that writers of `target` left behind when their
    // process ended before commit (killed mid-save): in target's folder,
    // the regular files of ours (on Linux: owned by our effective user)
    // whose name is exactly create_beside's for `target`. Nothing else is
    // touched: no other name, no link, folder or file of another user.
    // Call it only while no writer of `target` runs. Returns those removed.
    static std::vector<std::filesystem::path> remove_stale(const std::filesystem::path& target);

    ReplacementFile(ReplacementFile&& other) noexcept;
    ReplacementFile& operator=(ReplacementFile&& other) noexcept;
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;
    // Removes the new file unless it was committed.
    ~ReplacementFile();

    const std::filesystem::path& temp_path() const { return temp_; }
    const std::filesystem::path& target() const { return target_; }

    Result<void> write(std::string_view bytes);

    // Gives the new file `mode` (and, on Linux where we may, the owner and
    // group of the regular file it replaces), flushes it to disk and renames
    // it over the target. `before_rename`, when given, runs just before the rename and
    // may stop it with an error (the new file is then removed).
    Result<void> commit(std::filesystem::perms mode, const std::function<Result<void>()>& before_rename = {});

    // The same, but the file that the rename displaced stays readable: its
    // bytes are returned (nothing when there was none), so that a caller can
    // tell whether someone wrote the target between its last look and the
    // rename. Where the system swaps the two files in one step (Linux), a
    // write into the old file up to that moment is in the bytes.
    Result<std::optional<std::string>> commit_and_read_displaced(
        std::filesystem::perms mode, const std::function<Result<void>()>& before_rename = {});

private:
    ReplacementFile(std::filesystem::path target, std::filesystem::path temp, std::intptr_t handle)
        : target_(std::move(target)), temp_(std::move(temp)), handle_(handle) {}
    // The back end's parts.
    static Result<std::intptr_t> create_exclusive(const std::filesystem::path& path);
    static bool is_own_regular_file(const std::filesystem::path& path);
    Result<void> finish(std::filesystem::perms mode);
    Result<void> rename_over();
    Result<std::optional<std::string>> swap_into_place();
    void close();
    void discard();

    static constexpr std::intptr_t kClosed = -1;
    std::filesystem::path target_;
    std::filesystem::path temp_;
    std::intptr_t handle_ = kClosed;
    bool committed_ = false;
};

// The mode a replacement of `target` gets: the existing file's permission
// bits (the file itself, never a link's target), else owner read-write and
// read for everyone.
std::filesystem::perms replacement_mode(const std::filesystem::path& target);

// Writes `bytes` to a ReplacementFile and commits it with replacement_mode.
Result<void> write_file_replacing(const std::filesystem::path& target, std::string_view bytes);
// The same with `mode`, whatever the file it replaces had.
Result<void> write_file_replacing(const std::filesystem::path& target, std::string_view bytes,
                                  std::filesystem::perms mode);

}  // namespace corvanta::base
