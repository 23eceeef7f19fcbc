// TcpState: the connection states of RFC 9293. This stack only ever opens
// passively, so SynSent exists for completeness of the numbering and is
// never entered.
#pragma once

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace brindle {

enum class TcpState : std::uint8_t {
    Closed = 0,
    Listen = 1,
    SynSent = 2,
    SynReceived = 3,
    Established = 4,
    FinWait1 = 5,
    FinWait2 = 6,
    CloseWait = 7,
    Closing = 8,
    LastAck = 9,
    TimeWait = 10,
};

// "CLOSED", "LISTEN", "SYN-SENT", ... "TIME-WAIT" (the log records' form).
std::string_view to_string(TcpState s);
// The enumerator name: "Closed", "Listen", ... "TimeWait".
std::string_view debug_name(TcpState s);

}  // namespace brindle

template <>
struct fmt::formatter<brindle::TcpState> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(brindle::TcpState s, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(brindle::to_string(s), ctx);
    }
};
