// A release key pair of the test's own, made when the test runs: signs
// update manifests the way a release is signed (update_signed_text).
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace corvanta::testing {

class UpdateSigner {
public:
    UpdateSigner();
    // The public key as the program takes it: 64 hexadecimal digits.
    const std::string& public_key() const { return public_hex_; }
    // The Ed25519 signature of `text`, 128 hexadecimal digits.
    std::string sign(std::string_view text) const;

private:
    std::array<unsigned char, 64> secret_{};
    std::string public_hex_;
};

}  // namespace corvanta::testing
