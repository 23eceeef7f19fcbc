// An access list that lets in only the user this process runs as, and takes
// nothing from the folder's: for the files that only their owner may read
// (the logs, which name the processes and domains of the computer's
// connections). Windows back ends only.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

namespace corvanta::base {

class OwnerOnlyAccess {
public:
    // Built from this process's token; not valid when that cannot be read.
    OwnerOnlyAccess();
    OwnerOnlyAccess(const OwnerOnlyAccess&) = delete;
    OwnerOnlyAccess& operator=(const OwnerOnlyAccess&) = delete;

    bool valid() const { return valid_; }
    // For CreateFileW: a file it makes gets the access list. Valid only.
    SECURITY_ATTRIBUTES* attributes() { return &attributes_; }
    // For SetSecurityInfo on a file already made. Valid only.
    PACL acl() { return reinterpret_cast<PACL>(acl_.data()); }

private:
    std::vector<std::uint64_t> user_;  // TOKEN_USER (8-byte aligned storage)
    std::vector<std::uint64_t> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
    bool valid_ = false;
};

}  // namespace corvanta::base
