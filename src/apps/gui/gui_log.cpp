#include "apps/gui/gui_log.hpp"

#include <mutex>

#include <spdlog/sinks/base_sink.h>

#include "base/log.hpp"
#include "base/unicode.hpp"
#include "platform/append_file.hpp"

namespace corvanta::apps::gui {
namespace {

// One record, one write: the formatted line goes to the file in a single
// append, under the sink's lock, so records of different threads and the
// crash report's appends never interleave.
//
// The file is rotated while the program runs as at its start: a line that
// would make it larger than kLogRotationBytes first moves it aside. The log
// thus never takes more than about twice that, whatever floods it. A file
// that cannot be moved aside is tried again one rotation's worth later.
class OneWriteFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    OneWriteFileSink(std::filesystem::path folder, platform::AppendFile file, LogFileMade made)
        : folder_(std::move(folder)), file_(std::move(file)), made_(std::move(made)) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(folder_ / kLogFileName, ec);
        size_ = ec ? 0 : size;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        if (size_ > 0 && size_ + line.size() > limit_) rotate();
        (void)file_.append(std::string_view(line.data(), line.size()));
        size_ += line.size();
    }
    void flush_() override {}

private:
    void rotate() {
        const auto path = folder_ / kLogFileName;
        std::error_code ec;
        std::filesystem::rename(path, folder_ / kRotatedLogFileName, ec);
        if (!ec) {
            if (auto fresh = platform::AppendFile::open(path)) {
                file_ = std::move(*fresh);
                size_ = 0;
                limit_ = kLogRotationBytes;
                if (made_) made_(path);
                return;
            }
        }
        limit_ = size_ + kLogRotationBytes;
    }

    const std::filesystem::path folder_;
    platform::AppendFile file_;
    const LogFileMade made_;
    std::uintmax_t size_ = 0;
    std::uintmax_t limit_ = kLogRotationBytes;
};

std::optional<spdlog::level::level_enum> level_named(std::string_view name) {
    static constexpr std::pair<std::string_view, spdlog::level::level_enum> kLevels[] = {
        {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug}, {"info", spdlog::level::info},
        {"warn", spdlog::level::warn},   {"error", spdlog::level::err},   {"off", spdlog::level::off},
    };
    const std::string lower = base::ascii_lowercase(name);
    for (const auto& [text, level] : kLevels) {
        if (lower == text) return level;
    }
    return std::nullopt;
}

// The installed filter, read by the loggers' level callback, which the
// logging library calls without a handle of ours.
LogFilter& active_filter() {
    static auto* f = new LogFilter();  // never destroyed: loggers outlive statics
    return *f;
}

spdlog::level::level_enum active_level(std::string_view target) { return active_filter().level_for(target); }

}  // namespace

spdlog::level::level_enum LogFilter::level_for(std::string_view target) const {
    std::size_t best = 0;
    bool matched = false;
    spdlog::level::level_enum level = default_level;
    for (const auto& [prefix, l] : targets) {
        const bool covers = target == prefix ||
                            (target.size() > prefix.size() + 1 && target.starts_with(prefix) &&
                             target.substr(prefix.size(), 2) == "::");
        if (covers && (!matched || prefix.size() >= best)) {
            matched = true;
            best = prefix.size();
            level = l;
        }
    }
    return level;
}

std::optional<LogFilter> parse_log_filter(std::string_view text) {
    LogFilter filter;
    bool any = false;
    while (true) {
        const auto comma = text.find(',');
        const std::string_view directive = base::trim(text.substr(0, comma));
        if (!directive.empty()) {
            const auto eq = directive.find('=');
            if (eq == std::string_view::npos) {
                auto level = level_named(directive);
                if (!level) return std::nullopt;
                filter.default_level = *level;
            } else {
                const auto target = base::trim(directive.substr(0, eq));
                auto level = level_named(base::trim(directive.substr(eq + 1)));
                if (target.empty() || !level) return std::nullopt;
                filter.targets.emplace_back(std::string(target), *level);
            }
            any = true;
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    if (!any) return std::nullopt;
    return filter;
}

LogFilter log_filter_from(const std::optional<std::string>& value) {
    if (!value) return {};
    return parse_log_filter(*value).value_or(LogFilter{});
}

void rotate_log(const std::filesystem::path& folder) {
    std::error_code ec;
    const auto log = folder / kLogFileName;
    const auto size = std::filesystem::file_size(log, ec);
    if (ec || size <= kLogRotationBytes) return;
    std::filesystem::rename(log, folder / kRotatedLogFileName, ec);
}

base::VoidResult init_logging(const std::filesystem::path& folder, const LogFilter& filter, LogFileMade made) {
    rotate_log(folder);
    auto file = platform::AppendFile::open(folder / kLogFileName);
    if (!file) return std::move(file).error();
    auto sink = std::make_shared<OneWriteFileSink>(folder, std::move(*file), std::move(made));
    sink->set_formatter(base::log::make_formatter());
    active_filter() = filter;
    base::log::set_level_filter(&active_level);
    base::log::install_sinks({sink}, filter.default_level);
    return base::ok();
}

}  // namespace corvanta::apps::gui
