/*
 * Runs one flow through an outbound and captures log output for tests. The outbound's coroutine
 * runs on its own thread while the calling thread plays the application with blocking socket
 * calls.
 */
#include "support/flow.hpp"

#include <algorithm>

#include <spdlog/pattern_formatter.h>

#include "base/log.hpp"
#include "proxy/tcp_proxy_stream.hpp"

namespace corvanta::proxy::testing {

namespace {

FlowResult run(const Outbound& outbound, const proto::TargetAddr& target, const Bytes& payload,
               Exchange (*play)(tcp::socket&, const Bytes&)) {
    asio::io_context outside, io;
    auto pair = make_socket_pair(outside, io);
    auto fut = spawn(io, outbound.handle(std::make_unique<TcpProxyStream>(std::move(pair.flow)), target));
    std::thread runner([&] { io.run(); });
    auto seen = play(pair.app, payload);
    // io.run() returns once the flow has no work left, so the future is ready when it is read
    // below.
    runner.join();
    return FlowResult{std::move(*fut.get()), std::move(seen)};
}

}  // namespace

FlowResult run_flow(const Outbound& outbound, const proto::TargetAddr& target, const Bytes& payload) {
    return run(outbound, target, payload, exchange);
}

FlowResult run_echo_flow(const Outbound& outbound, const proto::TargetAddr& target, const Bytes& payload) {
    return run(outbound, target, payload, echo_exchange);
}

LogCapture::LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000)) {
    // Logger name, level and message, without a timestamp, so that contains() can compare whole
    // lines.
    sink_->set_formatter(std::make_unique<spdlog::pattern_formatter>("%n|%l|%v"));
    base::log::install_sinks({sink_}, spdlog::level::trace);
}

LogCapture::~LogCapture() { base::log::install_sinks({}, spdlog::level::info); }

std::vector<std::string> LogCapture::lines() const { return sink_->last_formatted(); }

bool LogCapture::contains(const std::string& line) const {
    auto all = lines();
    // The formatter ends each line with a newline, which must go before the exact comparison.
    for (auto& l : all) {
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        if (l == line) return true;
    }
    return false;
}

}  // namespace corvanta::proxy::testing
