// Naming Asio's coroutine type in a header without including Asio.
//
// A header that only declares coroutines (a route handler, a loop started by
// the server) needs no more of Asio than the name of asio::awaitable, yet
// <asio/awaitable.hpp> costs about 100,000 preprocessed lines. Such headers
// write base::Awaitable<T>, which is asio::awaitable<T> itself; the file that
// defines or awaits the coroutine includes Asio.
#pragma once

namespace asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace asio

namespace corvanta::base {

// asio::awaitable<T> with its default executor.
template <class T>
using Awaitable = asio::awaitable<T, asio::any_io_executor>;

}  // namespace corvanta::base
