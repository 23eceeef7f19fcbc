// SocketSet: the stack's sockets in numbered slots, and SocketHandle, the
// slot number that names one.
//
// Slots are never taken out of the list: removing a socket empties its slot
// and the next add reuses the first empty one, so handles stay small and a
// walk visits sockets in slot order. A handle that names an empty slot, a
// slot beyond the list or a socket of another kind is a caller error
// (StackPanic).
//
// Beside the slots the set keeps what lets the interface work in proportion
// to the sockets that have work rather than to all of them (with tens of
// thousands of mostly idle connections, a walk over every socket per packet
// or per poll is what would limit the stack):
//  - a demultiplexing index from a TCP socket's connection (both ends) or,
//    while it listens, its listen endpoint to the socket;
//  - a schedule: each socket's next poll time in a heap, so the earliest one
//    and the sockets due now are found without a walk;
//  - the activity list: sockets the interface gave a segment to or let send,
//    which the owner looks at after a poll.
// The index and the schedule are refreshed lazily for the sockets marked as
// changed. `get` (for modification), `add`, `for_each` and `touch` mark; so a
// socket changed through a reference from `get` must be changed before the
// next poll of the interface, not later through the same reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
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

    // The socket of the handle's slot, which must hold a T; marked as changed.
    template <class T>
    T& get(SocketHandle handle) {
        T* s = std::get_if<T>(&item(handle).socket);
        if (s == nullptr) wrong_type();
        mark_changed(handle.index);
        return *s;
    }
    template <class T>
    const T& get(SocketHandle handle) const {
        const T* s = std::get_if<T>(&const_cast<SocketSet*>(this)->item(handle).socket);
        if (s == nullptr) wrong_type();
        return *s;
    }
    bool contains(SocketHandle handle) const { return handle.index < slots_.size() && slots_[handle.index].item; }
    // The handle's item, not marked: for the interface, which marks what it
    // changes with `touch`.
    SocketItem& item_of(SocketHandle handle) { return item(handle); }

    // Takes the socket out; its slot becomes empty.
    Socket remove(SocketHandle handle);

    // Occupied slots.
    std::size_t size() const { return occupied_; }
    bool empty() const { return occupied_ == 0; }
    // Slots in the list, empty ones included.
    std::size_t slot_count() const { return slots_.size(); }
    // Gives back the storage of the empty slots at the end of the list once
    // they are at least half of it: after a burst of connections whose
    // sockets lingered, the list would otherwise keep its largest size for
    // good. Handles of occupied slots stay valid. Returns the slot count.
    std::size_t trim_spare_slots();

    // Calls f(SocketItem&) for every occupied slot in slot order, marking
    // each as changed.
    template <class F>
    void for_each(F&& f) {
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            if (!slots_[i].item) continue;
            mark_changed(i);
            f(*slots_[i].item);
        }
    }
    template <class F>
    void for_each(F&& f) const {
        for (const Slot& slot : slots_)
            if (slot.item) f(*slot.item);
    }

    // ---- what the interface uses --------------------------------------------
    // The socket was handed a segment or let send: marked as changed and put
    // on the activity list.
    void touch(SocketHandle handle);
    // The sockets touched or added since the last call, each once (slot
    // order not guaranteed).
    std::vector<SocketHandle> take_activity();

    // Calls f(SocketHandle, TcpSocket&) for every TCP socket that could take
    // a segment from `remote` to `local`: the one whose connection is
    // (local, remote) and those listening on `local` (or on its port alone).
    // Closed sockets take nothing and are left out. In no particular order;
    // f must not add or remove sockets.
    template <class F>
    void for_each_tcp_candidate(const IpEndpoint& local, const IpEndpoint& remote, F&& f);
    // The first of those in slot order for which `accepts(TcpSocket&)` holds:
    // the socket a linear walk in slot order would find.
    template <class Accepts>
    std::optional<SocketHandle> find_tcp(const IpEndpoint& local, const IpEndpoint& remote, Accepts&& accepts);

    // Calls f(SocketItem&) for every UDP and ICMP socket in slot order,
    // marking each as changed.
    template <class F>
    void for_each_datagram_socket(F&& f);

    // Brings the schedule up to date: `poll_at_of(const SocketItem&)` gives
    // the poll time of every socket changed since the last refresh (an
    // Instant, Instant::zero() for "at once", nullopt for "only a packet").
    template <class PollAtOf>
    void refresh_schedule(PollAtOf&& poll_at_of);
    // The earliest scheduled poll time (after a refresh).
    std::optional<Instant> earliest() const;
    // Takes every socket whose poll time is at or before `now` off the
    // schedule, in slot order. Each is marked as changed, so it is scheduled
    // again at the next refresh.
    std::vector<SocketHandle> take_due(Instant now);

