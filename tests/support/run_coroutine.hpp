// Running a coroutine from a test's plain code. A coroutine that never ends
// (a lost wake-up, a peer that never answers) fails the test after a bounded
// time instead of hanging the whole test program.
#pragma once

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

namespace corvanta::testing {

struct RunOptions {
    int threads = 1;  // threads that run the io_context
    std::chrono::milliseconds limit = std::chrono::seconds(60);
};

namespace detail {

// A plain coroutine rather than a lambda, so that the task and the promise
// live in its frame. A std::promise also serves values that cannot be
// default-constructed (base::Result), which asio::use_future cannot.
template <class T>
asio::awaitable<void> deliver(asio::awaitable<T> task, std::shared_ptr<std::promise<T>> promise) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            promise->set_value();
        } else {
            promise->set_value(co_await std::move(task));
        }
    } catch (...) {
        promise->set_exception(std::current_exception());
    }
}

}  // namespace detail

// Starts `task` on `io`; the future gives its value (or its exception) once
// something runs `io` far enough.
template <class T>
std::future<T> start_coroutine(asio::io_context& io, asio::awaitable<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    asio::co_spawn(io, detail::deliver(std::move(task), std::move(promise)), asio::detached);
    return future;
}

// Runs `task` on `io` until the task and everything else on `io` has ended,
// and returns its value (rethrows its exception). Throws when that takes
// longer than `options.limit`; `io` is stopped then. Values that hold sockets
// belong to `io`, which must outlive them.
template <class T>
T run_coroutine(asio::io_context& io, asio::awaitable<T> task, RunOptions options = {}) {
    io.restart();
    auto future = start_coroutine(io, std::move(task));
    const auto deadline = std::chrono::steady_clock::now() + options.limit;
    std::vector<std::thread> helpers;
    for (int i = 1; i < options.threads; ++i) helpers.emplace_back([&] { io.run_until(deadline); });
    io.run_until(deadline);
    for (auto& t : helpers) t.join();
    if (!io.stopped()) {
        io.stop();
        throw std::runtime_error("the coroutine did not end within " + std::to_string(options.limit.count()) + " ms");
    }
    return future.get();
}

// The same on a fresh io_context, for values that hold no socket.
template <class T>
T run_coroutine(asio::awaitable<T> task, RunOptions options = {}) {
    asio::io_context io;
    return run_coroutine(io, std::move(task), options);
}

}  // namespace corvanta::testing
