/*
 * Holds a captured connection's reads, writes and shutdown until its owner is known, then passes
 * them to the inner stream. late_ is the switch: while it is set, calls go through owner_known(),
 * which installs the counters and clears it. The inner stream reports completed bytes back through
 * on_read and on_written.
 */
#include "engine/counting_stream.hpp"

namespace corvanta::engine {

CountingStream::~CountingStream() {
    if (!late_) return;
    // The lookup may hold a pointer to descriptors_, a member of this object, so it is withdrawn
    // first. The observer, also this object, is removed before inner_ moves to the lookup, which
    // outlives it.
    late_->charge_share(nullptr);
    inner_.observe(nullptr);
    late_->keep_open(std::move(inner_));
}

void CountingStream::on_read(std::size_t n) {
    // With proxied_ set, reading 1500 bytes and then writing 500 leaves proxied_bytes 2000 higher,
    // since both directions add to it.
    upload_->fetch_add(n);
    app_->upload_bytes.fetch_add(n);
    if (proxied_) app_->proxied_bytes.fetch_add(n);
}

void CountingStream::on_written(std::size_t n) {
    download_->fetch_add(n);
    app_->download_bytes.fetch_add(n);
    if (proxied_) app_->proxied_bytes.fetch_add(n);
}

asio::awaitable<base::Result<std::size_t>> CountingStream::read(proxy::ReadBuffer buf) {
    if (late_) return read_when_owned(buf);
    return inner_.read(buf);
}

asio::awaitable<base::Result<std::size_t>> CountingStream::write(proxy::WriteBuffer data) {
    if (late_) return write_when_owned(data);
    return inner_.write(data);
}

asio::awaitable<bool> CountingStream::owner_known() {
    // (A copy: the other direction may take the counters meanwhile.)
    std::shared_ptr<LateOwner> late = late_;
    if (!late) co_return true;
    const std::optional<FlowRegistration> reg = co_await late->wait();
    if (!reg) co_return false;
    // A read and a write can both be waiting. The first to resume installs the counters and resets
    // late_; the second finds it empty and skips this.
    if (late_) {
        upload_ = reg->upload;
        download_ = reg->download;
        app_ = reg->app;
        proxied_ = reg->proxied;
        late_.reset();
    }
    co_return true;
}

// (The results of co_await are named before they are tested: g++ 12
// miscompiles a co_await inside a condition.)
asio::awaitable<base::Result<std::size_t>> CountingStream::read_when_owned(proxy::ReadBuffer buf) {
    const bool owned = co_await owner_known();
    if (!owned) co_return base::Error(late_->end_reason());
    base::Result<std::size_t> n = co_await inner_.read(buf);
    co_return n;
}

asio::awaitable<base::Result<std::size_t>> CountingStream::write_when_owned(proxy::WriteBuffer data) {
    const bool owned = co_await owner_known();
    if (!owned) co_return base::Error(late_->end_reason());
    base::Result<std::size_t> n = co_await inner_.write(data);
    co_return n;
}

asio::awaitable<base::Result<void>> CountingStream::flush() { co_return base::ok(); }

asio::awaitable<base::Result<void>> CountingStream::shutdown() {
    // A FIN would let the application go before its owner is found.
    const bool owned = co_await owner_known();
    if (!owned) co_return base::Error(late_->end_reason());
    co_return inner_.shutdown();
}

asio::awaitable<base::Result<std::size_t>> CountingStream::write_vectored(std::span<const proxy::WriteBuffer> bufs) {
    for (const auto& b : bufs)
        if (!b.empty()) co_return co_await write(b);
    co_return co_await write(proxy::WriteBuffer());
}

}  // namespace corvanta::engine