private:
    struct TupleKey {
        IpEndpoint local, remote;
        bool operator==(const TupleKey&) const = default;
    };
    struct ListenKey {
        std::optional<IpAddress> addr;
        std::uint16_t port = 0;
        bool operator==(const ListenKey&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const TupleKey& k) const noexcept;
        std::size_t operator()(const ListenKey& k) const noexcept;
    };
    static constexpr std::size_t kNotScheduled = std::size_t(-1);

    struct Slot {
        std::optional<SocketItem> item;
        // Where the demultiplexing index holds the socket.
        std::optional<TupleKey> tuple_key;
        std::optional<ListenKey> listen_key;
        // The schedule: position in the heap and the poll time it holds.
        std::size_t heap_pos = kNotScheduled;
        Instant poll_time;
        bool key_stale = false;
        bool schedule_stale = false;
        bool active = false;
    };

    SocketItem& item(SocketHandle handle);
    [[noreturn]] static void wrong_type();

    void mark_changed(std::size_t index);
    void refresh_keys();
    void unindex(std::size_t index);
    void schedule(std::size_t index, std::optional<Instant> at);
    bool heap_less(std::size_t a, std::size_t b) const;
    void heap_swap(std::size_t a, std::size_t b);
    void sift_up(std::size_t pos);
    void sift_down(std::size_t pos);
    void heap_erase(std::size_t index);

    std::vector<Slot> slots_;
    std::size_t occupied_ = 0;
    std::unordered_multimap<TupleKey, std::size_t, KeyHash> by_tuple_;
    std::unordered_multimap<ListenKey, std::size_t, KeyHash> by_listen_;
    // UDP and ICMP sockets, in slot order.
    std::vector<std::size_t> datagram_slots_;
    std::vector<std::size_t> stale_keys_;
    std::vector<std::size_t> stale_schedules_;
    std::vector<std::size_t> activity_;
    // Slot indices ordered by poll time (then slot index).
    std::vector<std::size_t> heap_;
    // Empty slots, as a min-heap: the next add takes the lowest.
    std::vector<std::size_t> free_slots_;
};

template <class F>
void SocketSet::for_each_tcp_candidate(const IpEndpoint& local, const IpEndpoint& remote, F&& f) {
    refresh_keys();
    auto visit = [&](std::size_t index) {
        if (auto* tcp = std::get_if<TcpSocket>(&slots_[index].item->socket)) f(SocketHandle{index}, *tcp);
    };
    auto [t0, t1] = by_tuple_.equal_range(TupleKey{local, remote});
    for (auto it = t0; it != t1; ++it) visit(it->second);
    for (const ListenKey& k : {ListenKey{local.addr, local.port}, ListenKey{std::nullopt, local.port}}) {
        auto [l0, l1] = by_listen_.equal_range(k);
        for (auto it = l0; it != l1; ++it) visit(it->second);
    }
}

template <class Accepts>
std::optional<SocketHandle> SocketSet::find_tcp(const IpEndpoint& local, const IpEndpoint& remote,
                                                Accepts&& accepts) {
    std::optional<SocketHandle> best;
    for_each_tcp_candidate(local, remote, [&](SocketHandle h, TcpSocket& tcp) {
        if (best && best->index < h.index) return;
        if (accepts(tcp)) best = h;
    });
    return best;
}

template <class F>
void SocketSet::for_each_datagram_socket(F&& f) {
    for (const std::size_t i : datagram_slots_) {
        mark_changed(i);
        f(*slots_[i].item);
    }
}

template <class PollAtOf>
void SocketSet::refresh_schedule(PollAtOf&& poll_at_of) {
    for (const std::size_t i : stale_schedules_) {
        Slot& s = slots_[i];
        if (!s.schedule_stale) continue;
        s.schedule_stale = false;
        if (s.item) schedule(i, poll_at_of(*s.item));
    }
    stale_schedules_.clear();
}

}  // namespace brindle
