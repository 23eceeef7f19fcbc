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

// Whether an account outside `uids` has `gid` as its primary group: a member
// that the group's own entry does not list. Goes through the account
// database, whose one cursor is not shared with anything at start-up; an
// account list that cannot be read to its end counts as having one.
bool untrusted_primary_member(gid_t gid, const std::vector<std::uint32_t>& uids) {
    passwd entry{};
    std::vector<char> buffer(1024);
    bool found = false;
    ::setpwent();
    for (;;) {
        passwd* next = nullptr;
        const int rc = ::getpwent_r(&entry, buffer.data(), buffer.size(), &next);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || next == nullptr) {
            found = rc != 0 && rc != ENOENT;
            break;
        }
        if (entry.pw_gid == gid && std::find(uids.begin(), uids.end(), entry.pw_uid) == uids.end()) {
            found = true;
            break;
        }
    }
    ::endpwent();
    return found;
}

// Root's group, or a trusted account's private group, with no member but
// trusted accounts (file_trust.hpp): neither listed in the group nor having
// it as primary group.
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
    bool closed = gid == 0;
    for (const auto uid : uids) {
        const auto account = account_by_uid(uid);
        if (account && account->gid == gid && account->name == name) closed = true;
    }
    return closed && !untrusted_primary_member(gid, uids);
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

// A folder on the way down to what is read, and the owner of its entry on
// that way (the file, a link or the next folder; nothing: no such entry yet).
struct Step {
    std::filesystem::path dir;
    UnixNode node;
    std::optional<std::uint32_t> entry_owner;
};

// Appends the folders from `entry`'s own up to the root; false with the
// folder in `unreadable` when one cannot be read.
bool steps_up(const std::filesystem::path& entry, std::vector<Step>& steps, std::filesystem::path& unreadable) {
    for (std::filesystem::path child = entry, dir = entry.parent_path(); dir != child;
         child = dir, dir = dir.parent_path()) {
        const auto node = node_of(dir);
        if (!node) {
            unreadable = dir;
            return false;
        }
        struct stat st {};
        std::optional<std::uint32_t> owner;
        if (::lstat(child.c_str(), &st) == 0) owner = st.st_uid;
        steps.push_back(Step{dir, *node, owner});
    }
    return true;
}

// What the check looks at for one path.
struct Facts {
    // What is read: the link's target when the name is a link.
    std::filesystem::path real;
    // Every folder above what is read, and above the name given (its links
    // too): whoever may rename one of them can put another file in its place.
    std::vector<Step> steps;
    // Nothing: no such file yet.
    std::optional<UnixNode> file;
};

// The facts of `path`, or the finding that it cannot be judged.
std::optional<ForeignWrite> gather(const std::filesystem::path& path, Facts& facts) {
    std::error_code ec;
    const std::filesystem::path named = std::filesystem::absolute(path, ec);
    if (ec) return ForeignWrite{path, "无法确定其完整路径: " + ec.message(), "使用完整路径"};
    facts.real = std::filesystem::weakly_canonical(named, ec);
    if (ec) facts.real = named;
    std::filesystem::path unreadable;
    if (!steps_up(facts.real, facts.steps, unreadable) ||
        (named != facts.real && !steps_up(named, facts.steps, unreadable)))
        return ForeignWrite{unreadable, "无法读取所在文件夹的属性", "确认文件夹存在且可以访问"};
    facts.file = node_of(facts.real);
    return std::nullopt;
}

// Root, this process's account, the owners of the file and of the folders
// above it.
std::vector<std::uint32_t> trusted_owners(const Facts& facts) {
    std::vector<std::uint32_t> uids{0, static_cast<std::uint32_t>(::geteuid())};
    if (facts.file) uids.push_back(facts.file->uid);
    for (const auto& step : facts.steps) uids.push_back(step.node.uid);
    return uids;
}

// `uids`, and the groups of `facts` whose members are all among them.
UnixTrusted trusted_with_groups(std::vector<std::uint32_t> uids, const Facts& facts) {
    UnixTrusted trusted;
    trusted.uids = std::move(uids);
    std::vector<std::uint32_t> gids;
    if (facts.file) gids.push_back(facts.file->gid);
    for (const auto& step : facts.steps) gids.push_back(step.node.gid);
    std::sort(gids.begin(), gids.end());
    gids.erase(std::unique(gids.begin(), gids.end()), gids.end());
    for (const auto gid : gids)
        if (group_trusted(gid, trusted.uids)) trusted.gids.push_back(gid);
    return trusted;
}

// Whether anyone but `trusted` may write the file or a folder above it.
std::optional<ForeignWrite> judge(const Facts& facts, const UnixTrusted& trusted) {
    if (facts.file) {
        if (const auto writer = file_trust::unix_file_writer(*facts.file, trusted); writer != UnixWriter::none) {
            return ForeignWrite{facts.real, "文件" + what_writes(writer, *facts.file),
                                "chmod go-w " + quoted(facts.real)};
        }
    }
    for (const auto& step : facts.steps) {
        const auto writer = file_trust::unix_folder_writer(step.node, step.entry_owner, trusted);
        if (writer == UnixWriter::none) continue;
        std::string why = fmt::format("所在文件夹 {} {}", path_to_utf8_lossy(step.dir), what_writes(writer, step.node));
        if (!step.entry_owner) why += "，而文件尚不存在，任何可写入该文件夹的账户都能创建它";
        return ForeignWrite{step.dir, std::move(why),
                            "chmod go-w " + quoted(step.dir) + "，或把配置文件放到只有您可写入的文件夹中"};
    }
    return std::nullopt;
}

std::string account_name(std::uint32_t uid) {
    const auto account = account_by_uid(uid);
    return account ? account->name : std::to_string(uid);
}

}  // namespace

std::optional<ForeignWrite> foreign_write(const std::filesystem::path& path) {
    Facts facts;
    if (auto unjudged = gather(path, facts)) return unjudged;
    return judge(facts, trusted_with_groups(trusted_owners(facts), facts));
}

std::optional<ForeignWrite> foreign_write_beside(const std::filesystem::path& path,
                                                 const std::filesystem::path& anchor) {
    Facts anchor_facts;
    if (auto unjudged = gather(anchor, anchor_facts)) return unjudged;
    Facts facts;
    if (auto unjudged = gather(path, facts)) return unjudged;
    const UnixTrusted trusted = trusted_with_groups(trusted_owners(anchor_facts), facts);
    const std::string own = account_name(static_cast<std::uint32_t>(::geteuid()));
    if (facts.file && !trusted.uid(facts.file->uid)) {
        return ForeignWrite{facts.real, fmt::format("文件属于不受信任的账户 {}", account_name(facts.file->uid)),
                            fmt::format("删除它 (rm {})，或确认其内容后交给受信任的账户 (chown {} {})",
                                        quoted(facts.real), own, quoted(facts.real))};
    }
    for (const auto& step : facts.steps) {
        if (trusted.uid(step.node.uid)) continue;
        return ForeignWrite{step.dir,
                            fmt::format("所在文件夹 {} 属于不受信任的账户 {}", path_to_utf8_lossy(step.dir),
                                        account_name(step.node.uid)),
                            "把文件放到配置文件所在的文件夹中"};
    }
    return judge(facts, trusted);
}

}  // namespace corvanta::platform
