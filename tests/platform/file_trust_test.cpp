// Who besides the trusted accounts could change a configuration file: the
// decisions over mode bits and over Windows ACEs, as tables.
#include "platform/file_trust.hpp"

#include <gtest/gtest.h>

namespace corvanta::platform::file_trust {
namespace {

// kNobody stays out of the trusted set below and plays the foreign account.
constexpr std::uint32_t kRoot = 0, kAlice = 1000, kNobody = 65534;
// Alice's private group has the same number as her user id; kUsers is the shared group that is not
// trusted.
constexpr std::uint32_t kAliceGroup = 1000, kUsers = 100;

// Users 0 and 1000 and groups 0 and 1000 are trusted. Group write therefore passes for kAliceGroup
// and is reported for kUsers.
UnixTrusted alice_and_root() { return UnixTrusted{{kRoot, kAlice}, {kRoot, kAliceGroup}}; }

// Write bits count only when they reach someone outside the trusted set: 0646 gives others the 2
// bit, while 0664 depends on the group. With an ACL the group bits are its mask, so 0664 is
// reported as acl even for Alice's own group, because named entries may hold write, and 0644 masks
// that write out.
TEST(FileTrust, UnixFileModes) {
    struct Case {
        const char* name;
        UnixNode file;
        UnixWriter want;
    } cases[] = {
        {"0644", {kAlice, kAliceGroup, 0644}, UnixWriter::none},
        {"0600 of root", {kRoot, kRoot, 0600}, UnixWriter::none},
        {"o+w", {kAlice, kAliceGroup, 0646}, UnixWriter::others},
        {"0666", {kRoot, kRoot, 0666}, UnixWriter::others},
        {"g+w, the owner's private group", {kAlice, kAliceGroup, 0664}, UnixWriter::none},
        {"g+w, root's group", {kRoot, kRoot, 0664}, UnixWriter::none},
        {"g+w, a shared group", {kAlice, kUsers, 0664}, UnixWriter::group},
        {"g+w through an ACL's mask", {kAlice, kAliceGroup, 0664, true}, UnixWriter::acl},
        {"an ACL whose mask denies write", {kAlice, kAliceGroup, 0644, true}, UnixWriter::none},
    };
    for (const auto& c : cases) EXPECT_EQ(unix_file_writer(c.file, alice_and_root()), c.want) << c.name;
}

// Write access to a folder allows replacing its entries, so the file's own mode plays no part
// here. The sticky bit limits renaming and deleting to root and the owners of the entry and of the
// folder, which is why the result for 01777 turns on who owns the entry.
TEST(FileTrust, UnixFolders) {
    struct Case {
        const char* name;
        UnixNode folder;
        std::optional<std::uint32_t> entry_owner;  // none: no such file yet
        UnixWriter want;
    } cases[] = {
        {"0755", {kAlice, kAliceGroup, 0755}, kAlice, UnixWriter::none},
        {"0755, no file", {kAlice, kAliceGroup, 0755}, std::nullopt, UnixWriter::none},
        {"0777", {kRoot, kRoot, 0777}, kRoot, UnixWriter::others},
        {"sticky 1777, the file is root's", {kRoot, kRoot, 01777}, kRoot, UnixWriter::none},
        {"sticky 1777, the file is the owner's", {kRoot, kRoot, 01777}, kAlice, UnixWriter::none},
        // Anyone could create it: the sticky bit protects only what exists.
        {"sticky 1777, no file", {kRoot, kRoot, 01777}, std::nullopt, UnixWriter::others},
        // A link that another account planted there is that account's.
        {"sticky 1777, an entry of nobody's", {kRoot, kRoot, 01777}, kNobody, UnixWriter::others},
        {"g+w, a shared group", {kAlice, kUsers, 0775}, kAlice, UnixWriter::group},
        {"sticky g+w, a shared group", {kAlice, kUsers, 01775}, kAlice, UnixWriter::none},
        {"g+w, the owner's private group", {kAlice, kAliceGroup, 0775}, std::nullopt, UnixWriter::none},
    };
    for (const auto& c : cases)
        EXPECT_EQ(unix_folder_writer(c.folder, c.entry_owner, alice_and_root()), c.want) << c.name;
}

// Well-known SIDs: Authenticated Users, Users, SYSTEM, Administrators,
// CREATOR OWNER; and two users.
const std::string kAuthenticated = "S-1-5-11", kUsersSid = "S-1-5-32-545", kSystem = "S-1-5-18",
                  kAdmins = "S-1-5-32-544", kCreatorOwner = "S-1-3-0", kAliceSid = "S-1-5-21-1-2-3-1001",
                  kBobSid = "S-1-5-21-1-2-3-1002";
constexpr std::uint32_t kRead = 0x120089;  // FILE_GENERIC_READ
// Includes all the bits of kRead and adds more, so the two constants tell a harmless grant from a
// reported one.
constexpr std::uint32_t kModify = 0x1301bf;
constexpr std::uint32_t kFull = 0x1f01ff;

// A user's own folder as Windows makes it: SYSTEM, Administrators, the user.
std::vector<Ace> private_acl(const std::string& user) {
    // All three entries are grants of full rights, so a node with this list passes only if SYSTEM,
    // Administrators and the given user are all trusted.
    return {{kSystem, kFull}, {kAdmins, kFull}, {user, kFull}};
}

TEST(FileTrust, WindowsFiles) {
    // Only Alice is named, yet private_acl must pass, so windows_trusted has to supply SYSTEM and
    // Administrators itself.
    const std::vector<std::string> accounts{kAliceSid};
    const auto trusted = windows_trusted(accounts);
    struct Case {
        const char* name;
        WindowsNode file;
        // The SID of the account found to have write access; none when only trusted accounts have
        // it.
        std::optional<std::string> want;
    } cases[] = {
        {"a user's private file", {kAliceSid, private_acl(kAliceSid)}, std::nullopt},
        {"Users may read", {kAliceSid, std::vector<Ace>{{kUsersSid, kRead}, {kAliceSid, kFull}}}, std::nullopt},
        {"Authenticated Users may modify",
         {kAliceSid, std::vector<Ace>{{kAliceSid, kFull}, {kAuthenticated, kModify}}},
         kAuthenticated},
        {"another user may change its rights",
         {kAliceSid, std::vector<Ace>{{kBobSid, file_trust::kWriteDac}}},
         kBobSid},
        {"a denial is not a grant", {kAliceSid, std::vector<Ace>{{kBobSid, kFull, false}}}, std::nullopt},
        {"an inherit-only grant applies below only",
         {kAliceSid, std::vector<Ace>{{kCreatorOwner, kFull, true, true}, {kUsersSid, kModify, true, true}}},
         std::nullopt},
        {"a null DACL grants everyone", {kAliceSid, std::nullopt}, std::string(kEveryoneSid)},
    };
    for (const auto& c : cases) EXPECT_EQ(windows_file_writer(c.file, trusted), c.want) << c.name;
}

// A folder is judged together with the file in it. The add_only folder shows this with three
// results: it passes with own_file, but Users are found when the file is absent and can be
// created, or when its own list lets them delete it and they can then add another.
TEST(FileTrust, WindowsFolders) {
    const std::vector<std::string> accounts{kAliceSid};
    const auto trusted = windows_trusted(accounts);
    const WindowsNode own_file{kAliceSid, private_acl(kAliceSid)};
    // The delete right sits on the file itself, so the folder's list alone does not reveal it.
    const WindowsNode deletable_file{kAliceSid, std::vector<Ace>{{kAliceSid, kFull}, {kUsersSid, kDelete}}};
    // What a folder made at the root of C: inherits: Authenticated Users may
    // modify, Users may read.
    const WindowsNode drive_root_child{kAliceSid, std::vector<Ace>{{kSystem, kFull},
                                                                  {kAdmins, kFull},
                                                                  {kUsersSid, kRead},
                                                                  {kAuthenticated, kModify}}};
    // Users may add files but not delete others' (as in C:\ProgramData).
    const WindowsNode add_only{kSystem, std::vector<Ace>{{kSystem, kFull}, {kUsersSid, file_trust::kFileWriteData}}};
    struct Case {
        const char* name;
        WindowsNode folder;
        // None stands for a file that does not exist yet, where the right to add files is enough
        // to supply it.
        std::optional<WindowsNode> file;
        std::optional<std::string> want;
    } cases[] = {
        {"the user's profile", {kAliceSid, private_acl(kAliceSid)}, own_file, std::nullopt},
        // (A file made there inherits the same grant: WindowsFiles.)
        {"a folder at the drive's root, no file yet", drive_root_child, std::nullopt, kAuthenticated},
        {"others may add, the file exists", add_only, own_file, std::nullopt},
        {"others may add, no file yet", add_only, std::nullopt, kUsersSid},
        {"others may add and delete the file", add_only, deletable_file, kUsersSid},
        {"others may delete children", {kAliceSid, std::vector<Ace>{{kBobSid, kFileDeleteChild}}}, own_file, kBobSid},
    };
    // Bob's row has a private file, yet he is found: the right to delete children comes from the
    // folder and works whatever the file's own list says.
    for (const auto& c : cases) EXPECT_EQ(windows_folder_writer(c.folder, c.file, trusted), c.want) << c.name;
}

}  // namespace
}  // namespace corvanta::platform::file_trust
