/*
 * Identifies accounts by numeric user id, whether it comes from this process, a file's owner or a
 * requester.
 */
#include "platform/accounts.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace corvanta::platform {
namespace {

// Decimal text, so uid 1000 gives "1000" from all three sources.
Account user_account(uid_t uid) { return Account{std::to_string(uid)}; }

class LinuxAccounts final : public Accounts {
public:
    std::optional<Account> own() override { return user_account(::geteuid()); }

    std::optional<Account> file_owner(const std::filesystem::path& path) override {
        // stat follows links: the owner is that of the target, and a dangling link gives no
        // account.
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return std::nullopt;
        return user_account(st.st_uid);
    }

    std::optional<Account> of_requester(const Requester& who) override {
        if (!who.uid) return std::nullopt;
        return user_account(static_cast<uid_t>(*who.uid));
    }
};

}  // namespace

Accounts& system_accounts() {
    static auto* accounts = new LinuxAccounts();  // never destroyed: requests may outlive statics
    return *accounts;
}

}  // namespace corvanta::platform
