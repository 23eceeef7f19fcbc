// Building the user-space stack for the engine.
//
//   auto built = netstack::StackBuilder().mtu(1500).enable_udp(true)
//                    .enable_tcp(true).enable_icmp(false).build();
//   // built->stack (packet sink and stream), built->runner, built->udp,
//   // built->listener
//
// The stack answers for every unicast destination (each connection request
// gets a listening socket on exactly its destination), so it can stand in
// for the whole network behind the virtual adapter.
#pragma once

#include <cstdint>
#include <optional>

#include "base/result.hpp"
#include "netstack/packet_io.hpp"
#include "netstack/stack_runner.hpp"
#include "netstack/tcp_listener.hpp"
#include "netstack/udp_socket.hpp"

namespace corvanta::netstack {

struct StackSettings {
    // The largest IP packet the stack sends, header included.
    std::uint32_t mtu = 1504;
    bool udp = true;
    bool tcp = true;
    // Echo requests and other ICMP reach the stack (answered there); off,
    // they are dropped like every packet of another protocol.
    bool icmp = false;
    // The adapter has TCP offloads (base::PacketOffload): the stack sends
    // TCP segments of up to 64 KB for it to cut at the MSS and leaves every
    // TCP checksum to it.
    bool tcp_offload = false;
};

struct BuiltStack {
    NetStack stack;
    std::optional<StackRunner> runner;
    std::optional<UdpSocket> udp;
    std::optional<TcpListener> listener;
};

class StackBuilder {
public:
    StackBuilder& mtu(std::uint32_t value) {
        settings_.mtu = value;
        return *this;
    }
    StackBuilder& enable_udp(bool on) {
        settings_.udp = on;
        return *this;
    }
    StackBuilder& enable_tcp(bool on) {
        settings_.tcp = on;
        return *this;
    }
    StackBuilder& enable_icmp(bool on) {
        settings_.icmp = on;
        return *this;
    }
    StackBuilder& tcp_offload(bool on) {
        settings_.tcp_offload = on;
        return *this;
    }
    const StackSettings& settings() const { return settings_; }

    // An error when the MTU cannot carry a TCP segment (below 68 or above
    // 65,535) or the stack cannot be configured.
    base::Result<BuiltStack> build() const;

private:
    StackSettings settings_;
};

}  // namespace corvanta::netstack
