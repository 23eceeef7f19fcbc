#include "apps/corvanta/test_proxy.hpp"

#include <array>
#include <chrono>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "apps/host/result_banner.hpp"
#include "base/error.hpp"
#include "base/logger_of.hpp"
#include "proxy/socks5_greeting.hpp"

namespace corvanta::apps::cli {
namespace {

constexpr auto lg = &base::log::logger_of<"corvanta">;

std::string error_text(const std::error_code& ec) { return base::Error::from_error_code(ec).message(); }

// Connects to each resolved address in turn; the error of the resolver, of
// an empty answer or of the last address tried.
std::error_code connect_any(asio::ip::tcp::socket& socket, asio::io_context& io, const std::string& host,
                            std::uint16_t port, std::string& error) {
    asio::ip::tcp::resolver resolver(io);
    std::error_code ec;
    auto endpoints = resolver.resolve(host, std::to_string(port), ec);
    if (ec) {
        error = error_text(ec);
        return ec;
    }
    if (endpoints.empty()) {
        error = "could not resolve to any address";
        return asio::error::host_not_found;
    }
    asio::connect(socket, endpoints, ec);
    if (ec) error = error_text(ec);
    return ec;
}

}  // namespace

void test_proxy(std::ostream& out, const TestProxy& args) {
    const std::string address = fmt::format("{}:{}", args.server, args.port);
    lg().info("正在测试 SOCKS5 代理服务器 {} 连通性...", address);

    const auto start = std::chrono::steady_clock::now();
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    std::string error;
    if (connect_any(socket, io, args.server, args.port, error)) {
        out << "\n无法建立到 " << address << " 的 TCP 连接: " << error << "\n";
        out << "提示: 请确认本地代理客户端（如 v2rayN、Xray、Clash）已启动并在对应端口监听。\n";
        out.flush();
        return;
    }

    std::error_code ec;
    asio::write(socket, asio::buffer(proxy::kSocks5GreetingNoAuth), ec);
    if (ec) {
        out << "\n握手数据发送失败: " << error_text(ec) << "\n";
        out.flush();
        return;
    }
    std::array<unsigned char, 2> reply{};
    asio::read(socket, asio::buffer(reply), ec);
    if (ec) {
        out << "\n读取代理响应失败: " << error_text(ec) << "\n";
        out.flush();
        return;
    }
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;

    if (reply[0] == 0x05 && reply[1] == 0x00) {
        host::print_banner(out, {"代理连通性测试", 48},
                           {"代理地址: " + address, "协议类型: SOCKS5 (No Auth)", "状态:     连接正常，握手成功！",
                            fmt::format("往返时延: {:.2f} ms", elapsed.count())});
    } else {
        out << fmt::format("\n代理服务器响应异常: 响应字节 [{}, {}]\n", reply[0], reply[1]);
        out.flush();
    }
}

}  // namespace corvanta::apps::cli
