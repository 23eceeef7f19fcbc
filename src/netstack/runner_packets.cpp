// The runner's packets: those the sink handed in, sorted to the TCP side
// (a connection request first gets its socket), the UDP side and ICMP, and
// the stack's output moved to the packet stream.
#include <atomic>
#include <deque>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "netstack/runner_core.hpp"
#include "netstack/stack_runner.hpp"

namespace corvanta::netstack {
namespace {

// Process-wide because its one reader hands the process's free memory back
// to the system, which only pays once no stack of the process has traffic.
std::atomic<std::uint64_t> passes_with_traffic{0};

}  // namespace

std::uint64_t traffic_passes() { return passes_with_traffic.load(std::memory_order_relaxed); }

namespace detail {
namespace {

using brindle::Instant;

// Where the checksum lies in a TCP header.
constexpr std::uint16_t kTcpChecksumField = 16;

// What the adapter is to do with a packet, from what the interface asked
// of the device.
base::PacketOffload to_packet_offload(const brindle::TxOffload& tx) {
    base::PacketOffload out;
    if (!tx.checksum_partial) return out;
    out.checksum = base::PacketOffload::Checksum::Partial;
    out.checksum_start = tx.checksum_start;
    out.checksum_offset = kTcpChecksumField;
    out.segment_size = tx.segment_size;
    return out;
}

}  // namespace

bool RunnerCore::take_inbound() {
    std::deque<base::IpPacket> in;
    bool dropped = false;
    std::unique_ptr<ParkedOp> sink;
    device_.take_spent(spent_);
    {
        std::lock_guard g(shared_->mu);
        shared_->spare_packets.give(spent_);
        in.swap(shared_->inbound);
        dropped = shared_->sink_dropped;
        shared_->wake_pending = false;
        if (!in.empty()) sink = shared_->sink_space.take();
    }
    if (sink) sink.release()->finish({});
    if (!in.empty()) passes_with_traffic.fetch_add(1, std::memory_order_relaxed);

    const Instant now = clock_->now();
    std::vector<std::unique_ptr<ParkedOp>> wakes;
    for (auto& packet : in) {
        InboundPacket kind = classify_packet(packet);
        if (auto* tcp = std::get_if<TcpSegmentInfo>(&kind)) {
            if (!settings_.tcp) continue;
            if (tcp->connection_request && !on_connection_request(*tcp, now)) continue;
            device_.push_received(std::move(packet.bytes));
        } else if (auto* udp = std::get_if<UdpDatagramInfo>(&kind)) {
            if (!settings_.udp) continue;
            std::lock_guard g(shared_->mu);
            if (shared_->udp_inbound.size() >= kUdpQueueLimit) continue;
            shared_->udp_inbound.push_back(Datagram{std::move(udp->payload), udp->source, udp->destination});
            if (auto w = shared_->udp_items.take()) wakes.push_back(std::move(w));
        } else if (std::holds_alternative<IcmpPacket>(kind)) {
            if (settings_.icmp) device_.push_received(std::move(packet.bytes));
        }
    }
    finish_all(wakes);
    return dropped;
}

bool RunnerCore::flush_output() {
    std::unique_ptr<ParkedOp> reader;
    bool held_back = false;
    {
        std::lock_guard g(shared_->mu);
        shared_->sent_packets.take(sent_);
        device_.give_tx_buffers(sent_, kDeviceTxLimit);
        bool moved = false;
        while (shared_->outbound.size() < kPacketQueueLimit) {
            brindle::TxOffload tx;
            auto p = device_.take_sent(&tx);
            if (!p) break;
            shared_->outbound.push_back(base::IpPacket{std::move(*p), to_packet_offload(tx)});
            moved = true;
        }
        held_back = !device_.sent().empty();
        if (moved) reader = shared_->stream_items.take();
    }
    if (reader) reader.release()->finish({});
    return held_back;
}

}  // namespace detail
}  // namespace corvanta::netstack
