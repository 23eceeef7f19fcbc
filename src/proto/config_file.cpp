#include "proto/config_file.hpp"

#include <cerrno>
#include <fstream>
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

base::Result<void> write_whole(const std::filesystem::path& p, const std::string& text) {
    errno = 0;
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    if (!out) return errno ? base::Error::from_errno(errno) : base::Error("cannot create the file");
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) return errno ? base::Error::from_errno(errno) : base::Error("cannot write the file");
    out.close();
    if (out.fail()) return errno ? base::Error::from_errno(errno) : base::Error("cannot close the file");
    return {};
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

    std::error_code ec;
    const auto st = std::filesystem::status(path_, ec);
    const bool exists = !ec && std::filesystem::exists(st);
    if (exists && (st.permissions() & std::filesystem::perms::owner_write) == std::filesystem::perms::none)
        return fail(base::Error::from_error_code(std::make_error_code(std::errc::permission_denied)));

    const auto tmp = with_suffix(path_, ".tmp");
    if (auto w = write_whole(tmp, *text); !w) {
        std::filesystem::remove(tmp, ec);
        return fail(std::move(w).error().context(fmt::format("写入 {} 失败", base::path_display(tmp))));
    }
    if (exists) std::filesystem::permissions(tmp, st.permissions(), ec);

    if (keep_before_save_ && exists) {
        std::filesystem::rename(path_, bad_path(), ec);
        if (ec) {
            auto e = base::Error::from_error_code(ec);
            std::filesystem::remove(tmp, ec);
            return fail(std::move(e).context(fmt::format("无法将无法加载的配置文件保留为 {}", base::path_display(bad_path()))));
        }
        logger().warn("无法加载的配置文件已保留为 {}", base::path_display(bad_path()));
    }
    keep_before_save_ = false;

    std::filesystem::rename(tmp, path_, ec);
    if (ec) {
        auto e = base::Error::from_error_code(ec);
        std::filesystem::remove(tmp, ec);
        return fail(std::move(e).context(fmt::format("无法以 {} 替换配置文件", base::path_display(tmp))));
    }
    return {};
}

}  // namespace corvanta::proto
