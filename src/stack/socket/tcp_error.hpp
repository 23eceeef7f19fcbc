// Errors the TCP socket returns to its owner, and the small result type that
// carries them. Packet-level problems never surface here: the socket drops
// bad segments itself.
#pragma once

#include <cassert>
#include <cstdint>
#include <string_view>
#include <utility>
#include <variant>

namespace brindle {

enum class ListenError : std::uint8_t {
    // The socket is in use (any state but Closed and TimeWait) on another
    // endpoint or in another state.
    InvalidState,
    // Port 0.
    Unaddressable,
};

enum class SendError : std::uint8_t {
    // The connection no longer (or not yet) accepts data to send.
    InvalidState,
};

// The enumerator names ("InvalidState", "Unaddressable").
std::string_view debug_name(ListenError e);
std::string_view debug_name(SendError e);

// A value or an error E. For operations that only succeed or fail, T is
// std::monostate.
template <class T, class E>
class [[nodiscard]] SocketResult {
public:
    SocketResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    SocketResult(E error) : v_(std::in_place_index<1>, error) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    const T& value() const { assert(ok()); return std::get<0>(v_); }
    const T& operator*() const { return value(); }
    E error() const { assert(!ok()); return std::get<1>(v_); }

private:
    std::variant<T, E> v_;
};

using ListenResult = SocketResult<std::monostate, ListenError>;
using SendResult = SocketResult<std::size_t, SendError>;

}  // namespace brindle
