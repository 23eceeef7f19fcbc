// The configuration file on disk: reading it as the programs do, and saving a
// configuration over it without ever leaving a half-written file.
#pragma once

#include <chrono>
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
// The same, and what loads but looks mistaken (config_notes.hpp) logged as
// warnings on the logger of `notes_target`.
base::Result<CorvantaConfig> load_config_file(const std::filesystem::path& path, std::string_view notes_target);

// A configuration file that a service loads once and then rewrites after
// every change it keeps. What loads but looks mistaken (config_notes.hpp)
// is logged as warnings whenever it is read.
//
// Saving writes a new file beside the file and renames it over the file
// (base::ReplacementFile), so a crash or a full disk leaves either the old or
// the new text. A file that existed but did not load is not silently lost:
// load() logs why, and the first save() moves it aside as "<file>.bad" before
// writing the new one. A read-only file is left alone and the save fails.
//
// The object remembers a digest of what it last read or wrote, so that a
// service can tell whether someone else (an editor) changed the file since,
// and a save never replaces such a change: just before the rename it looks
// at the file again (and at what the rename displaced), and when it changed,
// the file is left holding the other writer's text and the save fails
// (met_hand_edit()); the caller takes the text up and edits again.
class ConfigFile {
public:
    explicit ConfigFile(std::filesystem::path path) : path_(std::move(path)) {}

    const std::filesystem::path& path() const { return path_; }

    base::Result<CorvantaConfig> load();
    base::Result<void> save(const CorvantaConfig& config);
    // Whether the last save() failed because the file had changed since it
    // was last read or written; the next reload_if_changed() then reads it
    // whatever its digest.
    bool met_hand_edit() const { return met_hand_edit_; }

    // Whether the file changed since this object last read or wrote it:
    // nothing when it holds what it held then (or is gone: a save then only
    // writes it again), its configuration when it changed and loads (from
    // now on the reference), the load error when it changed and does not
    // load (it stays changed until it loads). A file written within the last
    // kSettleWindow is read again after kSettleStep until two reads agree
    // (at most kSettleRounds times), so that an editor's half-written file is
    // never taken up. Blocking.
    base::Result<std::optional<CorvantaConfig>> reload_if_changed();

    // Reads the file again, whatever it held before (a recently written one
    // settled as in reload_if_changed): its configuration, from now on the
    // reference, or why it does not load (then nothing changes here).
    // Blocking.
    base::Result<CorvantaConfig> reload();

    // `bytes` were read from the file elsewhere and taken up: later changes
    // count from them.
    void mark_read(std::string_view bytes);

    // The name the unloadable file is kept under: "<file>.bad".
    std::filesystem::path bad_path() const;

    static constexpr std::chrono::milliseconds kSettleWindow{300};
    static constexpr std::chrono::milliseconds kSettleStep{40};
    static constexpr int kSettleRounds = 25;
    static constexpr const char* kEditedMeanwhile = "配置文件在保存前已被外部修改";

private:
    struct Digest {
        std::size_t size = 0;
        std::size_t hash = 0;
        bool operator==(const Digest&) const = default;
    };
    static Digest digest_of(std::string_view bytes);
    base::Result<std::string> read_settled() const;
    bool holds_what_was_seen(const std::optional<std::string>& bytes) const;
    base::Result<void> replace_unless_edited(std::string_view text);

    std::filesystem::path path_;
    bool keep_before_save_ = false;
    // Of the file's bytes when last read or written; nothing when it could
    // not be read then (missing, unreadable).
    std::optional<Digest> seen_;
    bool met_hand_edit_ = false;
    bool must_reload_ = false;
};

}  // namespace corvanta::proto
