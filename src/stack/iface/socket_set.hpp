// SocketSet: the stack's sockets in numbered slots, and SocketHandle, the
// slot number that names one.
//
// Slots are never taken out of the list: removing a socket empties its slot
// and the next add reuses the first empty one, so handles stay small and a
// walk visits sockets in slot order. A handle that names an empty slot, a
// slot beyond the list or a socket of another kind is a caller error
// (StackPanic).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "stack/iface/socket_meta.hpp"
#include "stack/socket/icmp_socket.hpp"
#include "stack/socket/tcp_socket.hpp"
#include "stack/socket/udp_socket.hpp"

namespace brindle {

using Socket = std::variant<TcpSocket, UdpSocket, IcmpSocket>;

struct SocketItem {
    SocketMeta meta;
    Socket socket;
};

class SocketSet {
public:
    SocketSet() = default;
    SocketSet(SocketSet&&) = default;
    SocketSet& operator=(SocketSet&&) = default;

    SocketHandle add(Socket socket);

    // The socket of the handle's slot, which must hold a T.
    template <class T>
    T& get(SocketHandle handle) {
        T* s = std::get_if<T>(&item(handle).socket);
        if (s == nullptr) wrong_type();
        return *s;
    }
    template <class T>
    const T& get(SocketHandle handle) const {
        return const_cast<SocketSet*>(this)->get<T>(handle);
    }

    // Takes the socket out; its slot becomes empty.
    Socket remove(SocketHandle handle);

    // Occupied slots.
    std::size_t size() const { return occupied_; }
    bool empty() const { return occupied_ == 0; }
    // Slots in the list, empty ones included.
    std::size_t slot_count() const { return slots_.size(); }

    // Calls f(SocketItem&) for every occupied slot in slot order.
    template <class F>
    void for_each(F&& f) {
        for (std::optional<SocketItem>& slot : slots_)
            if (slot) f(*slot);
    }
    template <class F>
    void for_each(F&& f) const {
        for (const std::optional<SocketItem>& slot : slots_)
            if (slot) f(*slot);
    }

private:
    SocketItem& item(SocketHandle handle);
    [[noreturn]] static void wrong_type();

    std::vector<std::optional<SocketItem>> slots_;
    std::size_t occupied_ = 0;
};

}  // namespace brindle
