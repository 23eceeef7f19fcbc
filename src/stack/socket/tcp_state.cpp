/*
 * Maps a TcpState to fixed text in two spellings, the hyphenated capitals that the fmt formatter
 * prints and the plain enumerator names. The views point at string literals, so they stay valid
 * for the whole run and nothing is allocated.
 */
#include "stack/socket/tcp_state.hpp"

namespace brindle {

std::string_view to_string(TcpState s) {
    switch (s) {
        case TcpState::Closed: return "CLOSED";
        case TcpState::Listen: return "LISTEN";
        case TcpState::SynSent: return "SYN-SENT";
        case TcpState::SynReceived: return "SYN-RECEIVED";
        case TcpState::Established: return "ESTABLISHED";
        case TcpState::FinWait1: return "FIN-WAIT-1";
        case TcpState::FinWait2: return "FIN-WAIT-2";
        case TcpState::CloseWait: return "CLOSE-WAIT";
        case TcpState::Closing: return "CLOSING";
        case TcpState::LastAck: return "LAST-ACK";
        case TcpState::TimeWait: return "TIME-WAIT";
    }
    // Reached only by a value outside the enumerators, such as 11 cast to TcpState.
    return "?";
}

std::string_view debug_name(TcpState s) {
    switch (s) {
        case TcpState::Closed: return "Closed";
        case TcpState::Listen: return "Listen";
        case TcpState::SynSent: return "SynSent";
        case TcpState::SynReceived: return "SynReceived";
        case TcpState::Established: return "Established";
        case TcpState::FinWait1: return "FinWait1";
        case TcpState::FinWait2: return "FinWait2";
        case TcpState::CloseWait: return "CloseWait";
        case TcpState::Closing: return "Closing";
        case TcpState::LastAck: return "LastAck";
        case TcpState::TimeWait: return "TimeWait";
    }
    // A new state needs a case in both switches, or it shows up as this mark.
    return "?";
}

}  // namespace brindle
