#include "support/update_signer.hpp"

#include <sodium.h>

#include <stdexcept>

namespace corvanta::testing {
namespace {

std::string hex_of(const unsigned char* bytes, std::size_t size) {
    std::string hex(size * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), bytes, size);
    hex.pop_back();
    return hex;
}

}  // namespace

UpdateSigner::UpdateSigner() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium did not start");
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
    crypto_sign_keypair(public_key.data(), secret_.data());
    public_hex_ = hex_of(public_key.data(), public_key.size());
}

std::string UpdateSigner::sign(std::string_view text) const {
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                         secret_.data());
    return hex_of(signature.data(), signature.size());
}

}  // namespace corvanta::testing
