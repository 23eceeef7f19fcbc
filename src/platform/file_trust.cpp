#include "platform/file_trust.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace corvanta::platform::file_trust {
namespace {

constexpr std::uint32_t kOthersWrite = 0002;
constexpr std::uint32_t kGroupWrite = 0020;
constexpr std::uint32_t kSticky = 01000;

// Write to the data, or to the rights or the owner (which grant it).
constexpr std::uint32_t kFileWriteRights =
    kFileWriteData | kFileAppendData | kDelete | kWriteDac | kWriteOwner | kGenericAll | kGenericWrite;
// Take an entry away from the folder, or the folder's rights.
constexpr std::uint32_t kFolderTakeRights = kFileDeleteChild | kWriteDac | kWriteOwner | kGenericAll;
// Put an entry into the folder.
constexpr std::uint32_t kFolderAddRights = kFileWriteData | kGenericWrite;
constexpr std::uint32_t kFileDeleteRights = kDelete | kGenericAll;

// SYSTEM, Administrators, TrustedInstaller, and OWNER RIGHTS (the object's
// owner, trusted as such).
constexpr std::array<std::string_view, 4> kWellKnownTrusted = {
    "S-1-5-18", "S-1-5-32-544", "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", "S-1-3-4"};

bool contains(std::span<const std::string> sids, std::string_view sid) {
    return std::find(sids.begin(), sids.end(), sid) != sids.end();
}

// The first untrusted SID whose effective allow ACE holds any of `rights`.
std::optional<std::string> untrusted_with(const WindowsNode& node, std::uint32_t rights,
                                          std::span<const std::string> trusted) {
    if (!node.dacl) return std::string(kEveryoneSid);
    for (const auto& ace : *node.dacl) {
        if (!ace.allow || ace.inherit_only || (ace.mask & rights) == 0) continue;
        if (!contains(trusted, ace.sid)) return ace.sid;
    }
    return std::nullopt;
}

}  // namespace

bool UnixTrusted::uid(std::uint32_t u) const { return std::find(uids.begin(), uids.end(), u) != uids.end(); }
bool UnixTrusted::gid(std::uint32_t g) const { return std::find(gids.begin(), gids.end(), g) != gids.end(); }

UnixWriter unix_file_writer(const UnixNode& file, const UnixTrusted& trusted) {
    if (file.mode & kOthersWrite) return UnixWriter::others;
    if (!(file.mode & kGroupWrite)) return UnixWriter::none;
    if (file.acl) return UnixWriter::acl;
    return trusted.gid(file.gid) ? UnixWriter::none : UnixWriter::group;
}

UnixWriter unix_folder_writer(const UnixNode& folder, std::optional<std::uint32_t> entry_owner,
                              const UnixTrusted& trusted) {
    const UnixWriter writer = unix_file_writer(folder, trusted);
    if (writer == UnixWriter::none) return writer;
    // Others may add entries, but not take away or rename one they do not
    // own.
    const bool sticky = (folder.mode & kSticky) != 0;
    if (sticky && entry_owner && trusted.uid(*entry_owner)) return UnixWriter::none;
    return writer;
}

std::vector<std::string> windows_trusted(std::span<const std::string> accounts) {
    std::vector<std::string> out(kWellKnownTrusted.begin(), kWellKnownTrusted.end());
    for (const auto& a : accounts)
        if (!a.empty() && !contains(out, a)) out.push_back(a);
    return out;
}

std::optional<std::string> windows_file_writer(const WindowsNode& file, std::span<const std::string> trusted) {
    return untrusted_with(file, kFileWriteRights, trusted);
}

std::optional<std::string> windows_folder_writer(const WindowsNode& folder, const std::optional<WindowsNode>& file,
                                                 std::span<const std::string> trusted) {
    if (auto taker = untrusted_with(folder, kFolderTakeRights, trusted)) return taker;
    auto adder = untrusted_with(folder, kFolderAddRights, trusted);
    if (!adder) return std::nullopt;
    // A new file of that name needs the old one gone first. The account that
    // may delete it is not matched with the one that may add: one user can be
    // a member of both groups.
    if (!file || untrusted_with(*file, kFileDeleteRights, trusted)) return adder;
    return std::nullopt;
}

}  // namespace corvanta::platform::file_trust
