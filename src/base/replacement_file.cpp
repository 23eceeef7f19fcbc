/*
 * Carries a replacement from a new file beside the target to the rename that puts it in place,
 * leaving the system calls to the back end. create_beside opens the file, the caller writes, and
 * either commit finishes it, asks before_rename and moves it over the target. Until committed_ is
 * set the object owns the file under its temporary name, and a failed commit, the destructor or an
 * assignment removes it. remove_stale finds leftovers by the name pattern of random_name_beside.
 */
#include "base/replacement_file.hpp"

#include <random>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace corvanta::base {
namespace {

namespace fs = std::filesystem;

// A planted name only costs a retry: the file is created exclusively.
constexpr int kNameTries = 16;

// Must agree with the width in random_name_beside's format, or remove_stale would no longer match
// the names made there.
constexpr std::size_t kRandomDigits = 16;

fs::path random_name_beside(const fs::path& target) {
    // Per thread, so that no lock is needed; only names come from it.
    static thread_local std::mt19937_64 bits{std::random_device{}()};
    fs::path temp = target;
    temp += fmt::format(".{:016x}.tmp", bits());
    return temp;
}

// Whether `name` is random_name_beside's for a target named `target_name`.
bool is_name_beside(const fs::path::string_type& name, const fs::path::string_type& target_name) {
    // Dot, digits and ".tmp": 6 + 1 + 16 + 4 = 27 for a.json. Checking the length first keeps each
    // at() below in range.
    const std::size_t length = target_name.size() + 1 + kRandomDigits + 4;
    if (name.size() != length || name.compare(0, target_name.size(), target_name) != 0) return false;
    auto at = [&](std::size_t i) { return name[target_name.size() + i]; };
    if (at(0) != '.') return false;
    for (std::size_t i = 1; i <= kRandomDigits; ++i) {
        const auto c = at(i);
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return at(kRandomDigits + 1) == '.' && at(kRandomDigits + 2) == 't' && at(kRandomDigits + 3) == 'm' &&
           at(kRandomDigits + 4) == 'p';
}

}  // namespace

Result<ReplacementFile> ReplacementFile::create_beside(const fs::path& target) {
    for (int attempt = 1;; ++attempt) {
        fs::path temp = random_name_beside(target);
        auto handle = create_exclusive(temp);
        if (handle) return ReplacementFile(target, std::move(temp), *handle);
        std::error_code ec;
        // Only a name already in use is worth another try, and symlink_status sees a dangling link
        // too. Other failures, such as a missing folder, are returned at once.
        const bool taken = fs::symlink_status(temp, ec).type() != fs::file_type::not_found && !ec;
        if (!taken || attempt == kNameTries) return std::move(handle).error();
    }
}

std::vector<fs::path> ReplacementFile::remove_stale(const fs::path& target) {
    // A bare file name has an empty parent path; its new files lie in the current folder.
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    const auto target_name = target.filename().native();
    std::vector<fs::path> removed;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& found = it->path();
        if (!is_name_beside(found.filename().native(), target_name) || !is_own_regular_file(found)) continue;
        std::error_code gone;
        if (fs::remove(found, gone)) removed.push_back(found);
    }
    return removed;
}

// The source is left closed and marked committed, so its destructor cannot remove the file that
// now belongs here.
ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      handle_(std::exchange(other.handle_, kClosed)),
      committed_(std::exchange(other.committed_, true)) {}

ReplacementFile& ReplacementFile::operator=(ReplacementFile&& other) noexcept {
    if (this != &other) {
        // Must come before temp_ is overwritten, or the file held so far would stay behind.
        discard();
        target_ = std::move(other.target_);
        temp_ = std::move(other.temp_);
        handle_ = std::exchange(other.handle_, kClosed);
        committed_ = std::exchange(other.committed_, true);
    }
    return *this;
}

ReplacementFile::~ReplacementFile() { discard(); }

void ReplacementFile::discard() {
    close();
    if (committed_) return;
    // Keeps the destructor, which still runs after a failed commit, from removing the same name
    // again.
    committed_ = true;
    std::error_code ignored;
    fs::remove(temp_, ignored);
}

Result<void> ReplacementFile::commit(fs::perms mode, const std::function<Result<void>()>& before_rename) {
    if (auto done = finish(mode); !done) {
        discard();
        return done;
    }
    if (before_rename) {
        if (auto go = before_rename(); !go) {
            discard();
            return go;
        }
    }
    if (auto moved = rename_over(); !moved) {
        discard();
        return moved;
    }
    committed_ = true;
    return {};
}

Result<std::optional<std::string>> ReplacementFile::commit_and_read_displaced(
    fs::perms mode, const std::function<Result<void>()>& before_rename) {
    if (auto done = finish(mode); !done) {
        discard();
        return std::move(done).error();
    }
    if (before_rename) {
        if (auto go = before_rename(); !go) {
            discard();
            return std::move(go).error();
        }
    }
    auto displaced = swap_into_place();
    if (!displaced) {
        discard();
        return displaced;
    }
    committed_ = true;
    return displaced;
}

fs::perms replacement_mode(const fs::path& target) {
    std::error_code ec;
    const auto st = fs::symlink_status(target, ec);
    // A link is not a regular file, so it gets the default 0644 below.
    if (!ec && st.type() == fs::file_type::regular) return st.permissions() & fs::perms::mask;
    return fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
}

Result<void> write_file_replacing(const fs::path& target, std::string_view bytes) {
    return write_file_replacing(target, bytes, replacement_mode(target));
}

Result<void> write_file_replacing(const fs::path& target, std::string_view bytes, fs::perms mode) {
    auto file = ReplacementFile::create_beside(target);
    if (!file) return std::move(file).error();
    // On this early return the destructor of file removes the partly written file; the target is
    // untouched.
    if (auto written = file->write(bytes); !written) return written;
    return file->commit(mode);
}

}  // namespace corvanta::base
