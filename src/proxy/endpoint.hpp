// Conversions between our socket addresses and Asio endpoints.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "base/ip_addr.hpp"

namespace corvanta::proxy {

asio::ip::address to_asio_address(const base::IpAddr& ip);
base::IpAddr from_asio_address(const asio::ip::address& a);

asio::ip::tcp::endpoint to_tcp_endpoint(const base::SocketAddr& addr);
asio::ip::udp::endpoint to_udp_endpoint(const base::SocketAddr& addr);
base::SocketAddr from_endpoint(const asio::ip::tcp::endpoint& ep);

}  // namespace corvanta::proxy
