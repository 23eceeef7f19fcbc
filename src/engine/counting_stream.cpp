#include "engine/counting_stream.hpp"

namespace corvanta::engine {

asio::awaitable<base::Result<std::size_t>> CountingStream::read(proxy::ReadBuffer buf) {
    auto n = co_await inner_.read(buf);
    if (n && *n > 0) {
        upload_->fetch_add(*n);
        app_->upload_bytes.fetch_add(*n);
    }
    co_return n;
}

asio::awaitable<base::Result<std::size_t>> CountingStream::write(proxy::WriteBuffer data) {
    auto n = co_await inner_.write(data);
    if (n && *n > 0) {
        download_->fetch_add(*n);
        app_->download_bytes.fetch_add(*n);
    }
    co_return n;
}

asio::awaitable<base::Result<void>> CountingStream::flush() { co_return base::ok(); }

asio::awaitable<base::Result<void>> CountingStream::shutdown() { co_return inner_.shutdown(); }

asio::awaitable<base::Result<std::size_t>> CountingStream::write_vectored(std::span<const proxy::WriteBuffer> bufs) {
    for (const auto& b : bufs)
        if (!b.empty()) co_return co_await write(b);
    co_return co_await write(proxy::WriteBuffer());
}

}  // namespace corvanta::engine
