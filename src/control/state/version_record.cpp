/*
 * Reduces version texts to three comparable numbers and keeps the reported version from falling
 * below the built-in one. current_version takes the file's text from stored_version, compares it
 * by way of is_newer_version and parse_version, and rewrites the file when it finds nothing usable
 * or something older. Parsing accepts any text and has no failure result; is_version_text is the
 * separate, strict check.
 */
#include "control/state/version_record.hpp"

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/text_file.hpp"
#include "base/unicode.hpp"

namespace corvanta::control {
namespace {

// One bad character makes the whole piece 0, not just the part after it: "1.7.3-beta" splits into
// "1", "7" and "3-beta" and so compares as 1.7.0.
std::uint32_t version_piece(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return 0;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return 0;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so v is at most 4294967295 before it is multiplied and the
        // 64-bit sum can't wrap. 4294967295 is accepted, 4294967296 gives 0.
        if (v > 0xFFFFFFFFull) return 0;
    }
    return static_cast<std::uint32_t>(v);
}

std::optional<std::string> stored_version(const std::filesystem::path& file) {
    auto text = base::read_utf8_file(file);
    if (!text) return std::nullopt;
    auto meta = base::json::read<VersionMeta>(*text);
    if (!meta) return std::nullopt;
    std::string version(base::trim(meta->version));
    if (version.empty()) return std::nullopt;
    return version;
}

}  // namespace

ParsedVersion parse_version(std::string_view text) {
    text = base::trim(text);
    while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    while (!text.empty() && text.front() == 'V') text.remove_prefix(1);
    std::uint32_t parts[3] = {0, 0, 0};
    for (int k = 0; k < 3; ++k) {
        auto dot = text.find('.');
        parts[k] = version_piece(text.substr(0, dot));
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return {parts[0], parts[1], parts[2]};
}

bool is_version_text(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    std::string_view rest = text;
    // Drops a single prefix letter, where parse_version drops a run of them: "vv1.0" is refused
    // here.
    if (rest.front() == 'v' || rest.front() == 'V') rest.remove_prefix(1);
    if (rest.empty() || rest.front() < '0' || rest.front() > '9') return false;
    for (char c : rest) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                        c == '-' || c == '+';
        if (!ok) return false;
    }
    return true;
}

bool is_newer_version(std::string_view a, std::string_view b) { return parse_version(a) > parse_version(b); }

std::string version_file_text(std::string_view version) {
    // The version goes through the JSON writer so that quotes or control characters in it are
    // escaped and the file stays readable as JSON.
    return "{\n  \"version\": " + base::json::dump(nlohmann::json(std::string(version))) + ",\n  \"updated_at\": " +
           base::json::dump(nlohmann::json(std::string(kBuiltinReleaseTime))) + "\n}";
}

base::Result<void> write_version_file(std::string_view version, const SideFiles& files) {
    return files.replace(kVersionFile, version_file_text(version));
}

std::string current_version(const SideFiles& files) {
    if (const auto file = files.readable(kVersionFile)) {
        auto found = stored_version(*file);
        // An equal version is returned in the file's own spelling, so a stored "v1.6.1" keeps its
        // "v". Text without numbers parses as 0.0.0 and counts as older.
        if (found && !is_newer_version(kBuiltinVersion, *found)) return *found;
    }
    // The floor holds in memory whether or not the file takes it.
    (void)write_version_file(kBuiltinVersion, files);
    return std::string(kBuiltinVersion);
}

}  // namespace corvanta::control
