// The runner's connections: a socket made for each connection request,
// handshakes given up past their limit, established connections handed to
// the listener, each connection's bytes moved between its socket and its
// stream within what the application may hold, and closed sockets removed.
#include <algorithm>
#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "base/logger_of.hpp"
#include "netstack/runner_core.hpp"
#include "stack/iface/any_address.hpp"
#include "stack/socket/tcp_state.hpp"
#include "stack/storage/ring_resize.hpp"

namespace corvanta::netstack::detail {
namespace {

using brindle::Duration;
using brindle::Instant;
using brindle::TcpSocket;
using brindle::TcpState;

constexpr auto lg = &base::log::logger_of<"corvanta_netstack::runner">;

// A handshake that has not completed by then is given up.
constexpr Duration kHandshakeLimit = Duration::from_secs(75);

constexpr const char* kConnectionReset = "连接已被对端重置";
constexpr const char* kConnectionClosed = "连接已关闭";

bool delivers_data_later(TcpState s) {
    return s == TcpState::Listen || s == TcpState::SynReceived || s == TcpState::Established ||
           s == TcpState::FinWait1 || s == TcpState::FinWait2;
}

}  // namespace

bool RunnerCore::on_connection_request(const TcpSegmentInfo& syn, Instant now) {
    // Earlier sockets of this request: the one connected on its 4-tuple, and
    // a socket still listening for exactly this request. Looked at in the
    // order they were made.
    std::vector<Entry*> same;
    sockets_.for_each_tcp_candidate(syn.destination, syn.source, [&](brindle::SocketHandle h, TcpSocket& s) {
        Entry* e = entry_at(h.index);
        if (e == nullptr) return;
        const auto& tuple = s.tuple();
        const bool match = tuple ? (tuple->local == syn.destination && tuple->remote == syn.source)
                                 : (s.state() == TcpState::Listen && e->syn_source == syn.source &&
                                    e->syn_destination == syn.destination);
        if (match) same.push_back(e);
    });
    std::sort(same.begin(), same.end(), [](const Entry* a, const Entry* b) { return a->order < b->order; });
    for (Entry* e : same) {
        const TcpSocket& s = std::as_const(sockets_).get<TcpSocket>(e->handle);
        if (s.state() == TcpState::TimeWait) {
            // The peer reuses the 4-tuple: the old connection is over, and
            // its socket would only answer the new request with an ACK.
            remove_entry(e->handle.index);
            break;
        }
        // A retransmitted request: the socket that took the first one answers.
        if (s.state() != TcpState::Closed) return true;
    }
    auto [socket, listened] = brindle::make_listening_socket(syn.destination);
    if (!listened) {
        lg().debug("listen error: {}", brindle::debug_name(listened.error()));
        return false;
    }
    // Its send buffer starts at what a new connection may hold toward the
    // application, and grows with that (service_connection).
    socket.set_send_capacity(SendAllowance::kStart);
    const brindle::SocketHandle handle = sockets_.add(std::move(socket));
    if (entries_.size() <= handle.index) entries_.resize(handle.index + 1);
    const std::uint64_t order = next_order_++;
    entries_[handle.index].emplace(Entry{handle, syn.source, syn.destination, now, order, nullptr, false, {}, 0, 0});
    // (The check is "longer than the limit", so the deadline lies just past it.)
    handshake_deadlines_.push(Deadline{now + kHandshakeLimit + Duration::from_micros(1), handle.index, order});
    return true;
}

void RunnerCore::remove_entry(std::size_t slot) {
    if (entries_[slot]) budget_->change(entries_[slot]->granted, 0);
    sockets_.remove(brindle::SocketHandle{slot});
    entries_[slot].reset();
}

void RunnerCore::service_sockets(Instant now) {
    // What has work: sockets the interface touched or that are new,
    // connections whose application side acted, handshakes past their limit.
    std::vector<Entry*> work;
    auto add = [&](std::size_t slot) {
        if (Entry* e = entry_at(slot)) work.push_back(e);
    };
    for (const brindle::SocketHandle h : sockets_.take_activity()) add(h.index);
    std::vector<std::shared_ptr<ConnState>> acted;
    {
        std::lock_guard g(shared_->mu);
        acted.reserve(shared_->conn_work.size());
        for (auto& w : shared_->conn_work) {
            // (Gone: the runner no longer held it, so it has nothing to do.)
            if (auto c = w.lock()) {
                c->queued = false;
                acted.push_back(std::move(c));
            }
        }
        shared_->conn_work.clear();
    }
    for (auto& c : acted) {
        Entry* e = entry_at(c->slot);
        if (e != nullptr && e->conn == c) work.push_back(e);
    }
    while (!handshake_deadlines_.empty() && handshake_deadlines_.top().at <= now) {
        const Deadline d = handshake_deadlines_.top();
        handshake_deadlines_.pop();
        Entry* e = entry_at(d.slot);
        if (e != nullptr && e->order == d.order) work.push_back(e);
    }
    std::sort(work.begin(), work.end(), [](const Entry* a, const Entry* b) { return a->order < b->order; });
    work.erase(std::unique(work.begin(), work.end()), work.end());

    std::vector<std::unique_ptr<ParkedOp>> wakes;
    std::vector<AcceptedConn> established;
    for (Entry* entry : work) {
        Entry& e = *entry;
        TcpSocket& s = sockets_.get<TcpSocket>(e.handle);
        // A socket closed before this pass goes now; one closed during it
        // (an abort) stays until the next, so that its reset leaves first.
        const bool was_closed = s.state() == TcpState::Closed;
        bool remove = was_closed;
        if (!e.conn) {
            switch (s.state()) {
            case TcpState::Listen:
                // Its request was refused or taken by another socket, or a
                // reset sent it back to listening: it will never complete.
                remove = true;
                break;
            case TcpState::Closed:
                break;
            case TcpState::SynReceived:
                if (now.saturating_since(e.created) > kHandshakeLimit) s.abort();
                break;
            default:
                if (s.tuple()) {
                    e.conn = std::make_shared<ConnState>(shared_);
                    e.conn->slot = e.handle.index;
                    budget_->change(e.granted, SendAllowance::budgeted(e.allowance.limit()), true);
                    established.push_back(AcceptedConn{e.conn, to_socket_addr(s.tuple()->remote),
                                                       to_socket_addr(s.tuple()->local)});
                }
                break;
            }
        }
        if (e.conn) service_connection(s, e, now, wakes);
        if (remove) remove_entry(e.handle.index);
    }
    if (!established.empty()) {
        std::lock_guard g(shared_->mu);
        for (auto& a : established) shared_->accepted.push_back(std::move(a));
        if (auto w = shared_->accepts.take()) wakes.push_back(std::move(w));
    }
    finish_all(wakes);
}

void RunnerCore::service_connection(TcpSocket& s, Entry& entry, Instant now,
                                    std::vector<std::unique_ptr<ParkedOp>>& wakes) {
    ConnState& c = *entry.conn;
    if (entry.active_in != sweep_no_) {
        entry.active_in = sweep_no_;
        active_.push_back(Mark{entry.handle.index, entry.order});
    }
    std::lock_guard g(c.mu);
    bool wake_reader = false;
    bool wake_writer = false;

    if (c.aborted && s.state() != TcpState::Closed) {
        // The reset leaves with the next poll; the socket goes in the pass after.
        s.abort();
        entry.close_requested = true;
    }

    while (s.can_recv()) {
        if (c.dropped) {
            // Nobody reads any more: take the data so the window stays open
            // until the peer closes too.
            std::array<std::uint8_t, 16384> chunk;
            s.recv_slice(chunk);
            continue;
        }
        // Straight from the socket's ring into the stream's queue.
        c.rx.rewind();
        const std::span<std::uint8_t> room = c.rx.contiguous_free(s.recv_queue());
        if (room.empty()) break;
        const std::size_t n = s.recv_slice(room);
        if (n == 0) break;
        c.rx.enqueue_unallocated(n);
        wake_reader = true;
    }

    // Toward the application: only as much as its allowance, so that one
    // that does not read holds the relay (and through it the server) back
    // instead of filling the engine's memory.
    const std::size_t queued = s.send_queue();
    entry.allowance.acknowledged(entry.last_send_queue > queued ? entry.last_send_queue - queued : 0, now);
    const std::size_t allowed = entry.allowance.limit();
    const std::size_t tx_before = c.tx.len();
    while (s.can_send() && !c.tx.is_empty() && s.send_queue() < allowed) {
        auto data = c.tx.get_allocated(0, std::min(c.tx.len(), allowed - s.send_queue()));
        auto sent = s.send_slice(data);
        if (!sent) {
            lg().debug("socket send error: {} {}", brindle::debug_name(sent.error()), brindle::debug_name(s.state()));
            s.abort();
            if (!c.reset) c.reset = kConnectionReset;
            wake_writer = true;
            break;
        }
        if (*sent == 0) break;
        c.tx.dequeue_allocated(*sent);
    }
    c.tx.after_drain();
    entry.last_send_queue = s.send_queue();
    const bool held_back = !c.tx.is_empty() && s.send_queue() >= allowed;
    const std::size_t wanted = entry.allowance.wanted(held_back);
    const bool changed =
        wanted != allowed && budget_->change(entry.granted, SendAllowance::budgeted(wanted));
    if (changed) entry.allowance.set_limit(wanted);
    c.tx_limit = entry.allowance.queue_limit();
    // Storage no larger than the allowance (a smaller one once what is held
    // fits into it).
    s.set_send_capacity(entry.allowance.limit());
    if (c.tx.capacity() != c.tx_limit)
        if (auto resized = brindle::with_capacity(c.tx, c.tx_limit)) c.tx = std::move(*resized);
    // A waiting writer goes on once a good part of its room is free, not
    // for every segment's worth.
    if ((c.tx.len() < tx_before || changed) && c.tx_room() >= c.tx_limit / 4) wake_writer = true;

    if ((c.write_shutdown || c.dropped) && c.tx.is_empty() && !entry.close_requested) {
        s.close();
        entry.close_requested = true;
    }

    const TcpState state = s.state();
    if (!c.eof && !c.reset && !s.may_recv() && !delivers_data_later(state)) {
        if (state == TcpState::Closed && !s.rx_fin_received()) {
            c.reset = kConnectionReset;
        } else {
            c.eof = true;
        }
        wake_reader = true;
        wake_writer = true;
    }
    if (state == TcpState::Closed && !c.reset) {
        // Nothing more can be sent; reads still see the end of stream.
        c.reset = kConnectionClosed;
        wake_writer = true;
    }
    if (wake_reader)
        if (auto w = c.reader.take()) wakes.push_back(std::move(w));
    if (wake_writer)
        if (auto w = c.writer.take()) wakes.push_back(std::move(w));
}

}  // namespace corvanta::netstack::detail
