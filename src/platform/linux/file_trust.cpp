#include "platform/file_trust.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/path_text.hpp"

namespace corvanta::platform {
namespace {

using file_trust::UnixNode;
using file_trust::UnixTrusted;
using file_trust::UnixWriter;

std::optional<UnixNode> node_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    UnixNode node{st.st_uid, st.st_gid, static_cast<std::uint32_t>(st.st_mode & 07777), false};
    // Only whether there is one: its entries count through the mask, which
    // the group bits then show.
    node.acl = ::getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) > 0;
    return node;
}

// getpwuid_r and friends, with a buffer grown until the entry fits.
template <class Entry, class Lookup>
bool look_up(Entry& entry, std::vector<char>& buffer, Lookup lookup) {
    buffer.resize(1024);
    for (;;) {
        Entry* found = nullptr;
        const int rc = lookup(&entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        return rc == 0 && found != nullptr;
    }
}

struct Account {
    uid_t uid;
    gid_t gid;
    std::string name;
};

std::optional<Account> account_by_uid(uid_t uid) {
    passwd entry{};
    std::vector<char> buffer;
    if (!look_up(entry, buffer, [uid](passwd* e, char* b, std::size_t n, passwd** r) { return ::getpwuid_r(uid, e, b, n, r); }))
        return std::nullopt;
    return Account{entry.pw_uid, entry.pw_gid, entry.pw_name};
}

std::optional<uid_t> uid_by_name(const char* name) {
    passwd entry{};
    std::vector<char> buffer;
    if (!look_up(entry, buffer, [name](passwd* e, char* b, std::size_t n, passwd** r) { return ::getpwnam_r(name, e, b, n, r); }))
        return std::nullopt;
    return entry.pw_uid;
}

// Root's group, or a trusted account's private group, listing no member
// but trusted accounts (file_trust.hpp).
bool group_trusted(gid_t gid, const std::vector<std::uint32_t>& uids) {
    group entry{};
    std::vector<char> buffer;
    if (!look_up(entry, buffer, [gid](group* e, char* b, std::size_t n, group** r) { return ::getgrgid_r(gid, e, b, n, r); }))
        return false;
    const std::string name = entry.gr_name;
    for (char** member = entry.gr_mem; member != nullptr && *member != nullptr; ++member) {
        const auto uid = uid_by_name(*member);
        if (!uid || std::find(uids.begin(), uids.end(), *uid) == uids.end()) return false;
    }
    if (gid == 0) return true;
    for (const auto uid : uids) {
        const auto account = account_by_uid(uid);
        if (account && account->gid == gid && account->name == name) return true;
    }
    return false;
}

std::string group_name(gid_t gid) {
    group entry{};
    std::vector<char> buffer;
    if (!look_up(entry, buffer, [gid](group* e, char* b, std::size_t n, group** r) { return ::getgrgid_r(gid, e, b, n, r); }))
        return std::to_string(gid);
    return entry.gr_name;
}

std::string quoted(const std::filesystem::path& path) {
    std::string text = path_to_utf8_lossy(path);
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

std::string what_writes(UnixWriter writer, const UnixNode& node) {
    switch (writer) {
        case UnixWriter::others: return "对所有账户可写 (o+w)";
        case UnixWriter::group:
            return fmt::format("对用户组 {} 可写 (g+w)，而该组并非只含受信任的账户", group_name(node.gid));
        case UnixWriter::acl: return "的访问控制列表 (ACL) 允许其他账户写入";
        case UnixWriter::none: break;
    }
    return {};
}

}  // namespace

std::optional<ForeignWrite> foreign_write(const std::filesystem::path& path) {
    std::error_code ec;
    const std::filesystem::path named = std::filesystem::absolute(path, ec);
    if (ec) return ForeignWrite{path, "无法确定其完整路径: " + ec.message(), "使用完整路径"};
    const std::filesystem::path named_dir = named.parent_path();
    // What is read: the link's target when the name is a link.
    std::filesystem::path real = std::filesystem::weakly_canonical(named, ec);
    if (ec) real = named;
    const std::filesystem::path real_dir = real.parent_path();

    const auto file = node_of(real);
    struct stat entry {};
    const bool named_exists = ::lstat(named.c_str(), &entry) == 0;
    const auto folder = node_of(real_dir);
    const auto link_folder = node_of(named_dir);
    if (!folder || !link_folder)
        return ForeignWrite{real_dir, "无法读取所在文件夹的属性", "确认文件夹存在且可以访问"};

    UnixTrusted trusted;
    trusted.uids = {0, static_cast<std::uint32_t>(::geteuid()), folder->uid, link_folder->uid};
    if (file) trusted.uids.push_back(file->uid);
    auto trust_group = [&](std::uint32_t gid) {
        if (group_trusted(gid, trusted.uids)) trusted.gids.push_back(gid);
    };
    if (file) trust_group(file->gid);
    trust_group(folder->gid);
    trust_group(link_folder->gid);

    if (file) {
        if (const auto writer = file_trust::unix_file_writer(*file, trusted); writer != UnixWriter::none) {
            return ForeignWrite{real, "文件" + what_writes(writer, *file),
                                "chmod go-w " + quoted(real)};
        }
    }
    const auto folder_finding = [&](const std::filesystem::path& dir, const UnixNode& node,
                                    std::optional<std::uint32_t> entry_owner) -> std::optional<ForeignWrite> {
        const auto writer = file_trust::unix_folder_writer(node, entry_owner, trusted);
        if (writer == UnixWriter::none) return std::nullopt;
        std::string why = fmt::format("所在文件夹 {} {}", path_to_utf8_lossy(dir), what_writes(writer, node));
        if (!entry_owner) why += "，而文件尚不存在，任何可写入该文件夹的账户都能创建它";
        return ForeignWrite{dir, std::move(why), "chmod go-w " + quoted(dir) + "，或把配置文件放到只有您可写入的文件夹中"};
    };
    std::optional<std::uint32_t> file_owner;
    if (file) file_owner = file->uid;
    if (auto found = folder_finding(real_dir, *folder, file_owner)) return found;
    if (named_dir != real_dir) {
        std::optional<std::uint32_t> link_owner;
        if (named_exists) link_owner = entry.st_uid;
        if (auto found = folder_finding(named_dir, *link_folder, link_owner)) return found;
    }
    return std::nullopt;
}

}  // namespace corvanta::platform
