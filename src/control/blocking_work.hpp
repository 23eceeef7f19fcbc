// Running a blocking call (child process, file access, system table) on the
// small pool kept for such work, so that the threads carrying connections
// and traffic never wait for it.
//
//   auto query = [&runner] { return system_proxy_enabled(runner); };
//   bool on = co_await run_blocking(pool, std::move(query));
//
// The coroutine resumes on its own executor once the call has returned.
//
// Pass a named callable when it captures anything by value that is not
// trivially copyable: g++ 12 miscompiles such a lambda temporary written
// inside a co_await expression (its captured strings end up pointing into
// the caller's coroutine frame and are freed twice).
#pragma once

#include <type_traits>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "base/async_handler.hpp"

namespace corvanta::control {

template <class F, class R = std::invoke_result_t<F&>>
    requires(!std::is_void_v<R>)
asio::awaitable<R> run_blocking(asio::thread_pool& pool, F f) {
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
        [&pool](auto handler, F fn) {
            asio::post(pool, [h = base::ErasedHandler<R>(std::move(handler)), fn = std::move(fn)]() mutable {
                h.complete(fn());
            });
        },
        asio::use_awaitable, std::move(f));
}

}  // namespace corvanta::control
