// The socket's log records along one connection's life, as operators read
// them under brindle::socket::tcp.
#include <gtest/gtest.h>

#include "../wire/test_util.hpp"
#include "tcp_peer.hpp"

namespace brindle::test {
namespace {

// Both tests drive a TcpPeer and search the captured log text for expected records. The first
// takes one connection from the handshake through data in both directions to TIME-WAIT; each
// record is searched for on its own, so their order is not checked. The second gives an
// established socket two segments it refuses and looks for the stated reasons.
TEST(TcpLog, RecordsAlongAConnection) {
    CaptureLog log("brindle::socket::tcp");
    TcpPeer p;
    p.establish();
    p.send(p.data(0, bytes(100)));
    p.advance_ms(10);
    p.poll();
    p.write(bytes(20));
    p.poll();
    p.send(p.ack(100, 20));
    p.socket.close();
    p.poll();
    p.send(p.ack(100, 21));
    // seg takes raw offsets, so 101 is the peer's SYN plus its 100 octets, and 22 covers our SYN,
    // 20 octets and FIN.
    p.send(p.seg(101, 22, TcpControl::Fin));
    p.poll();
    const std::string text = log.text();
    for (const char* record : {
             "state=LISTEN=>SYN-RECEIVED",
             "received SYN",
             "outgoing segment will send data or flags",
             "sending SYN|ACK",
             "state=SYN-RECEIVED=>ESTABLISHED",
             "rx buffer: receiving 100 octets at offset 0",
             "rx buffer: enqueueing 100 octets (now 100)",
             "starting delayed ack timer",
             "outgoing segment will acknowledge",
             "stop delayed ack timer",
             "sending ACK",
             "tx buffer: sending 20 octets at offset 0",
             "sending PSH|ACK",
             "tx buffer: dequeueing 20 octets (now 0)",
             "state=ESTABLISHED=>FIN-WAIT-1",
             "sending FIN|ACK",
             "received ACK of FIN",
             "state=FIN-WAIT-1=>FIN-WAIT-2",
             "state=FIN-WAIT-2=>TIME-WAIT",
         }) {
        EXPECT_NE(text.find(std::string(record) + "\n"), std::string::npos) << record << "\n---\n" << text;
    }
    EXPECT_NE(text.find("rtte: sampling at seq="), std::string::npos);
    // The clock stands still during the handshake, so the sample is 0: rtt (7*300+0+7)/8 = 263,
    // dev (3*100+263+3)/4 = 141, timeout 263+4*141 = 827 ms.
    EXPECT_NE(text.find("rtte: sample=0 rtt=263 dev=141 rto=0.827s"), std::string::npos) << text;
}

TEST(TcpLog, RefusalsNameTheirReason) {
    TcpPeer p;
    p.establish();
    CaptureLog log("brindle::socket::tcp");
    p.send(p.data(5000, bytes(10)));
    // This SYN sits exactly at the next expected octet, so the window check passes and only the
    // missing ACK is left to refuse.
    p.send(p.seg(1, std::nullopt, TcpControl::Syn));
    const std::string text = log.text();
    // With the peer's ISN at 1000 the segment covers 6001..6011 and the 4096-octet window
    // 1001..5097, both ends exclusive.
    EXPECT_NE(text.find("segment not in receive window (" + std::to_string(TcpPeer::kPeerIsn + 5001) + ".." +
                        std::to_string(TcpPeer::kPeerIsn + 5011) + " not intersecting " +
                        std::to_string(TcpPeer::kPeerIsn + 1) + ".." + std::to_string(TcpPeer::kPeerIsn + 1 + 4096) +
                        "), will send challenge ACK"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("expecting an ACK"), std::string::npos) << text;
}

}  // namespace
}  // namespace brindle::test
