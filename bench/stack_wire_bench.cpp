// Wire-format speed: the Internet checksum over packet-sized and large
// buffers (aim: 4 GB/s on one core), and parse + write of a full-size TCP
// segment inside an IPv4 packet, checksums verified and filled.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "stack/wire/checksum.hpp"
#include "stack/wire/ipv4.hpp"
#include "stack/wire/tcp.hpp"

namespace {

using namespace brindle;

// Two independent benchmarks: one checksums a buffer whose size is the benchmark argument, the
// other parses and rewrites a packet that full_segment builds once before timing starts. Each
// iteration of the second goes from the IPv4 header inwards to TCP, then emits both records into
// an output buffer of the same size. The TCP steps take the addresses from the parsed IPv4 record,
// since the TCP checksum also covers a pseudo-header holding them.
void BM_InternetChecksum(benchmark::State& state) {
    std::vector<std::uint8_t> buf(std::size_t(state.range(0)));
    // The fixed seed gives the same octets on every run, so results can be compared.
    std::mt19937 rng(1);
    for (auto& b : buf) b = std::uint8_t(rng());
    for (auto _ : state) {
        benchmark::DoNotOptimize(checksum::internet_checksum(buf));
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_InternetChecksum)->Arg(64)->Arg(1500)->Arg(65536);

// One 1500-octet IPv4 packet carrying a 1460-octet TCP segment.
std::vector<std::uint8_t> full_segment() {
    const Ipv4Address src(192, 0, 2, 1), dst(198, 51, 100, 2);
    std::vector<std::uint8_t> payload(1460, 0x5A);
    TcpRepr tcp;
    tcp.src_port = 49152;
    tcp.dst_port = 443;
    tcp.seq_number = SeqNumber(12345);
    tcp.ack_number = SeqNumber(67890);
    tcp.window_len = 65535;
    tcp.control = TcpControl::Psh;
    tcp.payload = payload;
    // The sizes add up as 20 octets of TCP header and 1460 of payload, so 1480 for IPv4 to carry
    // and 1500 with its own 20.
    const Ipv4Repr ip{src, dst, IpProtocol::Tcp, tcp.buffer_len(), 64};
    std::vector<std::uint8_t> pkt(ip.wire_len());
    ip.emit(pkt, ChecksumCaps{});
    tcp.emit(std::span(pkt).subspan(20), src, dst, ChecksumCaps{});
    return pkt;
}

void BM_TcpSegmentParseAndEmit(benchmark::State& state) {
    const auto in = full_segment();
    std::vector<std::uint8_t> out(in.size());
    const ChecksumCaps caps;
    for (auto _ : state) {
        auto ip_packet = Ipv4Packet::new_checked(in);
        auto ip = Ipv4Repr::parse(*ip_packet, caps);
        auto tcp_packet = TcpPacket::new_checked(ip_packet->payload());
        auto tcp = TcpRepr::parse(*tcp_packet, ip->src_addr, ip->dst_addr, caps);
        if (!ip || !tcp) state.SkipWithError("parse failed");
        Ipv4Repr reply = *ip;
        // Taken from the TCP record about to be written, so the IPv4 length field matches what
        // follows it.
        reply.payload_len = tcp->buffer_len();
        reply.emit(out, caps);
        tcp->emit(std::span(out).subspan(20, tcp->buffer_len()), ip->src_addr, ip->dst_addr, caps);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()));
    // Each iteration counts the packet once, though it is both read and written.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(in.size()));
}
BENCHMARK(BM_TcpSegmentParseAndEmit);

}  // namespace

BENCHMARK_MAIN();
