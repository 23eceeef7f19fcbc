// The configuration file on disk: reading it as the programs do, and saving a
// configuration over it without ever leaving a half-written file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "proto/config.hpp"

namespace corvanta::proto {

// Reads the file as UTF-8 and parses it. Errors carry the context
// "读取配置文件 {path} 失败" (missing, unreadable, not UTF-8) or
// "解析配置文件 YAML 失败" over the reader's message.
base::Result<CorvantaConfig> load_config_file(const std::filesystem::path& path);

// A configuration file that a service loads once and then rewrites after
// every change it keeps.
//
// Saving writes "<file>.tmp" beside the file and renames it over the file, so
// a crash or a full disk leaves either the old or the new text. A file that
// existed but did not load is not silently lost: load() logs why, and the
// first save() moves it aside as "<file>.bad" before writing the new one.
// A read-only file is left alone and the save fails.
//
// The object remembers a digest of what it last read or wrote, so that a
// service can tell whether someone else (an editor) changed the file since.
class ConfigFile {
public:
    explicit ConfigFile(std::filesystem::path path) : path_(std::move(path)) {}

    const std::filesystem::path& path() const { return path_; }

    base::Result<CorvantaConfig> load();
    base::Result<void> save(const CorvantaConfig& config);

    // Whether the file changed since this object last read or wrote it:
    // nothing when it holds what it held then (or is gone: a save then only
    // writes it again), its configuration when it changed and loads (from
    // now on the reference), the load error when it changed and does not
    // load (it stays changed until it loads).
    base::Result<std::optional<CorvantaConfig>> reload_if_changed();

    // `bytes` were read from the file elsewhere and taken up: later changes
    // count from them.
    void mark_read(std::string_view bytes);

    // The name the unloadable file is kept under: "<file>.bad".
    std::filesystem::path bad_path() const;

private:
    struct Digest {
        std::size_t size = 0;
        std::size_t hash = 0;
        bool operator==(const Digest&) const = default;
    };
    static Digest digest_of(std::string_view bytes);

    std::filesystem::path path_;
    bool keep_before_save_ = false;
    // Of the file's bytes when last read or written; nothing when it could
    // not be read then (missing, unreadable).
    std::optional<Digest> seen_;
};

}  // namespace corvanta::proto
