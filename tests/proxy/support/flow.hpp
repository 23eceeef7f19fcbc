// One flow through an outbound, driven from the application's side.
#pragma once

#include <spdlog/sinks/ringbuffer_sink.h>

#include "proxy/outbound.hpp"
#include "support/loopback.hpp"

namespace corvanta::proxy::testing {

struct FlowResult {
    base::Result<void> result;
    Exchange seen;  // what the application read back
};

// Hands one side of a loopback pair to `outbound` as the client stream and
// plays the application on the other: sends `payload`, half-closes, reads to
// end of stream.
FlowResult run_flow(const Outbound& outbound, const proto::TargetAddr& target, const Bytes& payload);
// The same with echo_exchange: for an echoing target behind a proxy that
// ends the whole connection at the first half-close.
FlowResult run_echo_flow(const Outbound& outbound, const proto::TargetAddr& target, const Bytes& payload);

// Captures every log record (all targets, level trace) while alive.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> lines() const;  // "<target>|<level>|<message>"
    bool contains(const std::string& line) const;

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace corvanta::proxy::testing
