#include "base/replacement_file.hpp"

#include <windows.h>
#include <aclapi.h>

#include "base/text_file.hpp"
#include "base/windows/owner_only_access.hpp"

namespace corvanta::base {
namespace {

namespace fs = std::filesystem;

Error last_error() { return Error::from_system_error(static_cast<int>(::GetLastError())); }

}  // namespace

Result<std::intptr_t> ReplacementFile::create_exclusive(const fs::path& path) {
    // CREATE_NEW fails on anything already there, a link included; the
    // handle is not inherited by programs we start.
    // WRITE_DAC for a file its owner alone may read (finish).
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE | WRITE_DAC, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_error();
    return reinterpret_cast<std::intptr_t>(h);
}

bool ReplacementFile::is_own_regular_file(const fs::path& path) {
    // Never a link (a reparse point): only a plain file of the folder.
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

void ReplacementFile::close() {
    if (handle_ != kClosed) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = kClosed;
}

Result<void> ReplacementFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD written = 0;
        const DWORD chunk = bytes.size() > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(bytes.size());
        if (!::WriteFile(reinterpret_cast<HANDLE>(handle_), bytes.data(), chunk, &written, nullptr))
            return last_error();
        bytes.remove_prefix(written);
    }
    return {};
}

Result<void> ReplacementFile::finish(fs::perms mode) {
    // Windows files have no mode bits; a target without write permission
    // (read-only attribute) is refused before anything is written. A mode
    // that lets neither group nor others read makes the file its owner's
    // only, as on Linux.
    if ((mode & (fs::perms::group_all | fs::perms::others_all)) == fs::perms::none) {
        OwnerOnlyAccess owner_only;
        if (!owner_only.valid()) return Error("无法读取本进程的用户，文件无法仅限其所有者访问");
        const DWORD set = ::SetSecurityInfo(reinterpret_cast<HANDLE>(handle_), SE_FILE_OBJECT,
                                            DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                            nullptr, owner_only.acl(), nullptr);
        if (set != ERROR_SUCCESS) return Error::from_system_error(static_cast<int>(set));
    }
    const bool flushed = ::FlushFileBuffers(reinterpret_cast<HANDLE>(handle_)) != 0;
    auto error = flushed ? Error("") : last_error();
    close();
    if (!flushed) return error;
    return {};
}

Result<void> ReplacementFile::rename_over() {
    if (!::MoveFileExW(temp_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return last_error();
    return {};
}

Result<std::optional<std::string>> ReplacementFile::swap_into_place() {
    // Windows cannot swap two names in one step: the target is read just
    // before the rename.
    std::optional<std::string> before;
    if (auto bytes = read_file_bytes(target_)) before = std::move(*bytes);
    if (auto moved = rename_over(); !moved) return std::move(moved).error();
    return before;
}

}  // namespace corvanta::base
