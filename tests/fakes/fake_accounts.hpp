// Accounts that answer from fields the test sets: the service's own
// account, the owners of files by path (a file not listed has none, as one
// that does not exist), and a requester's account as the Linux back end
// gives it (its user id in decimal). Set the fields before the code under
// test runs.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "platform/accounts.hpp"

namespace corvanta::testing {

class FakeAccounts final : public platform::Accounts {
public:
    std::optional<platform::Account> own() override { return service; }
    std::optional<platform::Account> file_owner(const std::filesystem::path& path) override {
        const auto it = owners.find(path.lexically_normal());
        if (it == owners.end()) return std::nullopt;
        return it->second;
    }
    std::optional<platform::Account> of_requester(const platform::Requester& who) override {
        if (!who.uid) return std::nullopt;
        return platform::Account{std::to_string(*who.uid)};
    }

    std::optional<platform::Account> service = platform::Account{"0"};
    // Keyed by the path's lexically normal form.
    std::map<std::filesystem::path, platform::Account> owners;
};

}  // namespace corvanta::testing
