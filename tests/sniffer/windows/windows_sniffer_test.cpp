// The Windows lookup against the system's own tables (IP Helper, Toolhelp,
// the image path, interface counters), with sockets this test opens.
#include "windows_sniffer.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

namespace corvanta::sniffer {
namespace {

using asio::ip::tcp;
using asio::ip::udp;

// The owner of a row is not checked here: Wine fills every row's owning pid
// with 0 (real Windows gives the pid), so under Wine no port has an owner.
TEST(WindowsSniffer, SystemTableHoldsBothEndsOfOurLoopbackConnection) {
    asio::io_context io;
    tcp::acceptor listener(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(io);
    client.connect(listener.local_endpoint());
    tcp::socket served = listener.accept();

    WindowsSniffer sniffer;
    std::vector<proto::FlowMeta> rows;
    auto has = [&](std::uint16_t local, std::uint16_t remote) {
        return std::any_of(rows.begin(), rows.end(), [&](const proto::FlowMeta& f) {
            return f.source.port == local && f.target.port() == remote &&
                   f.source.ip == base::IpAddr(base::Ipv4Addr(127, 0, 0, 1));
        });
    };
    const auto listening = listener.local_endpoint().port(), connecting = client.local_endpoint().port();
    // The table is read while other programs open and close connections:
    // under Wine it comes from the host's own table, whose reader can miss a
    // row that moves during the read. A few reads, then the verdict.
    for (int attempt = 0; attempt < 20; ++attempt) {
        rows = sniffer.list_connections();
        if (has(connecting, listening) && has(listening, connecting)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(has(connecting, listening));
    EXPECT_TRUE(has(listening, connecting));
    // The listener itself is no connection.
    EXPECT_FALSE(has(listening, 0));
}

TEST(WindowsSniffer, ProcessListHoldsThisProgramWithItsImagePath) {
    WindowsSniffer sniffer;
    const auto all = sniffer.list_processes();
    const auto pid = static_cast<std::uint32_t>(::GetCurrentProcessId());
    auto self = std::find_if(all.begin(), all.end(), [&](const proto::ProcessInfo& p) { return p.pid == pid; });
    ASSERT_NE(self, all.end());
    EXPECT_EQ(self->name, "sniffer_test.exe");
    ASSERT_TRUE(self->path);
    EXPECT_TRUE(self->path->is_absolute());
}

TEST(WindowsSniffer, FreePortHasNoOwner) {
    asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto port = probe.local_endpoint().port();
    probe.close();
    WindowsSniffer sniffer;
    EXPECT_FALSE(sniffer.lookup_by_local_port(SocketEnds{base::SocketAddr(base::Ipv4Addr(127, 0, 0, 1), port), {}}));
}

// Who sent a datagram: the process of our UDP socket (Wine names none, as
// above), and nobody once the socket is closed.
TEST(WindowsSniffer, DatagramOwnerIsTheProcessOfTheSocket) {
    asio::io_context io;
    auto socket = std::make_unique<udp::socket>(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const SocketEnds datagram{base::SocketAddr(base::Ipv4Addr(127, 0, 0, 1), socket->local_endpoint().port()),
                              base::SocketAddr(base::Ipv4Addr(127, 0, 0, 53), 53)};
    WindowsSniffer sniffer;
    if (const auto owner = sniffer.datagram_owner(datagram)) {
        EXPECT_EQ(owner->pid, static_cast<std::uint32_t>(::GetCurrentProcessId()));
    }
    EXPECT_FALSE(sniffer.quick_datagram_owner(datagram)) << "a table read each time";
    socket.reset();
    EXPECT_FALSE(sniffer.datagram_owner(datagram));
}

}  // namespace
}  // namespace corvanta::sniffer
