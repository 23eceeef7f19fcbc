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
// Writes go ahead: the service's own file then replaces the planted one.
#pragma once

#include <filesystem>
#include <optional>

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
};

}  // namespace corvanta::control
