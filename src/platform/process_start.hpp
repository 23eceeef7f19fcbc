// Starting programs for the user: visible, sharing our console, standard
// streams, working directory and environment (except those started for a
// requester, which share none of these), as opposed to the hidden tool runs
// of process_runner.hpp. No descriptor or handle of ours other than the
// three standard streams is inherited.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace corvanta::platform {

// Starts `program` (a path, or a bare name searched in PATH) with `args` and
// returns its process identifier without waiting for it. The child is reaped
// in the background when it ends, so a long-running service collects no
// zombies. Fails with the system's error when the program cannot be started
// (missing, not executable, a folder).
base::Result<std::uint32_t> start_detached(const std::filesystem::path& program,
                                           const std::vector<std::string>& args);

// The process on whose behalf a program is started, as the system names it:
// the program gets its rights, never ours. Linux knows it by the user id its
// socket belongs to, Windows by its process identifier (whose access token
// the program gets).
struct Requester {
    std::optional<std::uint32_t> uid;
    std::optional<std::uint32_t> pid;
    bool operator==(const Requester&) const = default;
};

// start_detached with the requester's rights, sharing nothing of ours: the
// program must neither write into our log nor inherit our environment.
// Linux: the child takes the requester's user (id, primary and
// supplementary groups) when that is not ours, runs `program` (a path; not
// searched in PATH) with only HOME, USER, LOGNAME and a plain PATH; for our
// own user id it keeps our environment (the user's own) and bare names are
// searched in PATH. Either way it runs in a session of its own, so it has
// no controlling terminal (none of the terminal we may have been started
// from), its standard streams are the null device, it holds no other
// descriptor, and it starts in the user's home (the root folder when that is
// missing). Windows: the child runs with a primary copy of the requesting
// process's token (CreateProcessWithTokenW, which passes on no handle of
// ours), in the environment built from that user's profile, in its profile
// folder, with a console of its own. Fails, starting nothing, when the requester
// is not identified (no uid on Linux, no pid on Windows), its account or
// process cannot be found, or the system refuses.
base::Result<std::uint32_t> start_detached_for(const Requester& who, const std::filesystem::path& program,
                                               const std::vector<std::string>& args);

// The home folder of the requester's user when that is not our own user
// (Linux, from the user database); nothing otherwise, on Windows always.
std::optional<std::filesystem::path> home_of_other_user(const Requester& who);

// Starts `program` hidden and on its own, in `dir`, for a hand-over that
// must outlive this process (the restart script): Windows without a console
// window (CREATE_NO_WINDOW); Linux in a session of its own (setsid), standard
// input from the null device, standard output and error shared with us.
// Nothing else of ours is inherited: the new process must not hold our
// listener, or the program it restarts cannot bind the port again. Not
// waited for (reaped in the background on Linux); returns its identifier.
base::Result<std::uint32_t> start_hidden_detached(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args,
                                                  const std::filesystem::path& dir);

// Starts `program` as start_detached does and waits until it ends: its exit
// status (Linux: 128 + the signal's number for a program a signal ended); a
// failed wait counts as ended with 0.
base::Result<int> start_and_wait(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace corvanta::platform
