/*
 * Converts addresses in both directions between the program's own types and Asio's, carrying the
 * IPv6 scope along but not the flow information.
 */
#include "proxy/endpoint.hpp"

namespace corvanta::proxy {

asio::ip::address to_asio_address(const base::IpAddr& ip) {
    if (ip.is_v4()) return asio::ip::address_v4(ip.v4().to_u32());
    asio::ip::address_v6::bytes_type bytes;
    const auto& o = ip.v6().octets();
    std::copy(o.begin(), o.end(), bytes.begin());
    return asio::ip::address_v6(bytes);
}

base::IpAddr from_asio_address(const asio::ip::address& a) {
    if (a.is_v4()) return base::Ipv4Addr::from_u32(a.to_v4().to_uint());
    std::array<std::uint8_t, 16> o{};
    auto bytes = a.to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.end(), o.begin());
    return base::Ipv6Addr(o);
}

asio::ip::tcp::endpoint to_tcp_endpoint(const base::SocketAddr& addr) {
    auto a = to_asio_address(addr.ip);
    // Asio keeps the scope in the address and not in the endpoint, so it is set before the
    // endpoint is made. A link-local address is ambiguous without it.
    if (a.is_v6() && addr.scope_id != 0) {
        auto v6 = a.to_v6();
        v6.scope_id(addr.scope_id);
        a = v6;
    }
    return {a, addr.port};
}

asio::ip::udp::endpoint to_udp_endpoint(const base::SocketAddr& addr) {
    auto t = to_tcp_endpoint(addr);
    return {t.address(), t.port()};
}

base::SocketAddr from_endpoint(const asio::ip::tcp::endpoint& ep) {
    std::uint32_t scope = ep.address().is_v6() ? ep.address().to_v6().scope_id() : 0;
    return base::SocketAddr(from_asio_address(ep.address()), ep.port(), 0, scope);
}

}  // namespace corvanta::proxy
