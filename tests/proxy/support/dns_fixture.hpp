// DNS replies built by hand and a scripted DNS server on loopback.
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

namespace corvanta::proxy::testing {

using Bytes = std::vector<std::uint8_t>;

struct Record {
    std::uint16_t type = 1;
    std::uint16_t klass = 1;
    std::uint32_t ttl = 60;
    Bytes data;
};
inline Record a_record(base::Ipv4Addr a, std::uint32_t ttl = 60) {
    return Record{1, 1, ttl, Bytes(a.octets().begin(), a.octets().end())};
}
inline Record cname_record() { return Record{5, 1, 60, {3, 'w', 'w', 'w', 0xC0, 0x0C}}; }

// The reply to `query`: its header and question, QR and RA set, `rcode`, and
// the records, each named by a pointer to the question.
Bytes make_reply(const Bytes& query, const std::vector<Record>& answers, std::uint8_t rcode = 0);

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

}  // namespace corvanta::proxy::testing
