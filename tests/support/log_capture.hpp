// Captures the records of every logger while a test runs, and restores the
// default (no sinks, level info) when it goes away.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>

namespace corvanta::testing {

struct LogRecord {
    spdlog::level::level_enum level;
    std::string target;
    std::string text;
    bool operator==(const LogRecord&) const = default;
};
// "<level> <target>: <text>", for the messages of failed expectations.
std::ostream& operator<<(std::ostream& os, const LogRecord& r);

class LogCapture {
public:
    explicit LogCapture(spdlog::level::level_enum level = spdlog::level::trace);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const;
    std::vector<LogRecord> records(std::string_view target) const;
    // The texts of one target's records, in order.
    std::vector<std::string> texts(std::string_view target) const;
    // The same as one string, each text ended by a line break.
    std::string text(std::string_view target) const;
    bool contains(std::string_view target, spdlog::level::level_enum level, std::string_view text) const;
    void clear();

private:
    struct Sink;
    std::shared_ptr<Sink> sink_;
};

}  // namespace corvanta::testing
