// A small host for the traffic engine, used by the end-to-end tests: reads a
// configuration file, runs one engine in place and stops it on SIGINT or
// SIGTERM, as the command-line program's `run` will.
//
//   engine_host <config.yaml>
//
// Exit status 0 after a clean stop, 1 when the configuration does not load.
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include "base/broadcast.hpp"
#include "base/log.hpp"
#include "core/engine.hpp"
#include "proto/config_file.hpp"

using namespace corvanta;

int main(int argc, char** argv) {
    // ENGINE_HOST_DEBUG=1 shows the debug records too (connection failures).
    const char* debug = std::getenv("ENGINE_HOST_DEBUG");
    base::log::install_console(debug && *debug == '1' ? spdlog::level::debug : spdlog::level::info, false);
    if (argc != 2) {
        std::fprintf(stderr, "usage: engine_host <config.yaml>\n");
        return 2;
    }
    auto config = proto::load_config_file(argv[1]);
    if (!config) {
        std::fprintf(stderr, "%s\n", config.error().report().c_str());
        return 1;
    }
    auto engine = core::Engine::from_config(std::move(*config));
    if (!engine) {
        std::fprintf(stderr, "%s\n", engine.error().report().c_str());
        return 1;
    }

    asio::io_context io;
    auto work = asio::make_work_guard(io);
    auto [tx, rx] = base::make_broadcast();
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&tx = tx](const std::error_code& ec, int) {
        if (!ec) tx.send();
    });
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            (void)co_await engine->run(std::move(rx));
            signals.cancel();
            work.reset();
            io.stop();
        },
        asio::detached);

    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });
    io.run();
    for (auto& t : threads) t.join();
    return 0;
}
