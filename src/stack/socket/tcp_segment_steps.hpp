// What the steps of TcpSocket::process() hand one another (private to the
// socket's ingress: tcp_ingress.cpp and the state machine it includes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "stack/socket/tcp_socket.hpp"

namespace brindle {

// How a step of process() lets the segment go on or ends its processing.
// The step only decides; process() builds the reply, so that it is
// constructed once, straight into the return value.
enum class TcpSocket::Verdict : std::uint8_t {
    Proceed,    // on to the next step
    Drop,       // stop here, no reply
    Reset,      // stop here, answer with a RST
    Challenge,  // stop here, answer with a (rate-limited) challenge ACK
};

// The receive window and the segment's place against it (step 2); step 4
// looks at them again, step 9 stores `kept`.
struct TcpSocket::SegmentCut {
    SeqNumber window_start;
    SeqNumber window_end;
    SeqNumber segment_start;
    SeqNumber segment_end;
    // The segment's payload; none for a listener, which takes no data with
    // a SYN.
    std::span<const std::uint8_t> payload;
    // The part of `payload` inside the window, and where it starts counted
    // from window_start.
    std::span<const std::uint8_t> kept;
    std::size_t offset = 0;
};

// What the segment's acknowledgement covers (step 3).
struct TcpSocket::AckCoverage {
    std::size_t acked = 0;  // octets of the send buffer
    bool of_fin = false;    // our FIN as well
    bool all = false;       // everything sent so far
};

// Where step 9 put the payload.
enum class TcpSocket::Stored : std::uint8_t {
    Nothing,    // nothing kept, or the assembler had no room for another hole
    InOrder,    // at the front, with no hole before or after
    AroundGap,  // ahead of a hole, or filling one
};

}  // namespace brindle
