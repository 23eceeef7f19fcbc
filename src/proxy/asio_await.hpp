// Completion tokens used throughout the outbounds (private to this folder).
// Socket operations complete as (error_code, ...) tuples: the data path
// reports errors as values, never as exceptions.
#pragma once

#include <system_error>

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "base/error.hpp"
#include "base/ip_addr.hpp"

namespace corvanta::proxy::detail {

inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Asio reports OS errors in a category of its own; they are written like
// every other OS error ("<text> (os error N)").
inline base::Error io_error(const std::error_code& ec) {
    if (ec.category() == asio::system_category()) return base::Error::from_errno(ec.value());
    return base::Error::from_error_code(ec);
}

}  // namespace corvanta::proxy::detail
