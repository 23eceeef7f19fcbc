// The captured connection as an outbound sees it: the stack's TCP stream,
// counting the bytes of each direction into the flow's counters and the
// application's totals as they pass.
//
// Upload is what the application sends (read from the stream), download what
// is delivered to it (written to the stream). A read or write that fails or
// moves no byte adds nothing; each completed one costs two atomic additions
// (three when the flow's outbound is proxied: the application's proxied
// bytes).
//
// A flow that connects before its owner is known (flow_owner.hpp) gets its
// counters only then: until the owner is known its reads, writes and
// shutdown wait, and they fail when the flow is to end. Let go before that,
// it leaves the connection open to the lookup, which closes it. Its share of
// the descriptor budget is charged to the owner by the lookup.
#pragma once

#include <memory>

#include "base/descriptor_budget.hpp"
#include "engine/connection_tracker.hpp"
#include "engine/fake_ip_pool.hpp"
#include "engine/flow_owner.hpp"
#include "netstack/tcp_stream.hpp"
#include "proxy/proxy_stream.hpp"

namespace corvanta::engine {

// The counting happens as the stack's stream completes each call (it tells
// its observer), so a read or write here is the stream's own, without a
// coroutine in between: an idle connection waits in a read for most of its
// life, and each coroutine in that chain is memory held for that long.
class CountingStream final : public proxy::ProxyStream,
                             private proxy::QueueAccess,
                             private netstack::TcpStream::Observer {
public:
    CountingStream(netstack::TcpStream inner, FlowRegistration counters)
        : inner_(std::move(inner)),
          upload_(std::move(counters.upload)),
          download_(std::move(counters.download)),
          app_(std::move(counters.app)),
          proxied_(counters.proxied) {
        inner_.observe(this);
    }
    CountingStream(netstack::TcpStream inner, std::shared_ptr<LateOwner> owner)
        : inner_(std::move(inner)), late_(std::move(owner)) {
        inner_.observe(this);
    }
    CountingStream(const CountingStream&) = delete;
    CountingStream& operator=(const CountingStream&) = delete;
    ~CountingStream() override;

    asio::awaitable<base::Result<std::size_t>> read(proxy::ReadBuffer buf) override;
    asio::awaitable<base::Result<std::size_t>> write(proxy::WriteBuffer data) override;
    // The stack's stream takes every write at once: nothing to flush.
    asio::awaitable<base::Result<void>> flush() override;
    // Ends the direction towards the application (FIN after queued data).
    asio::awaitable<base::Result<void>> shutdown() override;
    asio::awaitable<base::Result<std::size_t>> write_vectored(std::span<const proxy::WriteBuffer> bufs) override;
    bool is_write_vectored() const override { return false; }
    void wait_readable(const asio::any_io_executor& executor, ReadyHandler ready) override {
        inner_.wait_readable(executor, std::move(ready));
    }
    void cancel_wait_readable() override { inner_.cancel_wait_readable(); }
    // Not before the owner is known: until then reads and writes wait.
    proxy::QueueAccess* queues() override { return late_ ? nullptr : this; }
    // Its share of the descriptor budget may then be taken back.
    void half_closed(std::function<void()> close) override {
        if (descriptors_) descriptors_->reclaimable(std::move(close));
    }
    void half_closed_busy() override {
        if (descriptors_) descriptors_->not_reclaimable();
    }
    // (A stream still waiting for its owner is the lookup's to close.)
    void abort() override {
        if (!late_) inner_.abort();
    }

    // Keeps the flow's hold on the fake address it dialled for as long as
    // the stream, that is the connection, lives.
    void keep(FakeIpHold destination) { destination_ = std::move(destination); }
    // Keeps the flow's share of the descriptor budget. Every outbound that
    // opens an upstream socket lets its stream go only once that socket is
    // closed, so the stream is the place to hold it, at no allocation of
    // its own. A late owner charges it once the owner is known.
    void keep(std::optional<base::DescriptorBudget::Share> descriptors) {
        if (late_) late_->charge_share(nullptr);
        descriptors_.reset();
        if (descriptors) descriptors_.emplace(std::move(*descriptors));
        if (late_ && descriptors_) late_->charge_share(&*descriptors_);
    }

private:
    std::optional<base::Result<std::size_t>> read_in_place(Drain drain) override {
        return inner_.read_in_place(drain);
    }
    std::optional<base::Result<std::size_t>> write_in_place(Fill fill, std::size_t max) override {
        return inner_.write_in_place(fill, max);
    }
    asio::awaitable<base::Result<void>> wait_writable() override { return inner_.wait_writable(); }
    void on_read(std::size_t n) override;
    void on_written(std::size_t n) override;
    // Waits for a late owner and takes the counters; false when the flow is
    // to end.
    asio::awaitable<bool> owner_known();
    asio::awaitable<base::Result<std::size_t>> read_when_owned(proxy::ReadBuffer buf);
    asio::awaitable<base::Result<std::size_t>> write_when_owned(proxy::WriteBuffer data);

    netstack::TcpStream inner_;
    ByteCounter upload_;
    ByteCounter download_;
    std::shared_ptr<AppTraffic> app_;
    bool proxied_ = false;  // counts into the application's proxied bytes too
    std::shared_ptr<LateOwner> late_;
    FakeIpHold destination_;
    std::optional<base::DescriptorBudget::Share> descriptors_;
};

}  // namespace corvanta::engine
