// The virtual network adapter through which captured IPv4 traffic passes.
//
// Windows: a Wintun adapter and session, from a "wintun.dll" loaded at run
// time. Linux: a TUN device (/dev/net/tun, IFF_TUN | IFF_NO_PI), opened only
// where capture is allowed (network_namespace.hpp), with the kernel's
// checksum and segmentation offloads where the kernel grants them: one read
// or write then moves a TCP segment of up to 64 KB (base/ip_packet.hpp).
//
// The session is shared by one reading thread (receive) and writing tasks
// (send) on any threads; `stop` may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/ip_packet.hpp"
#include "base/result.hpp"

namespace corvanta::platform {

// The adapter itself; it goes away (Wintun: WintunCloseAdapter; Linux: the
// device disappears) when the last holder lets go.
class TunAdapter {
public:
    virtual ~TunAdapter() = default;
    virtual const std::string& name() const = 0;
    // The system's interface index of the adapter (0 when it cannot be
    // found), as route lookups report it.
    virtual std::uint32_t interface_index() const = 0;
};

class TunSession {
public:
    virtual ~TunSession() = default;
    // Whether the session gives and takes TCP segments of up to 64 KB with
    // partial checksums (base::PacketOffload); without, every packet is a
    // plain one of at most the MTU.
    virtual bool offloads() const { return false; }
    // Blocks until a packet is there and returns a copy of its bytes. No
    // value once `stop` has been called (also while blocked); an error when
    // the session fails.
    virtual base::Result<std::optional<std::vector<std::uint8_t>>> receive() = 0;
    // Blocks like `receive` for the first packet, then takes up to `max` - 1
    // more that are already there without waiting; all are appended to
    // `out` in order, with their offload records, and counted. Each packet
    // goes into a buffer from `spare` (those of packets handled before,
    // holding their old bytes) while there is one, so that a busy reader
    // need not allocate for every packet; the buffer then holds exactly the
    // packet. 0 once `stop` has been called; an error when the
    // session fails (packets taken before stay in `out`).
    virtual base::Result<std::size_t> receive_batch(std::vector<base::IpPacket>& out, std::size_t max,
                                                    std::vector<std::vector<std::uint8_t>>& spare) {
        auto first = receive();
        if (!first) return std::move(first).error();
        if (!*first) return std::size_t{0};
        out.push_back(base::IpPacket{std::move(**first), {}});
        std::size_t n = 1;
        while (n < max && receive_ready(out, spare)) ++n;
        return n;
    }
    // Appends one packet that is there already, without waiting; false when
    // none is (or after `stop`, or on an error, which the next `receive`
    // reports). By default a session takes packets one at a time.
    virtual bool receive_ready(std::vector<base::IpPacket>& out, std::vector<std::vector<std::uint8_t>>& spare) {
        (void)out;
        (void)spare;
        return false;
    }
    // Sends one IP packet of at most 65,535 bytes; an error when it cannot be
    // queued (Wintun: send ring full).
    virtual base::VoidResult send(std::span<const std::uint8_t> packet) = 0;
    // Sends one packet with its offload record, which only a session with
    // offloads is ever given (the others send the bytes as they are).
    virtual base::VoidResult send_packet(const base::IpPacket& packet) { return send(packet.bytes); }
    // Wakes a blocked `receive` and makes every later one return no value.
    virtual void stop() = 0;

protected:
    // Appends the next packet to `out` and returns its buffer: one from
    // `spare` (old bytes in it) when there is one, else a new one.
    static base::IpPacket& next_packet(std::vector<base::IpPacket>& out,
                                       std::vector<std::vector<std::uint8_t>>& spare) {
        if (spare.empty()) return out.emplace_back();
        out.push_back(base::IpPacket{std::move(spare.back()), {}});
        spare.pop_back();
        return out.back();
    }
};

struct TunAdapterRequest {
    std::string name;            // adapter (interface) name
    std::string tunnel_type;     // Wintun tunnel type of a newly created adapter
    std::string library_path;    // Windows: the Wintun library (adapter_library.hpp)
    std::uint16_t mtu = 1500;    // Linux: the device is brought up with it
    // Linux: ask for the kernel's offloads (refused ones are done without).
    bool offload = true;
};

struct OpenedTunAdapter {
    std::shared_ptr<TunAdapter> adapter;
    std::shared_ptr<TunSession> session;
};

// Opens the adapter of that name or creates it, and starts a session on it.
// Logs with target `corvanta_core::wintun_adapter`.
base::Result<OpenedTunAdapter> open_tun_adapter(const TunAdapterRequest& request);

// True when the adapter of that name exists and another process holds it
// (Linux: a TUN device that is not persistent lives exactly as long as a
// descriptor holds it). Windows: not told (false).
bool tun_adapter_held(const std::string& name);

// Wintun's ring capacity for every session: 64 MiB, the largest it accepts.
inline constexpr std::uint32_t kWintunRingCapacity = 0x4000000;

}  // namespace corvanta::platform
