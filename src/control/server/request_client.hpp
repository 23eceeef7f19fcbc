// Who sent a request: found once per connection, when it is accepted, from
// the owner of the client's end of the loopback connection. The slots and
// the long-job lane count connections and jobs per account by it; the
// launch runs as its requester, and the owner's check of the routes that
// change the routing starts from its account.
#pragma once

#include <optional>
#include <string>

#include "platform/accounts.hpp"

namespace corvanta::control {

struct RequestClient {
    // The owner of the client's socket as the process lookup found it
    // (Linux its user id, Windows its process); nothing when not found.
    std::optional<platform::Requester> requester;
    // Its account; nothing when it cannot be told.
    std::optional<platform::Account> account;
    // The account is the service's own or the configuration file's owner.
    bool owner = false;

    // The name connections and jobs are counted under: the account's id, or
    // "unknown" for every client whose account cannot be told.
    std::string account_key() const { return account ? account->id : std::string("unknown"); }
};

}  // namespace corvanta::control
