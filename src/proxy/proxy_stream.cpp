/*
 * Defaults for streams with no gathered write or readiness signal of their own.
 */
#include "proxy/proxy_stream.hpp"

#include <asio/post.hpp>

namespace corvanta::proxy {

asio::awaitable<base::Result<std::size_t>> ProxyStream::write_vectored(std::span<const WriteBuffer> bufs) {
    for (const auto& b : bufs) {
        if (!b.empty()) co_return co_await write(b);
    }
    co_return std::size_t{0};
}

void ProxyStream::wait_readable(const asio::any_io_executor& executor, ReadyHandler ready) {
    // Posted rather than called, so that ready never runs inside the caller's wait_readable.
    asio::post(executor, [ready = std::move(ready)] { ready(std::error_code()); });
}

}  // namespace corvanta::proxy
