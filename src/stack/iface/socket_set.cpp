/*
 * Keeps sockets in reusable slots, together with the structures that find them: two hash indexes
 * for TCP, a sorted list of datagram sockets and a min-heap of poll times. A change only sets
 * flags on the slot and appends its index to lists, which refresh_keys and refresh_schedule work
 * off later, before the index or the heap is relied on. The flag, not the list entry, says whether
 * work is pending, so remove can leave old entries behind. Each slot also stores its own keys and
 * heap position, which lets it be unlinked without a full search.
 */
#include "stack/iface/socket_set.hpp"

#include <algorithm>
#include <functional>

#include "base/logger_of.hpp"
#include "stack/panic.hpp"

namespace brindle {
namespace {

constexpr auto lg = &corvanta::base::log::logger_of<"brindle::iface::socket_set">;

// The multiplication follows the xor, so the same values in another order give another hash, and
// local and remote ends are not interchangeable. Unsigned overflow simply wraps.
std::size_t mix(std::size_t h, std::size_t v) { return (h ^ v) * 0x100000001b3ull; }

std::size_t hash_address(std::size_t h, const IpAddress& a) {
    for (const std::uint8_t b : a.as_bytes()) h = mix(h, b);
    return h;
}

}  // namespace

std::size_t SocketSet::KeyHash::operator()(const TupleKey& k) const noexcept {
    std::size_t h = 0xcbf29ce484222325ull;
    h = hash_address(h, k.local.addr);
    h = mix(h, k.local.port);
    h = hash_address(h, k.remote.addr);
    return mix(h, k.remote.port);
}

std::size_t SocketSet::KeyHash::operator()(const ListenKey& k) const noexcept {
    std::size_t h = 0xcbf29ce484222325ull;
    // A listener without an address hashes its port alone, the same way as the address-free key
    // that for_each_tcp_candidate looks up.
    if (k.addr) h = hash_address(h, *k.addr);
    return mix(h, k.port);
}

SocketHandle SocketSet::add(Socket socket) {
    // The first empty slot: the lowest of those freed, else a new one.
    std::size_t index = slots_.size();
    if (!free_slots_.empty()) {
        // With std::greater the heap's front is the lowest index; pop_heap moves it to the back,
        // where it can be taken off.
        std::pop_heap(free_slots_.begin(), free_slots_.end(), std::greater<>());
        index = free_slots_.back();
        free_slots_.pop_back();
    }
    const SocketHandle handle{index};
    lg().trace("[{}]: adding", index);
    if (index == slots_.size()) slots_.emplace_back();
    // Must be read before the socket is moved from in the next statement.
    const bool datagram = !std::holds_alternative<TcpSocket>(socket);
    slots_[index].item.emplace(SocketItem{SocketMeta(handle), std::move(socket)});
    ++occupied_;
    // A reused index can be lower than ones already listed, so it is inserted in place: 2 goes
    // between 1 and 4.
    if (datagram) datagram_slots_.insert(std::lower_bound(datagram_slots_.begin(), datagram_slots_.end(), index), index);
    touch(handle);
    return handle;
}

SocketItem& SocketSet::item(SocketHandle handle) {
    if (handle.index >= slots_.size())
        panic("index out of bounds: the len is " + std::to_string(slots_.size()) + " but the index is " +
              std::to_string(handle.index));
    std::optional<SocketItem>& slot = slots_[handle.index].item;
    if (!slot) panic("handle does not refer to a valid socket");
    return *slot;
}

void SocketSet::wrong_type() { panic("handle refers to a socket of a wrong type"); }

Socket SocketSet::remove(SocketHandle handle) {
    lg().trace("[{}]: removing", handle.index);
    // Panics on a bad handle before anything has been altered.
    SocketItem& it = item(handle);
    Socket out = std::move(it.socket);
    Slot& s = slots_[handle.index];
    // Works from the keys stored in the slot, so it does not matter that the socket has already
    // been moved out.
    unindex(handle.index);
    heap_erase(handle.index);
    if (!std::holds_alternative<TcpSocket>(out)) {
        auto pos = std::lower_bound(datagram_slots_.begin(), datagram_slots_.end(), handle.index);
        if (pos != datagram_slots_.end() && *pos == handle.index) datagram_slots_.erase(pos);
    }
    s.item.reset();
    // The lists may still name this slot; with the flags down their readers skip it. If the slot
    // is reused first, its index may be listed twice, and the first visit clears the flag for the
    // second.
    s.key_stale = s.schedule_stale = s.active = false;
    --occupied_;
    free_slots_.push_back(handle.index);
    std::push_heap(free_slots_.begin(), free_slots_.end(), std::greater<>());
    return out;
}

std::size_t SocketSet::trim_spare_slots() {
    // Small tails are not worth a reallocation.
    constexpr std::size_t kMinTrim = 64;
    std::size_t end = slots_.size();
    while (end > 0 && !slots_[end - 1].item) --end;
    const std::size_t tail = slots_.size() - end;
    // Of 100 slots with 64 spare at the end, 36 remain; of 200 with 80 spare, all stay, since 160
    // is less than 200.
    if (tail < kMinTrim || tail * 2 < slots_.size()) return slots_.size();
    // An empty slot is on no schedule and in no index, but the lists of
    // changed and active slots and the free list may still name it.
    const auto beyond = [end](std::size_t i) { return i >= end; };
    for (std::vector<std::size_t>* list : {&stale_keys_, &stale_schedules_, &activity_, &free_slots_})
        list->erase(std::remove_if(list->begin(), list->end(), beyond), list->end());
    // Erasing from the middle breaks the heap order that add depends on.
    std::make_heap(free_slots_.begin(), free_slots_.end(), std::greater<>());
    slots_.resize(end);
    slots_.shrink_to_fit();
    for (std::vector<std::size_t>* list : {&stale_keys_, &stale_schedules_, &activity_, &free_slots_, &heap_})
        list->shrink_to_fit();
    by_tuple_.rehash(0);
    by_listen_.rehash(0);
    return end;
}

void SocketSet::mark_changed(std::size_t index) {
    Slot& s = slots_[index];
    // The flag keeps a slot changed many times between refreshes from being listed again each
    // time.
    if (!s.key_stale) {
        s.key_stale = true;
        stale_keys_.push_back(index);
    }
    if (!s.schedule_stale) {
        s.schedule_stale = true;
        stale_schedules_.push_back(index);
    }
}

void SocketSet::touch(SocketHandle handle) {
    mark_changed(handle.index);
    Slot& s = slots_[handle.index];
    if (!s.active) {
        s.active = true;
        activity_.push_back(handle.index);
    }
}

std::vector<SocketHandle> SocketSet::take_activity() {
    std::vector<SocketHandle> out;
    out.reserve(activity_.size());
    for (const std::size_t i : activity_) {
        Slot& s = slots_[i];
        if (!s.active) continue;  // removed since, or listed twice after reuse
        s.active = false;
        out.push_back(SocketHandle{i});
    }
    activity_.clear();
    return out;
}

void SocketSet::unindex(std::size_t index) {
    Slot& s = slots_[index];
    auto erase_from = [index](auto& map, const auto& key) {
        auto [b, e] = map.equal_range(key);
        for (auto it = b; it != e; ++it) {
            // Several sockets may share a key, as with two listeners on one endpoint, so only the
            // entry naming this slot goes.
            if (it->second == index) {
                map.erase(it);
                return;
            }
        }
    };
    if (s.tuple_key) erase_from(by_tuple_, *s.tuple_key);
    if (s.listen_key) erase_from(by_listen_, *s.listen_key);
    s.tuple_key.reset();
    s.listen_key.reset();
}

void SocketSet::refresh_keys() {
    for (const std::size_t i : stale_keys_) {
        Slot& s = slots_[i];
        if (!s.key_stale) continue;
        s.key_stale = false;
        if (!s.item) continue;
        const auto* tcp = std::get_if<TcpSocket>(&s.item->socket);
        if (tcp == nullptr) continue;
        // A closed socket takes no segment; a connected one only its own; a
        // listening one those for its endpoint.
        std::optional<TupleKey> tuple;
        std::optional<ListenKey> listen;
        if (tcp->state() != TcpState::Closed) {
            // A known connection takes precedence over the listen endpoint, so a socket is never
            // in both indexes.
            if (tcp->tuple()) {
                tuple = TupleKey{tcp->tuple()->local, tcp->tuple()->remote};
            } else if (tcp->state() == TcpState::Listen) {
                listen = ListenKey{tcp->listen_endpoint().addr, tcp->listen_endpoint().port};
            }
        }
        // Changes that leave the endpoints alone, such as data arriving, end here without touching
        // the hash maps.
        if (tuple == s.tuple_key && listen == s.listen_key) continue;
        unindex(i);
        if (tuple) by_tuple_.emplace(*tuple, i);
        if (listen) by_listen_.emplace(*listen, i);
        s.tuple_key = tuple;
        s.listen_key = listen;
    }
    stale_keys_.clear();
}

// ---- the schedule: an indexed binary min-heap of slot indices -------------

bool SocketSet::heap_less(std::size_t a, std::size_t b) const {
    // The arguments are positions in heap_, not slot indices. Equal times are ordered by slot
    // index, so no two entries tie.
    const Slot& x = slots_[heap_[a]];
    const Slot& y = slots_[heap_[b]];
    if (x.poll_time != y.poll_time) return x.poll_time < y.poll_time;
    return heap_[a] < heap_[b];
}

void SocketSet::heap_swap(std::size_t a, std::size_t b) {
    std::swap(heap_[a], heap_[b]);
    // Each slot's heap_pos must follow its entry, or heap_erase and schedule would act on the
    // wrong one.
    slots_[heap_[a]].heap_pos = a;
    slots_[heap_[b]].heap_pos = b;
}

void SocketSet::sift_up(std::size_t pos) {
    while (pos > 0) {
        const std::size_t parent = (pos - 1) / 2;
        if (!heap_less(pos, parent)) break;
        heap_swap(pos, parent);
        pos = parent;
    }
}

void SocketSet::sift_down(std::size_t pos) {
    for (;;) {
        // The children of position p are 2p+1 and 2p+2; the smaller one moves up, so that it may
        // stand above its sibling.
        const std::size_t l = 2 * pos + 1;
        const std::size_t r = l + 1;
        std::size_t least = pos;
        if (l < heap_.size() && heap_less(l, least)) least = l;
        if (r < heap_.size() && heap_less(r, least)) least = r;
        if (least == pos) return;
        heap_swap(pos, least);
        pos = least;
    }
}

void SocketSet::heap_erase(std::size_t index) {
    Slot& s = slots_[index];
    if (s.heap_pos == kNotScheduled) return;
    const std::size_t pos = s.heap_pos;
    const std::size_t last = heap_.size() - 1;
    if (pos != last) heap_swap(pos, last);
    heap_.pop_back();
    s.heap_pos = kNotScheduled;
    // If the erased entry was the last, nothing took its place. Otherwise the entry moved in may
    // come from another branch and be smaller than its new parent or larger than its children, so
    // both directions are tried; at most one moves it.
    if (pos < heap_.size()) {
        sift_up(pos);
        sift_down(pos);
    }
}

void SocketSet::schedule(std::size_t index, std::optional<Instant> at) {
    Slot& s = slots_[index];
    if (!at) {
        heap_erase(index);
        return;
    }
    if (s.heap_pos != kNotScheduled) {
        if (s.poll_time == *at) return;
        s.poll_time = *at;
        // heap_pos is read anew for the second call because sift_up may have moved the slot.
        sift_up(s.heap_pos);
        sift_down(s.heap_pos);
        return;
    }
    s.poll_time = *at;
    s.heap_pos = heap_.size();
    heap_.push_back(index);
    // The new entry is at the end and has no children, so it can only move up.
    sift_up(s.heap_pos);
}

std::optional<Instant> SocketSet::earliest() const {
    if (heap_.empty()) return std::nullopt;
    return slots_[heap_.front()].poll_time;
}

std::vector<SocketHandle> SocketSet::take_due(Instant now) {
    std::vector<SocketHandle> due;
    while (!heap_.empty() && slots_[heap_.front()].poll_time <= now) {
        const std::size_t i = heap_.front();
        heap_erase(i);
        mark_changed(i);
        due.push_back(SocketHandle{i});
    }
    // The heap gives them by time: with slot 7 due at 1 s and slot 3 at 2 s, 7 comes off first but
    // 3 is returned first.
    std::sort(due.begin(), due.end(), [](SocketHandle a, SocketHandle b) { return a.index < b.index; });
    return due;
}

}  // namespace brindle
