/*
 * Waits for the platform's stop signals through asio. watch_ctrl_c registers a one-shot handler,
 * and wait_for_ctrl_c blocks on a future which that handler fulfils, so another thread must be
 * running the io_context.
 */
#include "apps/host/ctrl_c.hpp"

#include <future>
#include <memory>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include "platform/program_shell.hpp"

namespace corvanta::apps::host {

base::Result<void> watch_ctrl_c(asio::io_context& io, std::function<void()> on_signal) {
    auto signals = std::make_shared<asio::signal_set>(io);
    for (int signal : platform::stop_signals()) {
        std::error_code ec;
        signals->add(signal, ec);
        // Returning here drops the set, and with it the signals already added.
        if (ec) return base::Error::from_error_code(ec);
    }
    // The handler holds the set, so the registration lives until it fires.
    signals->async_wait([signals, on_signal = std::move(on_signal)](const std::error_code& e, int) {
        signals->clear();
        if (!e) on_signal();
    });
    return base::ok();
}

base::Result<void> wait_for_ctrl_c(asio::io_context& io) {
    // Shared with the handler, which may outlast this call's frame.
    auto arrived = std::make_shared<std::promise<void>>();
    auto done = arrived->get_future();
    auto watching = watch_ctrl_c(io, [arrived] { arrived->set_value(); });
    if (!watching) return watching;
    done.wait();
    return base::ok();
}

}  // namespace corvanta::apps::host
