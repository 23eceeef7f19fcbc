/*
 * Collects log messages in memory through a spdlog sink that the constructor installs and the
 * destructor takes out. The query methods build on one another and work on a copy of the stored
 * records, so logging can go on while a test looks at them.
 */
#include "support/log_capture.hpp"

#include <mutex>

#include <spdlog/sinks/base_sink.h>

#include "base/log.hpp"

namespace corvanta::testing {

struct LogCapture::Sink final : spdlog::sinks::base_sink<std::mutex> {
    // Shared by the sink and the readers below; the base class's own mutex is held around logging
    // calls but is not taken by these readers.
    mutable std::mutex records_mu;
    std::vector<LogRecord> records;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::lock_guard g(records_mu);
        // The message only views its name and payload, so both are copied before the call returns;
        // the payload is the bare text, without a pattern applied.
        records.push_back({msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                           std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}
};

std::ostream& operator<<(std::ostream& os, const LogRecord& r) {
    const auto level = spdlog::level::to_string_view(r.level);
    return os << std::string_view(level.data(), level.size()) << ' ' << r.target << ": " << r.text;
}

LogCapture::LogCapture(spdlog::level::level_enum level) : sink_(std::make_shared<Sink>()) {
    base::log::install_sinks({sink_}, level);
}

LogCapture::~LogCapture() { base::log::install_sinks({}, spdlog::level::info); }

std::vector<LogRecord> LogCapture::records() const {
    std::lock_guard g(sink_->records_mu);
    return sink_->records;
}

std::vector<LogRecord> LogCapture::records(std::string_view target) const {
    std::vector<LogRecord> out;
    for (auto& r : records())
        if (r.target == target) out.push_back(r);
    return out;
}

std::vector<std::string> LogCapture::texts(std::string_view target) const {
    std::vector<std::string> out;
    for (auto& r : records(target)) out.push_back(r.text);
    return out;
}

std::string LogCapture::text(std::string_view target) const {
    std::string out;
    for (auto& t : texts(target)) out += t + "\n";
    return out;
}

bool LogCapture::contains(std::string_view target, spdlog::level::level_enum level, std::string_view text) const {
    // The text must match whole: "refused" does not find a record saying "connection refused".
    for (const auto& r : records())
        if (r.target == target && r.level == level && r.text == text) return true;
    return false;
}

void LogCapture::clear() {
    std::lock_guard g(sink_->records_mu);
    sink_->records.clear();
}

}  // namespace corvanta::testing
