#include "platform/append_file.hpp"

#include <windows.h>

#include "base/windows/owner_only_access.hpp"
#include "platform/windows/win32_error.hpp"

namespace corvanta::platform {

base::Result<AppendFile> AppendFile::open(const std::filesystem::path& path) {
    // A file made here lets in only our user; one that exists keeps its own
    // access list.
    base::OwnerOnlyAccess owner_only;
    if (!owner_only.valid()) return base::Error("无法读取本进程的用户，日志文件无法仅限其所有者访问");
    // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end.
    HANDLE h = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             owner_only.attributes(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_win32_error();
    return AppendFile(reinterpret_cast<std::intptr_t>(h));
}

void AppendFile::close() {
    if (handle_ != kClosed) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = kClosed;
}

base::VoidResult AppendFile::append(std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD written = 0;
        const DWORD chunk = bytes.size() > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(bytes.size());
        if (!::WriteFile(reinterpret_cast<HANDLE>(handle_), bytes.data(), chunk, &written, nullptr))
            return last_win32_error();
        bytes.remove_prefix(written);
    }
    return base::ok();
}

}  // namespace corvanta::platform
