// A small pool of threads for blocking system queries (the process lookup's
// reads of the system TCP table), so that the threads that carry traffic
// never wait on them.
#pragma once

#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace corvanta::engine {

// Created on first use; lives until the process ends.
asio::thread_pool& blocking_pool();

// GCC 12 may destroy the temporaries and argument objects of a co_await
// expression twice; the function therefore travels by reference to named
// objects that outlive the wait.
namespace detail {
template <class F>
asio::awaitable<std::invoke_result_t<F&>> call_now(F& f) {
    co_return f();
}
}  // namespace detail

// Runs `f` on the pool and resumes the caller on its own executor with the
// result; `f` must stay alive until then. The result type must be
// default-constructible.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F& f) {
    using R = std::invoke_result_t<F&>;
    R result = co_await asio::co_spawn(blocking_pool(), detail::call_now(f), asio::use_awaitable);
    co_return result;
}

}  // namespace corvanta::engine
