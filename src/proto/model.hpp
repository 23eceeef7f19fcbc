// The flow model: one connection as the traffic decision sees it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/ip_addr.hpp"

namespace corvanta::proto {

using base::IpAddr;
using base::SocketAddr;

// A destination given by name: printed as "host:port", the host unchanged.
struct DomainTarget {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const DomainTarget&) const = default;
};

// Where a flow goes: a socket address or a domain name with a port.
class TargetAddr {
public:
    TargetAddr() : v_(SocketAddr()) {}
    TargetAddr(SocketAddr addr) : v_(addr) {}
    TargetAddr(DomainTarget d) : v_(std::move(d)) {}
    static TargetAddr domain(std::string host, std::uint16_t port) {
        return TargetAddr(DomainTarget{std::move(host), port});
    }

    bool is_socket() const { return v_.index() == 0; }
    bool is_domain() const { return v_.index() == 1; }
    const SocketAddr& socket() const { return std::get<0>(v_); }
    const DomainTarget& domain() const { return std::get<1>(v_); }
    std::uint16_t port() const { return is_socket() ? socket().port : domain().port; }

    // "192.0.2.10:443", "[2001:db8::1]:443", "example.com:443".
    std::string to_string() const;

    bool operator==(const TargetAddr&) const = default;

private:
    std::variant<SocketAddr, DomainTarget> v_;
};

enum class Transport { Tcp, Udp };

// "TCP" / "UDP".
const char* to_string(Transport t);

struct ProcessInfo {
    std::string name;                          // file name of the process image
    std::optional<std::filesystem::path> path;  // full image path, absent when unreadable
    std::optional<std::string> extra;          // carried along, never read
    std::uint32_t pid = 0;
    // The user the connection's socket belongs to, where an owner lookup
    // tells it (Linux); absent in process lists.
    std::optional<std::uint32_t> uid = std::nullopt;

    bool operator==(const ProcessInfo&) const = default;
};

// Deep copy of a process list, same order.
std::vector<ProcessInfo> clone_process_list(const std::vector<ProcessInfo>& list);

struct FlowMeta {
    std::optional<ProcessInfo> process;  // owner of the local end, if found
    SocketAddr source;                   // the application's end
    TargetAddr target;
    Transport transport = Transport::Tcp;
    // The user the local end's socket belongs to, where a listing of the
    // system's connections tells it (Linux), whether or not its process was
    // found.
    std::optional<std::uint32_t> socket_uid = std::nullopt;

    bool operator==(const FlowMeta&) const = default;
};

}  // namespace corvanta::proto
