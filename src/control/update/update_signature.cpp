/*
 * Verifies a manifest's Ed25519 signature. The key is decoded first, then the signature, and last
 * the signed text is rebuilt from the manifest's own fields, so the result names the first stage
 * that failed.
 */
#include "control/update/update_signature.hpp"

#include <sodium.h>

#include <array>

#include "base/unicode.hpp"
#include "control/update/self_update.hpp"
#include "control/update/update_manifest.hpp"

#ifndef CORVANTA_UPDATE_PUBLIC_KEY
#define CORVANTA_UPDATE_PUBLIC_KEY ""
#endif

namespace corvanta::control {
namespace {

// Exactly `N` bytes from hexadecimal digits, or nothing.
template <std::size_t N>
bool from_hex(std::string_view hex, std::array<unsigned char, N>& out) {
    // For N = 32 this takes exactly 64 digits.
    if (hex.size() != 2 * N) return false;
    std::size_t length = 0;
    const char* end = nullptr;
    // No characters are set to be ignored, so a separator between digits fails the decoding.
    return sodium_hex2bin(out.data(), N, hex.data(), hex.size(), nullptr, &length, &end) == 0 && length == N &&
           end == hex.data() + hex.size();
}

}  // namespace

std::string_view built_in_update_key() { return CORVANTA_UPDATE_PUBLIC_KEY; }

// Verification covers these exact bytes, so a change to the order, names or line ends makes
// existing signatures invalid. The version goes in as the manifest has it, without
// latest_version()'s filter.
std::string update_signed_text(const UpdateManifest& manifest) {
    std::string text = "corvanta-update\nlatest_version=";
    text += manifest.string_at({"latest_version"}).value_or("");
    text += "\nsha256=";
    text += update_hash(manifest);
    text += "\nupdate_server_url=";
    text += manifest.string_at({"update_server_url"}).value_or("");
    text += '\n';
    return text;
}

UpdateSignature check_update_signature(const UpdateManifest& manifest, std::string_view public_key) {
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
    if (!from_hex(base::trim(public_key), key)) return UpdateSignature::no_key;
    // Calling this again after a successful start is harmless: it then returns 1, and only a
    // negative result is a failure.
    if (sodium_init() < 0) return UpdateSignature::no_key;
    const auto given = manifest.string_at({"packages", "windows_x64", "hotpatch", "signature"});
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    // A signature of the wrong length or with other characters counts as missing; invalid is kept
    // for a well-formed one that does not verify.
    if (!given || !from_hex(base::trim(*given), signature)) return UpdateSignature::missing;
    const std::string text = update_signed_text(manifest);
    const bool good = crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                                  text.size(), key.data()) == 0;
    return good ? UpdateSignature::valid : UpdateSignature::invalid;
}

}  // namespace corvanta::control
