/*
 * Finds one address for a host name by trying sources in a fixed order: literal addresses and
 * localhost, the cache, each configured DNS server over UDP, then the fallback. A source that
 * fails adds its reason to a list and the search goes on; the list becomes the text of the single
 * error if nothing answers. Fake-IP addresses are passed over at each stage, so they are neither
 * returned nor cached. Concurrent resolutions share just the cache, which has its own lock, and
 * the options, which stay unchanged after construction.
 */
#include "proxy/direct_resolver.hpp"

#include <array>
#include <cstdlib>
#include <random>

#include <asio/buffer.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log_text.hpp"
#include "base/logger_of.hpp"
#include "base/service_constants.hpp"
#include "base/snapshot_slot.hpp"
#include "base/unicode.hpp"
#include "platform/socket_binding.hpp"
#include "base/asio_await.hpp"
#include "proto/dns_message.hpp"
#include "proxy/endpoint.hpp"
#include "platform/listen_socket.hpp"

namespace corvanta::proxy {
namespace {

constexpr auto lg = &base::log::logger_of<"corvanta_proxy::direct">;

using asio::ip::udp;
using base::use_tuple;

// The classic size limit of a DNS message over UDP. A reply is read as one datagram into a buffer
// of this size, and there is no second try over TCP.
constexpr std::size_t kReplyBufferSize = 512;

std::uint16_t random_query_id() {
    // One generator per thread: query IDs need no lock on the query path.
    thread_local std::mt19937 gen{std::random_device{}()};
    // Both bounds are inclusive, so each 16-bit value can come out, 0 and 0xFFFF included.
    return static_cast<std::uint16_t>(std::uniform_int_distribution<unsigned>(0, 0xFFFF)(gen));
}

// The text of a response code that is not "no error".
std::string response_code_text(std::uint8_t rcode) {
    switch (rcode) {
        case 1: return "FORMERR";
        case 2: return "SERVFAIL";
        case 3: return "NXDOMAIN (域名不存在)";
        case 4: return "NOTIMP";
        case 5: return "REFUSED";
        default: return fmt::format("RCODE {}", rcode);
    }
}

// Why a reply to our query holds no usable answer.
std::string unanswered_reason(std::span<const std::uint8_t> reply) {
    // Called once parse_dns_answer has found nothing in a reply with our id, so code 0 here means
    // that the server reported no error and yet gave no address we can use.
    const auto rcode = proto::dns_response_code(reply);
    if (!rcode) return "应答不完整";
    if (*rcode != 0) return "应答 " + response_code_text(*rcode);
    return "应答中没有可用的 A 记录";
}

// One query to one server. On any failure the error says why (the reasons
// of all servers end up in the resolver's one error), and the caller moves
// on to the next server.
asio::awaitable<base::Result<proto::DnsAnswer>> ask_server(const base::SocketAddr& server,
                                                           const std::vector<std::uint8_t>& query,
                                                           std::chrono::milliseconds timeout,
                                                           std::uint32_t card_index) {
    auto ex = co_await asio::this_coro::executor;
    udp::socket sock(ex);
    const auto endpoint = to_udp_endpoint(server);
    std::error_code ec;
    sock.open(endpoint.protocol(), ec);
    if (ec) co_return base::io_error(ec);
    (void)platform::keep_from_children(sock.native_handle());
    // Index 0 means that no card is chosen: the socket stays unbound and the system's routes
    // decide. Binding comes before connect, because connecting a UDP socket already selects its
    // route and local address.
    if (card_index != 0) {
        (void)platform::bind_socket_to_interface(
            sock.native_handle(),
            server.ip.is_v4() ? platform::SocketFamily::Ipv4 : platform::SocketFamily::Ipv6, card_index);
    }
    // Connected: the kernel drops datagrams from any other source.
    sock.connect(endpoint, ec);
    if (ec) co_return base::io_error(ec);
    auto [send_ec, sent] = co_await sock.async_send(asio::buffer(query), use_tuple);
    if (send_ec) co_return base::io_error(send_ec);

    // One timer for the whole loop, started after the send. Datagrams with a wrong id do not
    // restart it, so with 1200 ms the wait ends after 1200 ms however many of them arrive.
    asio::steady_timer deadline(ex, timeout);
    std::array<std::uint8_t, kReplyBufferSize> reply;
    for (;;) {
        // Clears what an earlier datagram left, so that a shorter one is not followed by old
        // bytes.
        reply.fill(0);
        // Receive and timer run together, and the first to finish cancels the other. The group
        // completes only when both have ended, so neither operation still uses the buffer or the
        // socket when the loop goes on. order[0] is the index of the first finisher: 0 for the
        // receive, 1 for the timer.
        auto [order, recv_ec, n, timer_ec] =
            co_await asio::experimental::make_parallel_group(
                sock.async_receive(asio::buffer(reply), asio::experimental::deferred),
                deadline.async_wait(asio::experimental::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        if (order[0] == 1) co_return base::Error("超时无应答");
        // On a connected UDP socket a closed port at the server can be reported here, which ends
        // the attempt before the timeout.
        if (recv_ec) co_return base::io_error(recv_ec);
        // A datagram with another id is a late answer to someone else's
        // query on a reused port: keep waiting for ours.
        if (n >= 2 && reply[0] == query[0] && reply[1] == query[1]) {
            // Just the n bytes received are passed on; the rest of the array is zero filling and
            // not part of the reply.
            const std::span<const std::uint8_t> got(reply.data(), n);
            // The first reply with our id settles the attempt. If it holds no usable answer, that
            // is returned as the error at once, without waiting for another datagram from this
            // server.
            if (auto answer = proto::parse_dns_answer(got, query)) co_return *answer;
            co_return base::Error(unanswered_reason(got));
        }
    }
}

// All or nothing: one item that does not parse discards the whole list, so a typo never leaves a
// shorter list in use. A comma after the last item is accepted, since the text left behind it is
// empty and ends the loop.
std::optional<std::vector<base::SocketAddr>> parse_server_list(std::string_view text) {
    std::vector<base::SocketAddr> out;
    while (!text.empty()) {
        auto comma = text.find(',');
        auto item = base::trim(text.substr(0, comma));
        auto addr = base::SocketAddr::parse(item);
        if (!addr) return std::nullopt;
        out.push_back(*addr);
        // Needed before the next line: npos + 1 wraps to 0, so remove_prefix would remove nothing
        // and the last item would be read forever.
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace

std::vector<base::SocketAddr> default_direct_dns_servers() {
    return {
        base::SocketAddr(base::Ipv4Addr(223, 5, 5, 5), 53),
        base::SocketAddr(base::Ipv4Addr(119, 29, 29, 29), 53),
        base::SocketAddr(base::Ipv4Addr(1, 1, 1, 1), 53),
        base::SocketAddr(base::Ipv4Addr(8, 8, 8, 8), 53),
    };
}

asio::awaitable<base::Result<std::vector<base::SocketAddr>>> system_resolve(std::string host, std::uint16_t port) {
    asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
    // The port is given as the service text, so each endpoint in the results already carries it.
    auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port), use_tuple);
    if (ec) co_return base::io_error(ec);
    std::vector<base::SocketAddr> out;
    for (const auto& entry : results) {
        auto ep = entry.endpoint();
        // from_endpoint sets the flow information to 0, so for IPv6 it is read below from the raw
        // socket address. The is_v6 test is what makes that cast valid.
        base::SocketAddr addr = from_endpoint(ep);
        if (ep.address().is_v6()) {
            // Keep what the system resolver gave, flow information included.
            const auto* sin6 = reinterpret_cast<const asio::detail::sockaddr_in6_type*>(ep.data());
            addr.flowinfo = sin6->sin6_flowinfo;
        }
        out.push_back(addr);
    }
    co_return out;
}

// Trimming comes first so that the dots are really at the end: " Example.COM. " becomes
// "example.com". A host of dots alone becomes the empty string.
std::string normalise_host(std::string_view host) {
    std::string_view t = base::trim(host);
    while (!t.empty() && t.back() == '.') t.remove_suffix(1);
    return base::to_lowercase(t);
}

// The cache takes its capacity from options_ and not from the parameter, which has been moved from
// by then. This relies on options_ being declared before cache_.
DirectResolver::DirectResolver(DirectResolverOptions options)
    : options_(std::move(options)), cache_(options_.cache_capacity) {}

asio::awaitable<base::Result<base::SocketAddr>> DirectResolver::resolve(std::string_view host,
                                                                       std::uint16_t port,
                                                                       std::uint32_t card_index) const {
    // The caller's text is read only here, before the first wait; everything after it uses this
    // copy.
    const std::string name = normalise_host(host);

    if (auto ip = base::IpAddr::parse(name); ip && !base::in_fake_ip_range(*ip)) {
        co_return base::SocketAddr(*ip, port);
    }
    if (name == "localhost") co_return base::SocketAddr(base::Ipv4Addr(127, 0, 0, 1), port);

    // The key is the name alone, and the entry holds no port, so an answer found for port 80 also
    // serves port 443, whichever card it was found over.
    if (auto cached = cache_.lookup(name, DnsCache::Clock::now()); cached && !base::in_fake_ip_range(*cached)) {
        co_return base::SocketAddr(*cached, port);
    }

    // What each source said, for the one error when none of them answered.
    std::vector<std::string> reasons;
    // The same query bytes, id included, go to each server in turn. Each attempt has its own
    // connected socket, so a late reply from one server cannot be taken for the next one's.
    if (auto query = proto::build_dns_query(name, random_query_id())) {
        for (const auto& server : options_.servers) {
            // The servers are asked one after another, so the waits add up: four silent servers at
            // 1200 ms each take about 4.8 seconds before the fallback is tried.
            auto answer = co_await ask_server(server, *query, options_.attempt_timeout, card_index);
            if (!answer) {
                reasons.push_back(fmt::format("{}: {}", server.to_string(), answer.error().message()));
                continue;
            }
            // A fake address counts as a failed attempt, and the next server is asked.
            if (base::in_fake_ip_range(answer->address)) {
                reasons.push_back(fmt::format("{}: 只给出 Fake-IP 地址 {}", server.to_string(),
                                              answer->address.to_string()));
                continue;
            }
            // The cap only shortens: with a limit of 300 s, a TTL of 3600 is kept for 300 s and a
            // TTL of 60 for 60 s. A TTL of 0 is not stored, so the next call asks again.
            auto lifetime = std::min(std::chrono::seconds(answer->ttl), options_.max_cache_lifetime);
            cache_.insert(name, answer->address, lifetime, DnsCache::Clock::now());
            lg().debug("[Direct DNS] 物理网卡真实解析: {} -> {}", base::loggable(name), answer->address.to_string());
            co_return base::SocketAddr(answer->address, port);
        }
    } else {
        // No server is asked in this case, but the fallback below still gets its chance with the
        // same name.
        reasons.push_back("域名无法写成 DNS 查询");
    }

    // An empty function switches this step off.
    if (options_.fallback) {
        auto found = co_await options_.fallback(name, port);
        if (!found) {
            reasons.push_back("系统解析器: " + found.error().message());
        } else {
            for (const auto& addr : *found) {
                if (base::in_fake_ip_range(addr.ip)) continue;
                // The system resolver's results carry no TTL, so the entry gets the longest
                // lifetime allowed.
                cache_.insert(name, addr.ip, options_.max_cache_lifetime, DnsCache::Clock::now());
                co_return addr;
            }
            // Reached when the loop returned nothing, so a list that is not empty held fake
            // addresses only.
            reasons.push_back(found->empty() ? "系统解析器: 没有地址" : "系统解析器: 只给出 Fake-IP 地址");
        }
    }
    // Happens only when the query could be built but there are neither servers nor a fallback.
    if (reasons.empty()) reasons.push_back("没有可询问的 DNS 服务器");
    co_return base::Error(fmt::format("{}", fmt::join(reasons, "; ")))
        .context(fmt::format("无法通过物理网卡解析域名 {} 的真实 IP 地址", base::loggable(name)));
}

DirectResolverOptions direct_resolver_options_from_env() {
    DirectResolverOptions options;
    if (const char* env = std::getenv(kDirectDnsServersEnv); env && *env) {
        // A list that cannot be read is ignored without an error, and the default servers stay.
        if (auto servers = parse_server_list(env)) options.servers = std::move(*servers);
    }
    return options;
}

DirectPath::DirectPath(DirectResolverOptions options)
    : resolver(std::make_shared<const DirectResolver>(std::move(options))) {}

asio::awaitable<base::Result<base::SocketAddr>> resolve_via_physical_nic(const DirectPath& path,
                                                                         std::string_view host, std::uint16_t port) {
    auto resolver = path.resolver.load();  // held across the wait
    // The card index is read once, when the resolution starts, so all servers it asks are reached
    // over the same card even if the path's card changes meanwhile.
    co_return co_await resolver->resolve(host, port, path.card.index());
}

}  // namespace corvanta::proxy
