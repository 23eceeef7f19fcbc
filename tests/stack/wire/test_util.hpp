// Small helpers shared by the wire-format tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/log_capture.hpp"

namespace brindle::test {

inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
    auto nibble = [](char c) -> std::uint8_t {
        if (c >= '0' && c <= '9') return std::uint8_t(c - '0');
        if (c >= 'a' && c <= 'f') return std::uint8_t(c - 'a' + 10);
        return std::uint8_t(c - 'A' + 10);
    };
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::uint8_t(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    return out;
}

// The records of one log target at trace level, one per line (message text
// only), while it lives. One at a time: every capture takes all loggers.
class CaptureLog {
public:
    explicit CaptureLog(const char* target) : target_(target) {}
    std::string text() const { return all_.text(target_); }

private:
    corvanta::testing::LogCapture all_;
    std::string target_;
};

// Packets written by the Linux kernel into a TUN device
// (tools/capture_kernel_packets.py): independent checksum and option vectors.
// 192.0.2.1:47194 -> 192.0.2.2:8080 SYN with MSS 1460, SACK permitted,
// timestamps, NOP, window scale 10.
inline constexpr std::string_view kKernelIpv4TcpSyn =
    "4500003c2e0d4000400688abc0000201c0000202b85a1f906a5f658900000000a002faf079b00000020405b40402080a857e2206000000000103030a";
// 192.0.2.1:49331 -> 192.0.2.2:5353, payload "corvanta wire test\n".
inline constexpr std::string_view kKernelIpv4Udp =
    "4500002f0c7b40004011aa3fc0000201c0000202c0b314e9001b197e636f7276616e7461207769726520746573740a";
// [2001:db8::1]:45224 -> [2001:db8::2]:8080 SYN, MSS 1440.
inline constexpr std::string_view kKernelIpv6TcpSyn =
    "60046d230028064020010db800000000000000000000000120010db8000000000000000000000002b0a81f90f1088e3a00000000a002fd20f8d70000020405a00402080ab97cedaa000000000103030a";
// [2001:db8::1]:36005 -> [2001:db8::2]:5353, payload "corvanta wire test\n".
inline constexpr std::string_view kKernelIpv6Udp =
    "6000944f001b114020010db800000000000000000000000120010db80000000000000000000000028ca514e9001b761b636f7276616e7461207769726520746573740a";

}  // namespace brindle::test
