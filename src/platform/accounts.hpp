// Who runs a process, who owns a file, and who sent a request, as accounts
// that compare equal exactly when they are one user. The control API lets
// only the service's own account and the configuration file's owner change
// the routing (control/routes/route_access.hpp), so these answers decide
// rights: nothing here is cached.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/process_start.hpp"

namespace corvanta::platform {

// A user account as the system names it: Linux the numeric user id in
// decimal, Windows the user's security identifier ("S-1-5-21-...").
struct Account {
    std::string id;
    bool operator==(const Account&) const = default;
};

class Accounts {
public:
    virtual ~Accounts() = default;

    // The account this process acts as (Linux the effective user id; Windows
    // the user of its token, which an elevated token shares with the same
    // user's other processes). Nothing when the system does not say.
    virtual std::optional<Account> own() = 0;

    // The owner of the file at `path` (a link is followed: the owner of what
    // is read through it). Nothing when there is no such file or the system
    // does not say.
    virtual std::optional<Account> file_owner(const std::filesystem::path& path) = 0;

    // The account of whoever holds a connection, as the process lookup found
    // it (sniffer::ProcessSniffer::connection_owner): Linux the socket's user
    // id; Windows the user of the owning process's token. Nothing when it
    // cannot be told.
    virtual std::optional<Account> of_requester(const Requester& who) = 0;
};

// This computer's accounts; lives until the process ends.
Accounts& system_accounts();

}  // namespace corvanta::platform
