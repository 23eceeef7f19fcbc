// A plain TCP connection as a ProxyStream: what the agent hands to an
// outbound for each accepted client (no byte counting).
#pragma once

#include <asio/cancellation_signal.hpp>
#include <asio/ip/tcp.hpp>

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

    asio::ip::tcp::socket& socket() { return socket_; }

private:
    asio::ip::tcp::socket socket_;
    asio::cancellation_signal wait_cancel_;
};

}  // namespace corvanta::proxy
