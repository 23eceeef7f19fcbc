/*
 * Loads a YAML configuration and saves it again without overwriting an edit made meanwhile. Reads
 * by the free functions and by ConfigFile alike pass through config_from, which checks the
 * encoding, parses, and logs notes on request. ConfigFile compares the file with seen_, the digest
 * of the bytes it last accepted, wrote or met in load(). keep_before_save_ decides how a save
 * goes: move the unloadable file aside, or replace the file only if it is unedited. This state
 * carries over between calls and has no lock here.
 */
#include "proto/config_file.hpp"

#include <functional>
#include <thread>
#include <system_error>

#include <fmt/format.h>

#include "base/log_text.hpp"
#include "base/logger_of.hpp"
#include "base/path_display.hpp"
#include "base/text_file.hpp"
#include "proto/config_notes.hpp"
#include "proto/yaml_record_reader.hpp"

namespace corvanta::proto {
namespace {

constexpr const char* kLogTarget = "corvanta_proto::config";
constexpr auto lg = &base::log::logger_of<"corvanta_proto::config">;

std::filesystem::path with_suffix(const std::filesystem::path& p, const char* suffix) {
    auto s = p;
    s += suffix;
    return s;
}

// The configuration in the file's bytes, or why there is none; with the
// notes of a configuration that loaded when `notes_target` is given, found in
// the same reading.
base::Result<CorvantaConfig> config_from(const std::filesystem::path& path, base::Result<std::string> bytes,
                                         std::optional<std::string_view> notes_target = std::nullopt) {
    // A read error and an encoding error end up in the same variable, so both get the one context
    // below.
    if (bytes) bytes = base::utf8_text(std::move(*bytes));
    if (!bytes) return std::move(bytes).error().context(fmt::format("读取配置文件 {} 失败", base::path_display(path)));
    std::vector<yaml::SkippedKey> skipped;
    auto cfg = read_config_yaml(*bytes, notes_target ? &skipped : nullptr).context("解析配置文件 YAML 失败");
    if (cfg && notes_target) warn_config_notes(*cfg, skipped, *notes_target);
    return cfg;
}

}  // namespace

base::Result<CorvantaConfig> load_config_file(const std::filesystem::path& path) {
    return config_from(path, base::read_file_bytes(path));
}

base::Result<CorvantaConfig> load_config_file(const std::filesystem::path& path, std::string_view notes_target) {
    return config_from(path, base::read_file_bytes(path), notes_target);
}

std::filesystem::path ConfigFile::bad_path() const { return with_suffix(path_, ".bad"); }

ConfigFile::Digest ConfigFile::digest_of(std::string_view bytes) {
    // Kept in memory only: std::hash promises equal results within one run of the program, not
    // across runs.
    return Digest{bytes.size(), std::hash<std::string_view>{}(bytes)};
}

void ConfigFile::mark_read(std::string_view bytes) {
    seen_ = digest_of(bytes);
    keep_before_save_ = false;
}

base::Result<CorvantaConfig> ConfigFile::load() {
    auto bytes = base::read_file_bytes(path_);
    // Taken before the bytes are moved away, and kept even if parsing fails: reload_if_changed
    // then stays quiet until the file changes again.
    seen_ = bytes ? std::optional(digest_of(*bytes)) : std::nullopt;
    auto cfg = config_from(path_, std::move(bytes), kLogTarget);
    std::error_code ec;
    // A missing file also fails to load, but leaves nothing to keep.
    if (!cfg && std::filesystem::exists(path_, ec)) {
        keep_before_save_ = true;
        lg().warn("配置文件 {} 无法加载, 首次保存前将原文件保留为 {}: {}", base::path_display(path_),
                  base::path_display(bad_path()), base::loggable(cfg.error().one_line()));
    }
    return cfg;
}

base::Result<std::string> ConfigFile::read_settled() const {
    auto bytes = base::read_file_bytes(path_);
    // At most 25 rounds of 40 ms, about a second of waiting; a failed read ends the loop and is
    // returned as the error.
    for (int round = 0; bytes && round < kSettleRounds; ++round) {
        std::error_code ec;
        const auto written = std::filesystem::last_write_time(path_, ec);
        if (ec || std::filesystem::file_time_type::clock::now() - written >= kSettleWindow) break;
        // Written a moment ago: an editor may be half-way through. The text
        // is taken only once it stayed the same for a settle step.
        std::this_thread::sleep_for(kSettleStep);
        auto again = base::read_file_bytes(path_);
        if (again && *again == *bytes) break;
        bytes = std::move(again);
    }
    return bytes;
}

base::Result<std::optional<CorvantaConfig>> ConfigFile::reload_if_changed() {
    auto bytes = base::read_file_bytes(path_);
    const auto now = bytes ? std::optional(digest_of(*bytes)) : std::nullopt;
    std::error_code ec;
    if ((now == seen_ && !must_reload_) || (!bytes && !std::filesystem::exists(path_, ec)))
        return std::optional<CorvantaConfig>();
    // The bytes above only showed that something changed; reload() reads afresh and waits for the
    // text to settle.
    auto cfg = reload();
    if (!cfg) return std::move(cfg).error();
    return std::optional<CorvantaConfig>(std::move(*cfg));
}

base::Result<CorvantaConfig> ConfigFile::reload() {
    auto bytes = read_settled();
    const auto read = bytes ? std::optional(digest_of(*bytes)) : std::nullopt;
    auto cfg = config_from(path_, std::move(bytes), kLogTarget);
    // seen_ and the flags stay as they were, so a changed file that does not load is tried again
    // at the next check.
    if (!cfg) return cfg;
    seen_ = read;
    keep_before_save_ = false;
    must_reload_ = false;
    return cfg;
}

// With no digest in seen_, a file that is there counts as changed, so one created after load()
// found none is not overwritten.
bool ConfigFile::holds_what_was_seen(const std::optional<std::string>& bytes) const {
    // Gone (or unreadable) counts as unchanged, as in reload_if_changed.
    return !bytes || (seen_ && digest_of(*bytes) == *seen_);
}

base::Result<void> ConfigFile::save(const CorvantaConfig& config) {
    const auto fail = [&](base::Error e) {
        return std::move(e).context(fmt::format("保存配置文件 {} 失败", base::path_display(path_)));
    };
    met_hand_edit_ = false;
    // Produced first, so that a configuration that cannot be written as YAML leaves the disk
    // untouched.
    auto text = config.to_yaml();
    if (!text) return fail(std::move(text).error());

    if (keep_before_save_) {
        // The unloadable file is moved aside only once the new text is safely
        // in its temporary file, so a failed save loses neither.
        const auto keep_bad = [this]() -> base::Result<void> {
            std::error_code ec;
            // Deleted since load(): nothing to move.
            if (!std::filesystem::exists(path_, ec)) return {};
            std::filesystem::rename(path_, bad_path(), ec);
            if (ec) {
                return base::Error::from_error_code(ec).context(
                    fmt::format("无法将无法加载的配置文件保留为 {}", base::path_display(bad_path())));
            }
            lg().warn("无法加载的配置文件已保留为 {}", base::path_display(bad_path()));
            return {};
        };
        if (auto replaced = base::replace_file_atomically(path_, *text, keep_bad); !replaced)
            return fail(std::move(replaced).error());
    } else if (auto replaced = replace_unless_edited(*text); !replaced) {
        return fail(std::move(replaced).error());
    }
    keep_before_save_ = false;
    // Taking the digest from the text just written keeps this object's own save from looking like
    // an outside edit.
    seen_ = digest_of(*text);
    return {};
}

base::Result<void> ConfigFile::replace_unless_edited(std::string_view text) {
    const auto edited = [this] {
        met_hand_edit_ = true;
        // Makes the next check read the file even if its text has meanwhile gone back to what
        // seen_ holds.
        must_reload_ = true;
        return base::Error(kEditedMeanwhile);
    };
    return base::replace_file_checked(path_, text, [&](const std::optional<std::string>& now) {
        return holds_what_was_seen(now) ? base::Result<void>() : base::Result<void>(edited());
    });
}

}  // namespace corvanta::proto
