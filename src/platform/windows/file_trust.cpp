/*
 * Decides whether an account outside an accepted list may write a file or replace it through its
 * folder. The answer is a ForeignWrite with the path, the finding and a remedy, or nothing when no
 * such account is found. gather reads owners and DACLs into Facts, trusted_owners builds the list,
 * and judge applies it. foreign_write takes the list from the file's own facts, while
 * foreign_write_beside takes it from an anchor file and checks ownership as well.
 */
#include "platform/file_trust.hpp"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>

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
    // owner and dacl will point into the descriptor's memory. They are never freed on their own,
    // and the descriptor must stay until both have been copied into the node.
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
    // A missing DACL grants everyone full access, while a DACL with no entries grants nothing. The
    // optional keeps the two apart: unset for the first, an empty list for the second.
    if (dacl != nullptr) {
        node.dacl.emplace();
        for (DWORD i = 0; i < dacl->AceCount; ++i) {
            void* raw = nullptr;
            if (!::GetAce(dacl, i, &raw)) continue;
            const auto* header = static_cast<const ACE_HEADER*>(raw);
            Ace ace;
            // An inherit-only entry affects children and not this object, so the flag is recorded
            // for the evaluation to tell them apart.
            ace.inherit_only = (header->AceFlags & INHERIT_ONLY_ACE) != 0;
            if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
                const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
                ace.mask = allowed->Mask;
                // The SID is stored inside the entry and SidStart is its first part, so its
                // address serves as the SID pointer.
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
            // Entries keep the order of the DACL, which matters because Windows evaluates allow
            // and deny entries in sequence.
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
        // Some accounts, such as Everyone, have no domain; the test avoids a leading backslash for
        // them.
        std::wstring full = domain_size > 0 ? std::wstring(domain) + L"\\" + name : std::wstring(name);
        out = narrow(full) + " (" + sid_string + ")";
    }
    ::LocalFree(sid);
    return out;
}

// The first command turns inherited entries into explicit ones, because /remove:g cannot take away
// an inherited entry. The asterisk tells icacls that a SID follows, not a name.
std::string remedy(const std::filesystem::path& where, const std::string& sid) {
    const std::string path = path_to_utf8_lossy(where);
    return fmt::format("在其“属性 > 安全”中移除该账户的写入权限，例如: icacls \"{}\" /inheritance:d，再 icacls \"{}\" /remove:g *{}",
                       path, path, sid);
}

// What the check looks at for one path.
struct Facts {
    std::filesystem::path file_path;
    std::filesystem::path dir;
    WindowsNode folder;
    // Nothing: no such file yet.
    std::optional<WindowsNode> file;
};

// The facts of `path`, or the finding that it cannot be judged.
std::optional<ForeignWrite> gather(const std::filesystem::path& path, Facts& facts) {
    std::error_code ec;
    facts.file_path = std::filesystem::absolute(path, ec);
    if (ec) return ForeignWrite{path, "无法确定其完整路径: " + ec.message(), "使用完整路径"};
    facts.dir = facts.file_path.parent_path();
    auto folder = node_of(facts.dir);
    if (!folder) return ForeignWrite{facts.dir, "无法读取所在文件夹的安全属性", "确认文件夹存在且可以访问"};
    facts.folder = std::move(*folder);
    const bool exists = std::filesystem::exists(facts.file_path, ec);
    facts.file = exists ? node_of(facts.file_path) : std::nullopt;
    // A file that exists but whose security cannot be read is a finding. Only a file that is not
    // there leaves facts.file empty.
    if (exists && !facts.file) return ForeignWrite{facts.file_path, "无法读取文件的安全属性", "确认文件可以访问"};
    return std::nullopt;
}

// The administrators, this process's user and the owners of the file and
// its folder.
std::vector<std::string> trusted_owners(const Facts& facts) {
    std::vector<std::string> accounts{facts.folder.owner};
    if (facts.file) accounts.push_back(facts.file->owner);
    // If the process's own account cannot be determined, the list is built without it.
    if (auto own = system_accounts().own()) accounts.push_back(own->id);
    return file_trust::windows_trusted(accounts);
}

// Whether anyone but `trusted` may write the file or replace it.
std::optional<ForeignWrite> judge(const Facts& facts, const std::vector<std::string>& trusted) {
    // The file's own DACL is tested first, so when both would fail, the report names the file. The
    // folder is tested even if the file passes, since rights there can be enough to swap the file.
    if (facts.file) {
        if (auto sid = file_trust::windows_file_writer(*facts.file, trusted))
            return ForeignWrite{facts.file_path, "文件允许账户 " + account_name(*sid) + " 写入",
                                remedy(facts.file_path, *sid)};
    }
    if (auto sid = file_trust::windows_folder_writer(facts.folder, facts.file, trusted)) {
        return ForeignWrite{facts.dir,
                            fmt::format("所在文件夹 {} 允许账户 {} {}", path_to_utf8_lossy(facts.dir),
                                        account_name(*sid),
                                        facts.file ? "替换其中的文件" : "在其中创建文件，而文件尚不存在"),
                            remedy(facts.dir, *sid)};
    }
    return std::nullopt;
}

bool contains(const std::vector<std::string>& sids, const std::string& sid) {
    return std::find(sids.begin(), sids.end(), sid) != sids.end();
}

}  // namespace

std::optional<ForeignWrite> foreign_write(const std::filesystem::path& path) {
    Facts facts;
    // gather returns a value only when it could not judge the path, so a set optional ends the
    // check with that finding.
    if (auto unjudged = gather(path, facts)) return unjudged;
    return judge(facts, trusted_owners(facts));
}

// The list must come from the anchor. Built from the path's own facts, it would contain the owner
// of that very file, and the ownership tests below could never fail.
std::optional<ForeignWrite> foreign_write_beside(const std::filesystem::path& path,
                                                 const std::filesystem::path& anchor) {
    Facts anchor_facts;
    if (auto unjudged = gather(anchor, anchor_facts)) return unjudged;
    Facts facts;
    if (auto unjudged = gather(path, facts)) return unjudged;
    const auto trusted = trusted_owners(anchor_facts);
    // An owner can rewrite the DACL at will, so ownership is tested before the entries. A file
    // that does not exist yet skips this test, but its folder's owner is still checked.
    if (facts.file && !contains(trusted, facts.file->owner)) {
        const std::string file = path_to_utf8_lossy(facts.file_path);
        return ForeignWrite{facts.file_path, "文件属于不受信任的账户 " + account_name(facts.file->owner),
                            fmt::format("删除它 (del \"{}\")，或确认其内容后交给受信任的账户 (icacls \"{}\" /setowner *S-1-5-32-544)",
                                        file, file)};
    }
    if (!contains(trusted, facts.folder.owner)) {
        return ForeignWrite{facts.dir,
                            fmt::format("所在文件夹 {} 属于不受信任的账户 {}", path_to_utf8_lossy(facts.dir),
                                        account_name(facts.folder.owner)),
                            "把文件放到配置文件所在的文件夹中"};
    }
    return judge(facts, trusted);
}

}  // namespace corvanta::platform
