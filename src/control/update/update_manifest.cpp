/*
 * Reads update manifests into shared JSON values, chooses the address they are fetched from and
 * builds the reply to an update check. A fetch reads the local copy first, because that copy can
 * name the server to ask and is also the result when the fetch fails. The fetched body must be
 * UTF-8 that parses and has a usable latest_version; it then goes back to the caller, but replaces
 * the local copy only when its signature verifies. check_update_body fills whatever its manifest
 * lacks with built-in values.
 */
#include "control/update/update_manifest.hpp"

#include <nlohmann/json.hpp>

#include "base/json_tree.hpp"
#include "base/json_writer.hpp"
#include "base/text_file.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "control/state/version_record.hpp"
#include "control/update/http_get.hpp"
#include "control/update/update_signature.hpp"
#include "platform/environment.hpp"

namespace corvanta::control {

// Defined here so that the header needs no JSON library. Manifests hold it through a pointer to
// const, so copies of one manifest share a tree that none of them can change.
struct UpdateManifest::Value {
    nlohmann::json json;
};

namespace {

// Deeper than this, a text is no manifest (and would cost the writers deep
// recursion).
constexpr int kMaxDepth = 64;

// Counts brackets in one pass, without recursion, before the parser sees the text. Brackets inside
// strings do not count. With a limit of 2, "[[1]]" passes and "[[[" fails at its third bracket.
// Balance is not checked: "]" passes here and is left to the parser.
bool nesting_within(std::string_view text, int limit) {
    int depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            // A backslash shields just the next character, so after an escaped quote the string
            // goes on, while after two backslashes a quote ends it.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

constexpr const char* kBuiltinNotes[] = {
    "优化界面布局与交互细节，视觉体验更加清爽流畅",
    "升级在线更新体验，支持在应用内一键快速升级",
    "修复部分已知显示问题，提升软件整体运行稳定性",
};

bool is_web_url(std::string_view text) {
    return (text.size() >= 7 && text.starts_with("http://")) || (text.size() >= 8 && text.starts_with("https://"));
}

// Both an unreadable file and one that does not parse give nothing; `readable` tells them apart,
// which decides whether read_local_manifest tries the next place.
std::optional<UpdateManifest> read_manifest_file(const std::filesystem::path& file, bool& readable) {
    auto text = base::read_utf8_file(file);
    readable = static_cast<bool>(text);
    if (!text) return std::nullopt;
    return UpdateManifest::parse(*text);
}

}  // namespace

std::optional<UpdateManifest> UpdateManifest::parse(std::string_view text) {
    if (!nesting_within(text, kMaxDepth)) return std::nullopt;
    auto json = base::json::read_tree(text);
    if (!json) return std::nullopt;
    return UpdateManifest(std::make_shared<const Value>(Value{std::move(*json)}));
}

// Steps down by pointer, so only the final string is copied. The object test comes before each
// find, so a path that runs into an array, number or null ends in nothing.
std::optional<std::string> UpdateManifest::string_at(std::initializer_list<std::string_view> keys) const {
    const nlohmann::json* at = &value_->json;
    for (std::string_view key : keys) {
        if (!at->is_object()) return std::nullopt;
        auto it = at->find(key);
        if (it == at->end()) return std::nullopt;
        at = &*it;
    }
    if (!at->is_string()) return std::nullopt;
    return at->get<std::string>();
}

// Copies the whole tree, since the held one is const and may be shared. A root that is not an
// object is kept as it is.
UpdateManifest UpdateManifest::with_update_server_url(const std::optional<std::string>& url) const {
    nlohmann::json copy = value_->json;
    if (copy.is_object()) {
        if (url) copy["update_server_url"] = *url;
        else copy.erase("update_server_url");
    }
    return UpdateManifest(std::make_shared<const Value>(Value{std::move(copy)}));
}

std::string UpdateManifest::pretty_text() const {
    // With the replace handler, ill-formed UTF-8 in a string is written as U+FFFD; the default
    // handler would throw.
    return value_->json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string manifest_url(const std::optional<std::string>& env_url, const UpdateManifest* local) {
    std::string url;
    if (env_url && !base::trim(*env_url).empty()) {
        url = *env_url;
    } else if (auto server = local ? local->string_at({"update_server_url"}) : std::nullopt;
               server && is_web_url(base::trim(*server))) {
        url = std::string(base::trim(*server));
    } else {
        url = std::string(kDefaultUpdateServer);
    }
    // Tested before the slashes are removed: a URL ending in "a.json" is used whole, while
    // "a.json/" loses its slash and becomes "a.json/update_manifest.json".
    if (url.ends_with(".json")) return url;
    while (url.ends_with('/')) url.pop_back();
    return url + "/update_manifest.json";
}

std::optional<UpdateManifest> read_local_manifest(const SideFiles& files) {
    const std::filesystem::path parent_copy = std::filesystem::path("..") / kManifestFile;
    for (const auto& name : {std::filesystem::path(kManifestFile), parent_copy}) {
        const auto file = files.readable(name);
        if (!file) continue;
        bool readable = false;
        auto manifest = read_manifest_file(*file, readable);
        // A file that was read ends the search even when it does not parse, so a broken nearer
        // copy yields nothing instead of giving way to the parent folder's.
        if (readable) return manifest;
    }
    return std::nullopt;
}

std::optional<std::string> UpdateManifest::latest_version() const {
    auto version = string_at({"latest_version"});
    if (version && !is_version_text(*version)) return std::nullopt;
    return version;
}

std::optional<UpdateManifest> fetch_update_manifest(const SideFiles& files, const std::optional<std::string>& env_url,
                                                    std::string_view update_key, const FetchLimits& limits) {
    auto local = read_local_manifest(files);
    const std::string url = manifest_url(env_url, local ? &*local : nullptr);
    auto body = http_get(url, limits, kManifestMaxBytes);
    if (body && base::is_valid_utf8(*body)) {
        auto fetched = UpdateManifest::parse(base::trim(*body));
        // A failed request, ill-formed UTF-8, bad JSON and an unusable version all fall through to
        // the local manifest.
        if (fetched && fetched->latest_version()) {
            // Concurrent checks each replace the whole file, one after the
            // other; a reader never sees it half written.
            if (check_update_signature(*fetched, update_key) == UpdateSignature::valid)
                (void)files.replace(kManifestFile, fetched->pretty_text());
            return fetched;
        }
    }
    return local;
}

std::optional<UpdateManifest> announced_manifest(std::optional<UpdateManifest> manifest, std::string_view update_key) {
    if (manifest && check_update_signature(*manifest, update_key) != UpdateSignature::valid) return std::nullopt;
    return manifest;
}

std::optional<std::string> update_url_from_environment() {
    return platform::environment_variable("CORVANTA_UPDATE_URL");
}

// When `latest` is not newer than `current`, the reply repeats `current` as latest_version, so an
// older manifest never shows up as an offered version.
std::string check_update_body(const std::optional<UpdateManifest>& manifest, const std::string& current) {
    std::string latest(kBuiltinVersion);
    std::string release_date = "2026-10-14";
    std::string download_url = "dist/Corvanta-Setup-v1.6.1.exe";
    nlohmann::json notes = nlohmann::json::array();
    // Starts as null so that the reply has a "packages" key even when the manifest has none.
    nlohmann::json packages = nullptr;
    if (manifest) {
        const nlohmann::json& m = manifest->value().json;
        latest = manifest->latest_version().value_or(std::string(kBuiltinVersion));
        release_date = manifest->string_at({"release_date"}).value_or("2026-10-14");
        download_url = manifest->string_at({"download_url"}).value_or("dist/Corvanta-Setup-v1.5.0.exe");
        if (m.is_object()) {
            // Entries that are not strings are dropped one by one. If none remain, the single
            // fallback line below is used.
            if (auto it = m.find("release_notes"); it != m.end() && it->is_array())
                for (const auto& line : *it)
                    if (line.is_string()) notes.push_back(line);
            if (auto it = m.find("packages"); it != m.end()) packages = *it;
        }
    } else {
        for (const char* line : kBuiltinNotes) notes.push_back(line);
    }
    const bool has_update = is_newer_version(latest, current);
    if (notes.empty()) notes.push_back("当前已是最新稳定版本 (v" + current + ")");
    nlohmann::json reply = {
        {"channel", "stable"},
        {"current_version", current},
        {"download_url", download_url},
        {"has_update", has_update},
        {"latest_version", has_update ? latest : current},
        {"level", has_update ? "recommend" : "current"},
        {"packages", packages},
        {"release_date", release_date},
        {"release_notes", notes},
    };
    return base::json::dump(reply);
}

}  // namespace corvanta::control
