/*
 * Tells which user is behind this process, a file or a requesting process, as the text form of a
 * SID. Process lookups go from process handle to token to SID, file lookups from security
 * descriptor to SID, and both end in sid_account. Any step that fails gives no value rather than
 * an error.
 */
#include "platform/accounts.hpp"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "platform/windows/win32_error.hpp"

namespace corvanta::platform {
namespace {

std::optional<Account> sid_account(PSID sid) {
    if (sid == nullptr || !::IsValidSid(sid)) return std::nullopt;
    // The system allocates this text and wants it back through LocalFree, so the account is built
    // before it is released.
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text)) return std::nullopt;
    Account account{narrow(text)};
    ::LocalFree(text);
    return account;
}

// The user of a token (TokenUser). An elevated administrator's token names
// the same user as that user's unelevated processes.
std::optional<Account> token_user(HANDLE token) {
    // The first call has no buffer and is expected to fail; it only reports the size needed, which
    // varies with the SID's length. The SID lies in the same buffer as TOKEN_USER, so it must be
    // converted while the buffer lives.
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0) return std::nullopt;
    std::vector<unsigned char> buffer(size);
    if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return std::nullopt;
    return sid_account(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
}

// Closes only the token it opened; the process handle stays the caller's. The pseudo handle that
// own() passes needs no closing.
std::optional<Account> process_user(HANDLE process) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return std::nullopt;
    auto user = token_user(token);
    ::CloseHandle(token);
    return user;
}

class WindowsAccounts final : public Accounts {
public:
    std::optional<Account> own() override { return process_user(::GetCurrentProcess()); }

    std::optional<Account> file_owner(const std::filesystem::path& path) override {
        // Points into `descriptor`, so the descriptor is freed only after sid_account has read the
        // owner, and the owner is never freed separately.
        PSID owner = nullptr;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        std::wstring name = path.wstring();
        const DWORD status = ::GetNamedSecurityInfoW(name.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                                     &owner, nullptr, nullptr, nullptr, &descriptor);
        if (status != ERROR_SUCCESS) return std::nullopt;
        auto account = sid_account(owner);
        ::LocalFree(descriptor);
        return account;
    }

    std::optional<Account> of_requester(const Requester& who) override {
        if (!who.pid) return std::nullopt;
        HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *who.pid);
        if (process == nullptr) return std::nullopt;
        auto user = process_user(process);
        ::CloseHandle(process);
        return user;
    }
};

}  // namespace

Accounts& system_accounts() {
    static auto* accounts = new WindowsAccounts();  // never destroyed: requests may outlive statics
    return *accounts;
}

}  // namespace corvanta::platform
