// The update manifest: where it is fetched from, its local copy
// "update_manifest.json" (a side file: beside the configuration file, else
// in the folder above, read only when trusted), and the reply of GET/POST
// /api/system/check_update built from it.
//
// The manifest is an untyped JSON value, normally an object; a key whose
// value has another type than the readers expect counts as absent.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "control/state/side_files.hpp"
#include "control/update/http_get.hpp"

namespace corvanta::control {

inline constexpr std::string_view kDefaultUpdateServer = "http://127.0.0.1:39999/corvanta";
inline constexpr const char* kManifestFile = "update_manifest.json";
// The manifest's fetch: 4 s to connect, 4 s for each read, 10 s in all.
inline constexpr FetchLimits kManifestFetch{std::chrono::seconds(10)};
inline constexpr std::uint64_t kManifestMaxBytes = 1024 * 1024;

class UpdateManifest {
public:
    // The JSON text read as a manifest; nothing when it does not parse (or
    // nests deeper than any manifest would).
    static std::optional<UpdateManifest> parse(std::string_view text);

    // A string at the path of object keys; nothing when a level is missing
    // or the value is not a string.
    std::optional<std::string> string_at(std::initializer_list<std::string_view> keys) const;
    // latest_version when it is a version text (is_version_text): anything
    // else counts as absent, so it is neither stored nor shown.
    std::optional<std::string> latest_version() const;

    // A copy whose update_server_url is `url`, or has none when nothing.
    UpdateManifest with_update_server_url(const std::optional<std::string>& url) const;

    // Pretty JSON, two-space indent, keys in ascending order, no final line
    // break: the local copy's layout.
    std::string pretty_text() const;

    struct Value;
    explicit UpdateManifest(std::shared_ptr<const Value> value) : value_(std::move(value)) {}
    const Value& value() const { return *value_; }

private:
    std::shared_ptr<const Value> value_;
};

// Where the manifest is fetched: CORVANTA_UPDATE_URL when set and not blank
// (as set), else the local manifest's update_server_url when it is an
// "http://" or "https://" URL (trimmed), else the default server; then
// "/update_manifest.json" appended unless the URL ends with ".json"
// (trailing "/" removed first).
std::string manifest_url(const std::optional<std::string>& env_url, const UpdateManifest* local);

// The local manifest: the side files' "update_manifest.json", and only when
// that cannot be read (or may not: SideFiles::readable),
// "../update_manifest.json" beside them. Blocking.
std::optional<UpdateManifest> read_local_manifest(const SideFiles& files);

// Fetches the manifest from the chosen URL (kManifestFetch); a body that is
// UTF-8 JSON (at most 1 MiB) with latest_version as a string is returned,
// and replaces the local copy only when it carries a valid signature by
// `update_key` (check_update_signature); otherwise the local manifest, or
// nothing. `env_url` is CORVANTA_UPDATE_URL. Whoever can serve on the update
// port (any local user, for the default address) must neither fill the
// local copy nor decide where later updates come from: an unsigned manifest
// is only handed back, for its caller to refuse (announced_manifest,
// prepare_update) with the reason. Blocking.
std::optional<UpdateManifest> fetch_update_manifest(const SideFiles& files, const std::optional<std::string>& env_url,
                                                    std::string_view update_key,
                                                    const FetchLimits& limits = kManifestFetch);

// `manifest` when it carries a valid signature by `update_key`: only such
// a manifest is announced as a release (the local copy may still be one an
// earlier version kept unsigned, or one put there by hand).
std::optional<UpdateManifest> announced_manifest(std::optional<UpdateManifest> manifest, std::string_view update_key);

// CORVANTA_UPDATE_URL as the process sees it now.
std::optional<std::string> update_url_from_environment();

// The CheckUpdateResponse for the running version and what was fetched.
std::string check_update_body(const std::optional<UpdateManifest>& manifest, const std::string& current);

}  // namespace corvanta::control
