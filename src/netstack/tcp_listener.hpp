// The stack's TCP listener: yields every connection the stack accepted, once
// its handshake is complete, with the application's end as `local` and the
// destination it dialled as `remote`. Ends when the stack ends.
#pragma once

#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "base/ip_addr.hpp"
#include "base/result.hpp"
#include "netstack/tcp_stream.hpp"

namespace corvanta::netstack {

namespace detail {
struct StackShared;
}

struct AcceptedStream {
    TcpStream stream;
    base::SocketAddr local;
    base::SocketAddr remote;
};

class TcpListener {
public:
    explicit TcpListener(std::shared_ptr<detail::StackShared> shared) : shared_(std::move(shared)) {}
    TcpListener(TcpListener&&) noexcept = default;
    TcpListener& operator=(TcpListener&&) noexcept = default;

    // The next accepted connection; no value once the stack has ended.
    asio::awaitable<std::optional<base::Result<AcceptedStream>>> accept();

private:
    std::shared_ptr<detail::StackShared> shared_;
};

}  // namespace corvanta::netstack
