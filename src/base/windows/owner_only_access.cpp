/*
 * Builds an access list with one entry, full access for the process's user, and wraps it in a
 * descriptor and security attributes. These point into the object's own members, so they are
 * usable only while it lives; an early return leaves it not valid.
 */
#include "base/windows/owner_only_access.hpp"

namespace corvanta::base {

OwnerOnlyAccess::OwnerOnlyAccess() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    // This call is expected to fail and only reports the size needed.
    DWORD size = 0;
    (void)::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user_.resize(size / sizeof(std::uint64_t) + 1);
    const bool got = size > 0 && ::GetTokenInformation(token, TokenUser, user_.data(), size, &size);
    ::CloseHandle(token);
    if (!got) return;
    PSID user = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    // The entry's last DWORD is already the start of the SID, so it is subtracted: a 28-byte SID
    // gives 8 + 12 - 4 + 28 = 44.
    const DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(user);
    acl_.resize(acl_size / sizeof(std::uint64_t) + 1);
    // Protected: the folder's inheritable entries do not come in.
    valid_ = ::InitializeAcl(acl(), acl_size, ACL_REVISION) &&
             ::AddAccessAllowedAce(acl(), ACL_REVISION, FILE_ALL_ACCESS, user) &&
             ::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
             ::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl(), FALSE) &&
             ::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    attributes_ = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), &descriptor_, FALSE};
}

}  // namespace corvanta::base
