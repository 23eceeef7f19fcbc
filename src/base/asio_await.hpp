// Completion tokens and error conversion for Asio operations awaited in
// coroutines. Socket and timer operations complete as (error_code, ...)
// tuples: the data path and the control API report errors as values, never
// as exceptions.
#pragma once

#include <system_error>

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "base/error.hpp"

namespace corvanta::base {

// co_await op(..., use_tuple) yields std::tuple<error_code, results...>.
inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Asio reports OS errors in a category of its own; they are written like
// every other OS error ("<text> (os error N)").
inline Error io_error(const std::error_code& ec) {
    if (ec.category() == asio::system_category()) return Error::from_system_error(ec.value());
    return Error::from_error_code(ec);
}

}  // namespace corvanta::base
