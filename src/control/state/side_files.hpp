// The dashboard's side files: "theme.json", "failover_settings.json",
// "version.json" and the update manifest's local copy. They sit in the
// folder of the configuration file the service runs on, which the
// configuration's own trust check covers (config_trust.hpp), and each is
// read only while no account but those trusted with the configuration could
// have made or changed it (platform::foreign_write_beside): a version,
// theme or failover setting planted by another account would decide what
// the service does (a version.json saying 99.0.0 refuses every real upgrade
// as not newer). A file that fails the check is not read at all: the
// built-in value stands and a warning names the file, why and what to do.
// The service's own writes go ahead, and remove such a file first: a
// replacement keeps the old file's owner and mode, which would leave the
// planter's file in place under the service's text, never to be read.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.hpp"

namespace corvanta::control {

struct SideFiles {
    // The configuration file; a relative path is resolved against the
    // working directory, so that "config.yaml" (the default) keeps them in
    // the working folder.
    std::filesystem::path config = "config.yaml";

    std::filesystem::path folder() const { return config.parent_path(); }
    // `name` relative to the folder ("theme.json", "../update_manifest.json").
    std::filesystem::path path(const std::filesystem::path& name) const { return folder() / name; }

    // path(name) when it may be read, else nothing (logged). Blocking.
    std::optional<std::filesystem::path> readable(const std::filesystem::path& name) const;

    // Removes path(name) when it exists and may not be read (logged), so
    // that the next write makes a file of the service's own. Blocking.
    void make_way(const std::filesystem::path& name) const;

    // make_way, then replaces path(name) with `text`
    // (base::replace_file_atomically); the write's error. Blocking.
    base::Result<void> replace(const std::filesystem::path& name, std::string_view text) const;
};

}  // namespace corvanta::control
