// Where the single-instance lock and its activation socket live, shared by
// the instance claim, the elevated relaunch and the event loop.
//
//   /run/user/<uid>/corvanta/<name>.lock   (else /tmp/corvanta-<uid>/, 0700)
//   .../<name>.sock                        "activate" from a second start
//
// <uid> is PKEXEC_UID when set (the elevated copy shares the lock of the
// user who started it), else the real user.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace corvanta::platform::desktop {

struct InstanceFiles {
    std::filesystem::path folder;
    std::filesystem::path lock;
    std::filesystem::path socket;
    uid_t uid = 0;
};

InstanceFiles instance_files(const std::string& name);

// The user whom pkexec ran us for, when PKEXEC_UID holds a valid number.
std::optional<uid_t> pkexec_uid();

// The listening activation socket of the running instance (-1 when it has
// none); the event loop watches it.
int activation_listener();

// True when some process holds an flock lock on `path`, found without
// taking the lock (a test lock would make a starting instance give up).
bool lock_held_elsewhere(const std::filesystem::path& path);

}  // namespace corvanta::platform::desktop
