// Whether accounts other than the trusted ones could change what a program
// reads from a file: write it, replace it through its folder, or create it
// while it does not exist. The service trusts the owner of its configuration
// file with the routing (control/routes/route_access.hpp), so a file that
// another account can change makes that account its owner in all but name.
//
// Trusted: the file's owner, the owner of its folder (who can always replace
// the file) and on Linux of each folder above (who can replace the folder on
// the way to it), this process's account and the system's administrators
// (Linux root; Windows SYSTEM, Administrators, TrustedInstaller). The decisions are
// portable functions over what the system reports (below, unit-tested on
// every host); `foreign_write` gathers the facts and words the finding.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvanta::platform {

// Where others could change the file, and how.
struct ForeignWrite {
    // The file itself, or the folder that holds it (or a link to it).
    std::filesystem::path where;
    // What lets them, in the system's terms.
    std::string why;
    // What to do about it, with a command where there is one.
    std::string remedy;
};

// Nothing when only trusted accounts can change what is read from `path`
// (a link is followed, and the folder that holds the link counts too; on
// Linux so do the folders above, up to the root, as one of them renamed and
// replaced brings another file in); else the first place where others can.
// Blocking.
std::optional<ForeignWrite> foreign_write(const std::filesystem::path& path);

// As foreign_write, for a file read beside `anchor` (the configuration
// file): the trusted accounts are those that `anchor`'s check trusts. The
// owner of `path`, or of a folder on the way to it, is not trusted for
// being its owner: a file that another account made there (say in a sticky
// folder) is that account's word, and is found. Blocking.
std::optional<ForeignWrite> foreign_write_beside(const std::filesystem::path& path,
                                                 const std::filesystem::path& anchor);

namespace file_trust {

// ---- Unix mode bits ----------------------------------------------------------
//
// A group's write bit counts as trusted only for a group whose members are
// all trusted: root's group (gid 0) or a trusted account's own private group
// (named after the account and its primary group), in either case listing
// no other member. Any other group may have members the file's owner never
// meant to trust. An extended access ACL with write in its mask (the group
// bits then are the mask) may grant write to named users and groups: it
// counts as others' write. The sticky bit of a folder keeps others from
// removing or renaming an entry they do not own: an existing entry of a
// trusted owner is safe in a folder that others may write, a missing file
// is not (anyone who may write the folder could create it).

struct UnixNode {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::uint32_t mode = 0;  // permission bits with the sticky bit (07777)
    bool acl = false;        // an extended access ACL
};

struct UnixTrusted {
    std::vector<std::uint32_t> uids;
    std::vector<std::uint32_t> gids;
    bool uid(std::uint32_t u) const;
    bool gid(std::uint32_t g) const;
};

enum class UnixWriter {
    none,
    others,  // o+w
    group,   // g+w for a group with untrusted members
    acl,     // write granted through an extended ACL
};

// Who besides the trusted may write the file.
UnixWriter unix_file_writer(const UnixNode& file, const UnixTrusted& trusted);

// Who besides the trusted may replace the folder's entry: `entry_owner` is
// the owner of the entry (the file, or the link to it), nothing when there
// is no such entry yet.
UnixWriter unix_folder_writer(const UnixNode& folder, std::optional<std::uint32_t> entry_owner,
                              const UnixTrusted& trusted);

// ---- Windows access control lists --------------------------------------------

// Access rights as the ACEs carry them.
inline constexpr std::uint32_t kFileWriteData = 0x0002;    // folder: FILE_ADD_FILE
inline constexpr std::uint32_t kFileAppendData = 0x0004;   // folder: FILE_ADD_SUBDIRECTORY
inline constexpr std::uint32_t kFileDeleteChild = 0x0040;  // folder only
inline constexpr std::uint32_t kDelete = 0x00010000;
inline constexpr std::uint32_t kWriteDac = 0x00040000;
inline constexpr std::uint32_t kWriteOwner = 0x00080000;
inline constexpr std::uint32_t kGenericAll = 0x10000000;
inline constexpr std::uint32_t kGenericWrite = 0x40000000;

struct Ace {
    std::string sid;          // "S-1-5-11"
    std::uint32_t mask = 0;
    bool allow = true;        // an access-denied ACE is not counted (so the check errs on the safe side)
    bool inherit_only = false;  // applies only to objects created below: not to this one
};

struct WindowsNode {
    std::string owner;
    // Nothing: a null DACL, which grants everyone every right.
    std::optional<std::vector<Ace>> dacl;
};

// The trusted security identifiers: the well-known administrators' ones
// and `accounts` (owners, this process's user).
std::vector<std::string> windows_trusted(std::span<const std::string> accounts);

// The first untrusted SID that may write the file ("Everyone" for a null
// DACL), or nothing.
std::optional<std::string> windows_file_writer(const WindowsNode& file, std::span<const std::string> trusted);

// The first untrusted SID that may replace the folder's entry (or create it
// when `file` is nothing: there is no such file), or nothing. Adding a file
// replaces an existing one only together with the right to delete it.
std::optional<std::string> windows_folder_writer(const WindowsNode& folder, const std::optional<WindowsNode>& file,
                                                 std::span<const std::string> trusted);

inline constexpr const char* kEveryoneSid = "S-1-1-0";

}  // namespace file_trust
}  // namespace corvanta::platform
