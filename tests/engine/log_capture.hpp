// Captures the records of every logger while a test runs.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "base/log.hpp"

namespace corvanta::testing {

// Collects log messages in memory so that a test can read them back. Constructing a LogCapture
// installs its sink at the given level; destroying it installs an empty sink list at info, not the
// sinks that were there before. The sink appends to a vector under a mutex, and readers get
// copies, so other threads may log while a test inspects the result.
struct LogRecord {
    spdlog::level::level_enum level;
    std::string target;
    std::string text;
};

class LogCapture {
public:
    explicit LogCapture(spdlog::level::level_enum level = spdlog::level::trace) : sink_(std::make_shared<Sink>()) {
        base::log::install_sinks({sink_}, level);
    }
    ~LogCapture() { base::log::install_sinks({}, spdlog::level::info); }

    std::vector<LogRecord> records() const {
        std::lock_guard g(sink_->records_mu);
        return sink_->records;
    }
    std::vector<LogRecord> records(std::string_view target) const {
        std::vector<LogRecord> out;
        for (auto& r : records())
            if (r.target == target) out.push_back(r);
        return out;
    }
    void clear() {
        std::lock_guard g(sink_->records_mu);
        sink_->records.clear();
    }

private:
    struct Sink final : spdlog::sinks::base_sink<std::mutex> {
        mutable std::mutex records_mu;
        std::vector<LogRecord> records;

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            std::lock_guard g(records_mu);
            // The message only refers to its name and payload, so both are copied into strings
            // that outlive this call.
            records.push_back({msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                               std::string(msg.payload.data(), msg.payload.size())});
        }
        void flush_() override {}
    };
    std::shared_ptr<Sink> sink_;
};

}  // namespace corvanta::testing
