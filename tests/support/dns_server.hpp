// A scripted DNS server on loopback; its replies are built with
// dns_replies.hpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "base/ip_addr.hpp"
#include "support/dns_replies.hpp"

namespace corvanta::testing {

// Answers each datagram with what `respond` returns (nothing: stays silent).
class FakeDnsServer {
public:
    using Respond = std::function<std::optional<Bytes>(const Bytes& query)>;
    explicit FakeDnsServer(Respond respond);
    ~FakeDnsServer();
    base::SocketAddr address() const;
    int queries() const { return queries_.load(); }
    std::vector<Bytes> received() const;

private:
    asio::io_context io_;
    asio::ip::udp::socket socket_;
    Respond respond_;
    std::atomic<int> queries_{0};
    mutable std::mutex mu_;
    std::vector<Bytes> received_;
    std::thread thread_;
};

}  // namespace corvanta::testing
