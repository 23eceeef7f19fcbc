#include <chrono>

#include <gtest/gtest.h>
#include <spdlog/formatter.h>

#include "base/log.hpp"

namespace corvanta::base::log {
namespace {

std::string line_at(std::chrono::system_clock::time_point when, spdlog::level::level_enum level) {
    spdlog::details::log_msg msg(when, {}, "corvanta_core::engine", level, "正在启动引擎");
    spdlog::memory_buf_t out;
    make_formatter()->format(msg, out);
    return fmt::to_string(out);
}

TEST(LogFormat, UtcTimeWithMicrosecondsLevelTargetAndMessage) {
    using namespace std::chrono;
    struct Case {
        sys_time<nanoseconds> when;
        spdlog::level::level_enum level;
        const char* line;
    };
    const Case cases[] = {
        {sys_days{2026y / 12 / 12} + 14h + 55min + 5s + 123456789ns, spdlog::level::info,
         "2026-12-12T14:55:05.123456Z  INFO corvanta_core::engine: 正在启动引擎\n"},
        {sys_days{2024y / 2 / 29} + 23h + 59min + 59s + 999999us, spdlog::level::warn,
         "2024-02-29T23:59:59.999999Z  WARN corvanta_core::engine: 正在启动引擎\n"},
        {sys_days{1970y / 1 / 1}, spdlog::level::critical,
         "1970-01-01T00:00:00.000000Z ERROR corvanta_core::engine: 正在启动引擎\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(line_at(time_point_cast<system_clock::duration>(c.when), c.level), c.line);
    }
}

}  // namespace
}  // namespace corvanta::base::log
