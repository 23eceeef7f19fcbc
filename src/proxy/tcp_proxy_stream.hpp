// A plain TCP connection as a ProxyStream: what the agent hands to an
// outbound for each accepted client (no byte counting).
#pragma once

#include <optional>

#include <asio/cancellation_signal.hpp>
#include <asio/ip/tcp.hpp>

#include "base/descriptor_budget.hpp"
#include "proxy/proxy_stream.hpp"

namespace corvanta::proxy {

class TcpProxyStream final : public ProxyStream {
public:
    explicit TcpProxyStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

    asio::awaitable<base::Result<std::size_t>> read(ReadBuffer buf) override;
    asio::awaitable<base::Result<std::size_t>> write(WriteBuffer data) override;
    asio::awaitable<base::Result<void>> flush() override;
    asio::awaitable<base::Result<void>> shutdown() override;
    asio::awaitable<base::Result<std::size_t>> write_vectored(std::span<const WriteBuffer> bufs) override;
    bool is_write_vectored() const override { return true; }
    void wait_readable(const asio::any_io_executor& executor, ReadyHandler ready) override;
    void cancel_wait_readable() override;
    // Its share of the descriptor budget, if it holds one, may then be
    // taken back.
    void half_closed(std::function<void()> close) override;
    void half_closed_busy() override;
    // Closes the socket with a reset (no lingering).
    void abort() override;

    // Holds the client's share of the descriptor budget for as long as the
    // stream: an outbound lets its stream go only once its upstream socket
    // is closed.
    void keep(base::DescriptorBudget::Share descriptors) { descriptors_.emplace(std::move(descriptors)); }

    asio::ip::tcp::socket& socket() { return socket_; }

private:
    // (First: given back once the socket is closed.)
    std::optional<base::DescriptorBudget::Share> descriptors_;
    asio::ip::tcp::socket socket_;
    asio::cancellation_signal wait_cancel_;
};

}  // namespace corvanta::proxy
