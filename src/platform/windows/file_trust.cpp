#include "platform/file_trust.hpp"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <fmt/format.h>

#include "platform/accounts.hpp"
#include "platform/path_text.hpp"
#include "platform/windows/win32_error.hpp"

namespace corvanta::platform {
namespace {

using file_trust::Ace;
using file_trust::WindowsNode;

std::string sid_text(PSID sid) {
    if (sid == nullptr || !::IsValidSid(sid)) return {};
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text)) return {};
    std::string out = narrow(text);
    ::LocalFree(text);
    return out;
}

// The owner and the DACL's ACEs; nothing when the system does not say
// (no such file, no right to read its security).
std::optional<WindowsNode> node_of(const std::filesystem::path& path) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const std::wstring name = path.wstring();
    const DWORD status =
        ::GetNamedSecurityInfoW(name.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                &owner, nullptr, &dacl, nullptr, &descriptor);
    if (status != ERROR_SUCCESS) return std::nullopt;
    WindowsNode node;
    node.owner = sid_text(owner);
    if (dacl != nullptr) {
        node.dacl.emplace();
        for (DWORD i = 0; i < dacl->AceCount; ++i) {
            void* raw = nullptr;
            if (!::GetAce(dacl, i, &raw)) continue;
            const auto* header = static_cast<const ACE_HEADER*>(raw);
            Ace ace;
            ace.inherit_only = (header->AceFlags & INHERIT_ONLY_ACE) != 0;
            if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
                const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
                ace.mask = allowed->Mask;
                ace.sid = sid_text(const_cast<DWORD*>(&allowed->SidStart));
            } else if (header->AceType == ACCESS_DENIED_ACE_TYPE) {
                const auto* denied = static_cast<const ACCESS_DENIED_ACE*>(raw);
                ace.allow = false;
                ace.mask = denied->Mask;
                ace.sid = sid_text(const_cast<DWORD*>(&denied->SidStart));
            } else {
                // Object and callback ACEs do not occur on files; counted as
                // granting everything, so the check errs on the safe side.
                ace.mask = file_trust::kGenericAll;
                ace.sid = file_trust::kEveryoneSid;
            }
            node.dacl->push_back(std::move(ace));
        }
    }
    ::LocalFree(descriptor);
    return node;
}

// "NT AUTHORITY\Authenticated Users (S-1-5-11)", or the SID alone.
std::string account_name(const std::string& sid_string) {
    PSID sid = nullptr;
    if (!::ConvertStringSidToSidW(widen(sid_string).c_str(), &sid)) return sid_string;
    wchar_t name[256];
    wchar_t domain[256];
    DWORD name_size = 256;
    DWORD domain_size = 256;
    SID_NAME_USE use;
    std::string out = sid_string;
    if (::LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use)) {
        std::wstring full = domain_size > 0 ? std::wstring(domain) + L"\\" + name : std::wstring(name);
        out = narrow(full) + " (" + sid_string + ")";
    }
    ::LocalFree(sid);
    return out;
}

std::string remedy(const std::filesystem::path& where, const std::string& sid) {
    const std::string path = path_to_utf8_lossy(where);
    return fmt::format("在其“属性 > 安全”中移除该账户的写入权限，例如: icacls \"{}\" /inheritance:d，再 icacls \"{}\" /remove:g *{}",
                       path, path, sid);
}

}  // namespace

std::optional<ForeignWrite> foreign_write(const std::filesystem::path& path) {
    std::error_code ec;
    const std::filesystem::path file_path = std::filesystem::absolute(path, ec);
    if (ec) return ForeignWrite{path, "无法确定其完整路径: " + ec.message(), "使用完整路径"};
    const std::filesystem::path dir = file_path.parent_path();
    const auto folder = node_of(dir);
    if (!folder) return ForeignWrite{dir, "无法读取所在文件夹的安全属性", "确认文件夹存在且可以访问"};
    const bool exists = std::filesystem::exists(file_path, ec);
    const auto file = exists ? node_of(file_path) : std::nullopt;
    if (exists && !file) return ForeignWrite{file_path, "无法读取文件的安全属性", "确认文件可以访问"};

    std::vector<std::string> accounts{folder->owner};
    if (file) accounts.push_back(file->owner);
    if (auto own = system_accounts().own()) accounts.push_back(own->id);
    const auto trusted = file_trust::windows_trusted(accounts);

    if (file) {
        if (auto sid = file_trust::windows_file_writer(*file, trusted))
            return ForeignWrite{file_path, "文件允许账户 " + account_name(*sid) + " 写入", remedy(file_path, *sid)};
    }
    if (auto sid = file_trust::windows_folder_writer(*folder, file, trusted)) {
        return ForeignWrite{dir,
                            fmt::format("所在文件夹 {} 允许账户 {} {}", path_to_utf8_lossy(dir), account_name(*sid),
                                        file ? "替换其中的文件" : "在其中创建文件，而文件尚不存在"),
                            remedy(dir, *sid)};
    }
    return std::nullopt;
}

}  // namespace corvanta::platform
