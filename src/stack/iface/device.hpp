// Device: where the interface takes received IP packets from and puts the
// packets it sends, and DeviceCaps, what the device tells the interface.
//
// The medium is bare IP (no link-layer header). Tokens of the contract:
// `receive` lends one received packet and, with it, the right to send one
// reply (a device always takes the reply to a packet it handed out);
// `can_transmit` says whether the outgoing queue takes one more packet now,
// and `transmit` uses that right: it lends a zero-filled buffer of exactly
// the given length to the filler and queues the result as one packet.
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
};

class Device {
public:
    virtual ~Device() = default;

    // The next received packet, or nullopt when none waits. Its octets stay
    // valid until the next call of receive.
    virtual std::optional<std::span<const std::uint8_t>> receive(Instant now) = 0;
    // Whether one more outgoing packet fits now.
    virtual bool can_transmit(Instant now) = 0;
    // Queues one packet of `len` octets written by `fill`.
    virtual void transmit(Instant now, std::size_t len, FunctionRef<void(std::span<std::uint8_t>)> fill) = 0;
};

}  // namespace brindle
