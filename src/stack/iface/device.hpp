// Device: where the interface takes received IP packets from and puts the
// packets it sends, and DeviceCaps, what the device tells the interface.
//
// The medium is bare IP (no link-layer header). Tokens of the contract:
// `receive` lends one received packet and, with it, the right to send one
// reply (a device always takes the reply to a packet it handed out);
// `can_transmit` says whether the outgoing queue takes one more packet now,
// and `transmit` uses that right: it lends a zero-filled buffer of exactly
// the given length to the filler and queues the result as one packet.
//
// A device with TCP offloads (a TUN device with the kernel's segmentation
// offload, say) takes TCP segments longer than the MTU, which it cuts at the
// size the stack names, and completes their checksums; the stack then
// writes only the pseudo-header sum into the checksum field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "stack/common/function_ref.hpp"
#include "stack/time.hpp"
#include "stack/wire/checksum.hpp"

namespace brindle {

enum class Medium : std::uint8_t { Ip };

struct DeviceCaps {
    Medium medium = Medium::Ip;
    // The largest IP packet, header included.
    std::size_t max_transmission_unit = 1504;
    // Never set by this system; kept for devices that limit bursts.
    std::optional<std::size_t> max_burst_size;
    ChecksumCaps checksum;
    // The largest IP packet carrying a TCP segment that the device cuts into
    // segments within the MTU; every outgoing TCP checksum is then left to
    // the device. 0: no TCP offloads.
    std::size_t tcp_offload_packet = 0;
};

// What the device does to one outgoing packet on the stack's behalf (only
// for TCP, and only on a device with TCP offloads).
struct TxOffload {
    // The TCP checksum field holds the pseudo-header sum; the device
    // completes it over the octets from checksum_start (the TCP header).
    bool checksum_partial = false;
    std::uint16_t checksum_start = 0;
    // The segment's payload is cut into segments of this many octets, each
    // with the TCP header (sequence numbers advanced; PSH and FIN on the last
    // only). 0: the packet goes as it is.
    std::uint16_t segment_size = 0;

    bool operator==(const TxOffload&) const = default;
};

class Device {
public:
    virtual ~Device() = default;

    // The next received packet, or nullopt when none waits. Its octets stay
    // valid until the next call of receive.
    virtual std::optional<std::span<const std::uint8_t>> receive(Instant now) = 0;
    // Whether one more outgoing packet fits now.
    virtual bool can_transmit(Instant now) = 0;
    // Queues one packet of `len` octets written by `fill`, for the device to
    // treat as `offload` says.
    virtual void transmit(Instant now, std::size_t len, const TxOffload& offload,
                          FunctionRef<void(std::span<std::uint8_t>)> fill) = 0;
    // A packet that goes as it is.
    void transmit(Instant now, std::size_t len, FunctionRef<void(std::span<std::uint8_t>)> fill) {
        transmit(now, len, TxOffload{}, fill);
    }
};

}  // namespace brindle
