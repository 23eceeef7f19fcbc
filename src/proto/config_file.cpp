#include "proto/config_file.hpp"

#include <system_error>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/path_display.hpp"
#include "base/text_file.hpp"

namespace corvanta::proto {
namespace {

spdlog::logger& logger() {
    static auto& lg = base::log::target("corvanta_proto::config");
    return lg;
}

std::filesystem::path with_suffix(const std::filesystem::path& p, const char* suffix) {
    auto s = p;
    s += suffix;
    return s;
}

// Collapses an error chain into one line for a log record.
std::string one_line(const base::Error& e) {
    std::string out;
    for (const auto& m : e.chain()) {
        if (!out.empty()) out += ": ";
        out += m;
    }
    return out;
}

}  // namespace

base::Result<CorvantaConfig> load_config_file(const std::filesystem::path& path) {
    auto text = base::read_utf8_file(path);
    if (!text) return std::move(text).error().context(fmt::format("读取配置文件 {} 失败", base::path_display(path)));
    return CorvantaConfig::from_yaml(*text).context("解析配置文件 YAML 失败");
}

std::filesystem::path ConfigFile::bad_path() const { return with_suffix(path_, ".bad"); }

base::Result<CorvantaConfig> ConfigFile::load() {
    auto cfg = load_config_file(path_);
    std::error_code ec;
    if (!cfg && std::filesystem::exists(path_, ec)) {
        keep_before_save_ = true;
        logger().warn("配置文件 {} 无法加载, 首次保存前将原文件保留为 {}: {}", base::path_display(path_),
                      base::path_display(bad_path()), one_line(cfg.error()));
    }
    return cfg;
}

base::Result<void> ConfigFile::save(const CorvantaConfig& config) {
    const auto fail = [&](base::Error e) {
        return std::move(e).context(fmt::format("保存配置文件 {} 失败", base::path_display(path_)));
    };
    auto text = config.to_yaml();
    if (!text) return fail(std::move(text).error());

    // The unloadable file is moved aside only once the new text is safely
    // in its temporary file, so a failed save loses neither.
    const auto keep_bad = [this]() -> base::Result<void> {
        std::error_code ec;
        if (!keep_before_save_ || !std::filesystem::exists(path_, ec)) return {};
        std::filesystem::rename(path_, bad_path(), ec);
        if (ec) {
            return base::Error::from_error_code(ec).context(
                fmt::format("无法将无法加载的配置文件保留为 {}", base::path_display(bad_path())));
        }
        logger().warn("无法加载的配置文件已保留为 {}", base::path_display(bad_path()));
        return {};
    };
    if (auto replaced = base::replace_file_atomically(path_, *text, keep_bad); !replaced)
        return fail(std::move(replaced).error());
    keep_before_save_ = false;
    return {};
}

}  // namespace corvanta::proto
