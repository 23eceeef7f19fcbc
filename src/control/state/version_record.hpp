// The running version: "version.json" beside the configuration file (where
// the upgrade records it), with the built-in version as its floor, and the
// ordering of version texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json_record.hpp"
#include "base/result.hpp"
#include "control/state/side_files.hpp"

namespace corvanta::control {

inline constexpr std::string_view kBuiltinVersion = "1.6.1";
inline constexpr std::string_view kBuiltinReleaseTime = "2026-10-14 15:08:00";
inline constexpr const char* kVersionFile = "version.json";

struct VersionMeta {
    std::string version;
    std::string updated_at;
};

constexpr auto json_record(base::json::Tag<VersionMeta>) {
    namespace j = base::json;
    return j::record<VersionMeta>("struct VersionMeta", j::field<&VersionMeta::version>("version"),
                                  j::field<&VersionMeta::updated_at>("updated_at"));
}

struct ParsedVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
    auto operator<=>(const ParsedVersion&) const = default;
};

// Leading "v"s and then "V"s dropped, then three dot-separated numbers; a
// piece that is not an unsigned 32-bit decimal (optional "+") counts 0.
ParsedVersion parse_version(std::string_view text);
// True when `a` is strictly greater than `b`.
bool is_newer_version(std::string_view a, std::string_view b);

// True for a text that may be taken from an update manifest as a version,
// stored and shown: at most 64 bytes, an optional "v" or "V", a digit, then
// only ASCII letters, digits, ".", "-" and "+" (so 1.7.0, v2.0.0-beta.1+7).
bool is_version_text(std::string_view text);

// The file's text: four lines, two-space indent, no final line break; the
// release time is always the built-in one.
std::string version_file_text(std::string_view version);

// Writes the side files' "version.json" (SideFiles::replace); the write's
// error when the file could not be replaced. Blocking.
base::Result<void> write_version_file(std::string_view version, const SideFiles& files);

// The version of the side files' "version.json", trimmed, when it may be
// read (SideFiles::readable; nowhere else, a parent folder included: only
// where the upgrade writes it); the built-in version when it does not read
// or the one found is older, in which case the built-in version is written
// to that "version.json". Blocking.
std::string current_version(const SideFiles& files);

}  // namespace corvanta::control
