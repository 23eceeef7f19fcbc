// The configuration file on disk: reading it as the programs do, and saving a
// configuration over it without ever leaving a half-written file.
#pragma once

#include <filesystem>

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
class ConfigFile {
public:
    explicit ConfigFile(std::filesystem::path path) : path_(std::move(path)) {}

    const std::filesystem::path& path() const { return path_; }

    base::Result<CorvantaConfig> load();
    base::Result<void> save(const CorvantaConfig& config);

    // The name the unloadable file is kept under: "<file>.bad".
    std::filesystem::path bad_path() const;

private:
    std::filesystem::path path_;
    bool keep_before_save_ = false;
};

}  // namespace corvanta::proto
