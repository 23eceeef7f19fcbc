// Whether an update manifest was signed by whoever releases this program:
// an Ed25519 signature, by the public key built in at compile time (CMake
// option CORVANTA_UPDATE_PUBLIC_KEY), over the manifest's fields that decide
// what is installed and where later updates come from. A hash served beside
// its payload proves nothing by itself: anyone who can bind the update port
// can serve both.
#pragma once

#include <string>
#include <string_view>

namespace corvanta::control {

class UpdateManifest;

// The public key built in: 64 hexadecimal digits, or empty when the program
// was built without one (then nothing is ever installed).
std::string_view built_in_update_key();

// The text that is signed, one "name=value" line each, every line ending
// with "\n":
//   corvanta-update
//   latest_version=<latest_version>
//   sha256=<the payload's SHA-256 as update_hash gives it>
//   update_server_url=<update_server_url>
// A field that is absent or not a string is empty.
std::string update_signed_text(const UpdateManifest& manifest);

enum class UpdateSignature {
    no_key,   // no (usable) key was built in
    missing,  // the manifest carries no signature of the right form
    invalid,  // it carries one, but not by this key over this text
    valid,
};

// Checks packages.windows_x64.hotpatch.signature (128 hexadecimal digits,
// either case, surrounding blanks ignored) over update_signed_text with
// `public_key` (hexadecimal, as built_in_update_key gives it).
UpdateSignature check_update_signature(const UpdateManifest& manifest, std::string_view public_key);

}  // namespace corvanta::control
