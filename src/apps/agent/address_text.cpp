/*
 * Splits address text at its last colon, either to list the endpoints it names or to pick a port.
 * The first function suspends only for a name lookup; the second works on the text alone and
 * cannot fail.
 */
#include "apps/agent/address_text.hpp"

#include <string>

#include "base/asio_await.hpp"
#include "base/decimal_port.hpp"
#include "base/ip_addr.hpp"
#include "proxy/endpoint.hpp"

namespace corvanta::apps::agent {

asio::awaitable<base::Result<std::vector<asio::ip::tcp::endpoint>>> resolve_address_text(std::string_view text) {
    using Endpoints = std::vector<asio::ip::tcp::endpoint>;
    // Tried before the split: "[::1]:1081" would otherwise go to the resolver as the host "[::1]",
    // brackets included.
    if (auto addr = base::SocketAddr::parse(text)) co_return Endpoints{proxy::to_tcp_endpoint(*addr)};
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) co_return base::Error("invalid socket address");
    const auto port = base::parse_decimal_port(text.substr(colon + 1));
    if (!port) co_return base::Error("invalid port value");

    asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
    const std::string host(text.substr(0, colon));
    // The port is already checked, so it goes in as digits and no service name is looked up. A
    // failure arrives in ec, not as an exception.
    auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(*port), asio::ip::resolver_base::numeric_service, base::use_tuple);
    if (ec) co_return base::io_error(ec);
    Endpoints endpoints;
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    if (endpoints.empty()) co_return base::Error("could not resolve to any address");
    co_return endpoints;
}

std::uint16_t announced_port(std::string_view listen_addr) {
    const auto colon = listen_addr.rfind(':');
    const std::string_view tail = colon == std::string_view::npos ? listen_addr : listen_addr.substr(colon + 1);
    // "8080" gives 8080, while "localhost" does not parse and gives 1080.
    return base::parse_decimal_port(tail).value_or(1080);
}

}  // namespace corvanta::apps::agent
