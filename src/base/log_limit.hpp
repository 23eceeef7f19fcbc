// A limit on how many lines one log site writes, for the lines that anyone
// can cause at will: one per DNS query, per captured connection, per client
// of the agent, per request. Without it a flood of those (65,000 DNS queries
// take a few seconds) writes megabytes of log and, left running, fills the
// disk under a log file.
//
// A site writes at most `lines` lines in a spell of `spell` that starts with
// its first line; what it is asked to write beyond that is counted and left
// out. The first line after the spell writes one record of how many lines
// were left out (with the site's text, so that a reader knows which) before
// itself. A flood thus costs one spell's lines and one count per spell.
// Lines below their logger's level are neither written nor counted. Sinks
// installed anew (base::log::install_sinks) start a new spell, and what the
// old ones missed is not reported to them.
//
// Each site holds its limit in a function-local static: process-wide like the
// log file whose room it guards, whichever thread or Runtime writes the line.
//
//   static base::log::LogLimit answers;   // one per site, shared by threads
//   answers.info(lg(), "[Fake-IP DNS] 解析域名: [{}] -> Fake-IP [{}]", name, address);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

#include <spdlog/logger.h>

namespace corvanta::base::log {

class LogLimit {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::size_t kLines = 50;
    static constexpr std::chrono::seconds kSpell{10};

    explicit LogLimit(std::size_t lines = kLines, std::chrono::steady_clock::duration spell = kSpell,
                      Clock clock = &std::chrono::steady_clock::now)
        : lines_(lines == 0 ? 1 : lines), spell_(spell), clock_(std::move(clock)) {}
    LogLimit(const LogLimit&) = delete;
    LogLimit& operator=(const LogLimit&) = delete;

    template <typename... Args>
    void info(spdlog::logger& log, fmt::format_string<Args...> text, Args&&... args) {
        write(log, spdlog::level::info, text, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void warn(spdlog::logger& log, fmt::format_string<Args...> text, Args&&... args) {
        write(log, spdlog::level::warn, text, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void write(spdlog::logger& log, spdlog::level::level_enum level, fmt::format_string<Args...> text,
               Args&&... args) {
        if (!log.should_log(level)) return;
        const Pass pass = take();
        // The count, then the site's text with its placeholders.
        if (pass.left_out > 0) log.log(level, "同类记录过于频繁，已省略 {} 条: {}", pass.left_out, fmt::string_view(text));
        if (pass.write) log.log(level, text, std::forward<Args>(args)...);
    }

private:
    struct Pass {
        bool write = false;
        std::uint64_t left_out = 0;  // to report before the line
    };
    Pass take();

    const std::size_t lines_;
    const std::chrono::steady_clock::duration spell_;
    const Clock clock_;
    std::mutex mu_;
    bool started_ = false;
    std::uint64_t generation_ = 0;
    std::chrono::steady_clock::time_point spell_start_{};
    std::size_t written_ = 0;
    std::uint64_t left_out_ = 0;
};

}  // namespace corvanta::base::log
