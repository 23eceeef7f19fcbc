#include "engine/counting_stream.hpp"

namespace corvanta::engine {

void CountingStream::on_read(std::size_t n) {
    upload_->fetch_add(n);
    app_->upload_bytes.fetch_add(n);
}

void CountingStream::on_written(std::size_t n) {
    download_->fetch_add(n);
    app_->download_bytes.fetch_add(n);
}

asio::awaitable<base::Result<std::size_t>> CountingStream::read(proxy::ReadBuffer buf) { return inner_.read(buf); }

asio::awaitable<base::Result<std::size_t>> CountingStream::write(proxy::WriteBuffer data) {
    return inner_.write(data);
}

asio::awaitable<base::Result<void>> CountingStream::flush() { co_return base::ok(); }

asio::awaitable<base::Result<void>> CountingStream::shutdown() { co_return inner_.shutdown(); }

asio::awaitable<base::Result<std::size_t>> CountingStream::write_vectored(std::span<const proxy::WriteBuffer> bufs) {
    for (const auto& b : bufs)
        if (!b.empty()) co_return co_await write(b);
    co_return co_await write(proxy::WriteBuffer());
}

}  // namespace corvanta::engine
