/*
 * Sends one SOCKS5 greeting to a server and prints how far it got. test_once starts the coroutine
 * run_test on a strand of the process-wide io_context, then runs that context on the calling
 * thread until the completion handler stops it. run_test connects, writes the greeting and reads
 * the answer, returning early with an Outcome as soon as a step fails. test_proxy turns the
 * Outcome's stage into the printed text, so connection and protocol failures travel as values
 * rather than as exceptions.
 */
#include "apps/corvanta/test_proxy.hpp"

#include <chrono>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "apps/corvanta/path_past_capture.hpp"
#include "apps/host/result_banner.hpp"
#include "base/error.hpp"
#include "base/logger_of.hpp"
#include "health/proxy_reply.hpp"
#include "health/timed_connect.hpp"
#include "proxy/socks5_greeting.hpp"

namespace corvanta::apps::cli {
namespace {

constexpr auto lg = &base::log::logger_of<"corvanta">;
using Clock = std::chrono::steady_clock;

std::string error_text(const std::error_code& ec) { return base::Error::from_error_code(ec).message(); }

// How far the test came; `error` says why it stopped short.
struct Outcome {
    enum class Stage { not_connected, not_sent, no_reply, answered } stage = Stage::not_connected;
    std::string error;
    std::string reply;  // two bytes when answered
    // Set only when the stage is answered; stopped() leaves it at zero.
    std::chrono::duration<double, std::milli> elapsed{};
};

Outcome stopped(Outcome::Stage stage, std::string error) {
    Outcome outcome;
    outcome.stage = stage;
    outcome.error = std::move(error);
    return outcome;
}

// Takes its parameters by value because the body first runs inside io.run(), when the temporaries
// of the co_spawn statement are already gone.
asio::awaitable<Outcome> run_test(health::ProbeStrand strand, std::string server, std::uint16_t port,
                                  health::ProbeLimits limits, proxy::DirectPathHandle path) {
    using Stage = Outcome::Stage;
    // Taken before the connect, so the printed time covers connecting as well as the greeting and
    // its answer.
    const auto start = Clock::now();
    auto connect = co_await health::connect_within(strand, server, port, limits.connect, std::move(path));
    // The timeout is tested first. The test after it dereferences connect.error, and so relies on
    // an error being set whenever there is neither a timeout nor a socket.
    if (connect.timed_out) co_return stopped(Stage::not_connected, health::probe_message::kTimeout);
    if (!connect.socket) co_return stopped(Stage::not_connected, connect.error->message());
    auto& socket = *connect.socket;

    std::error_code ec;
    // redirect_error puts a failed write into `ec` instead of throwing, which keeps the stage
    // not_sent distinct from a coroutine that ended by exception.
    co_await asio::async_write(socket, asio::buffer(proxy::kSocks5GreetingNoAuth),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return stopped(Stage::not_sent, error_text(ec));
    auto reply = co_await health::read_reply(socket, health::ReplyShape::socks5_method, limits.socks_reply);
    std::error_code ignored;
    // The error_code overload cannot throw, so a failing close does not replace the result already
    // read.
    socket.close(ignored);
    switch (reply.end) {
    case health::PeerReply::End::timed_out:
        // {:g} drops needless zeros: a limit of 1500 ms prints as 1.5 and one of 2000 ms as 2.
        co_return stopped(Stage::no_reply, fmt::format("{:g} 秒内未收到响应 (Timeout)",
                                                       std::chrono::duration<double>(limits.socks_reply).count()));
    case health::PeerReply::End::closed:
        co_return stopped(Stage::no_reply, error_text(reply.error));
    case health::PeerReply::End::complete:
        break;
    }
    // test_proxy indexes bytes 0 and 1 without a length check, so an answered outcome must carry
    // both.
    co_return Outcome{Stage::answered, {}, reply.bytes.substr(0, 2), Clock::now() - start};
}

// The command's one run time, never destroyed: a name resolution that the
// connect limit gave up on still runs on its resolver thread, which the
// destructor would wait for.
asio::io_context& command_io() {
    static auto* io = new asio::io_context(1);
    return *io;
}

Outcome test_once(const TestProxy& args, health::ProbeLimits limits) {
    asio::io_context& io = command_io();
    // Clears the stopped state that io.stop() left behind; without it a second test in the same
    // process would return from run() at once.
    io.restart();
    std::optional<Outcome> outcome;
    auto strand = asio::make_strand(io.get_executor());
    // The handler captures locals by reference, which holds because this function stays in
    // io.run() until the handler has stopped the context.
    asio::co_spawn(strand, run_test(strand, args.server, args.port, limits, path_past_capture()),
                   [&](std::exception_ptr failed, Outcome done) {
                       if (!failed) outcome = std::move(done);
                       // Running out of work is not enough to end run(): a name resolution that
                       // was given up on still counts as work and would keep it waiting.
                       io.stop();
                   });
    io.run();
    // Still empty when run_test ended by an exception, since the handler stores a result only
    // without one.
    if (!outcome) return stopped(Outcome::Stage::not_connected, "测试任务异常");
    return std::move(*outcome);
}

}  // namespace

void test_proxy(std::ostream& out, const TestProxy& args, health::ProbeLimits limits) {
    using Stage = Outcome::Stage;
    const std::string address = fmt::format("{}:{}", args.server, args.port);
    lg().info("正在测试 SOCKS5 代理服务器 {} 连通性...", address);

    const Outcome outcome = test_once(args, limits);
    switch (outcome.stage) {
    case Stage::not_connected:
        out << "\n无法建立到 " << address << " 的 TCP 连接: " << outcome.error << "\n";
        out << "提示: 请确认本地代理客户端（如 v2rayN、Xray、Clash）已启动并在对应端口监听。\n";
        break;
    case Stage::not_sent:
        out << "\n握手数据发送失败: " << outcome.error << "\n";
        break;
    case Stage::no_reply:
        out << "\n读取代理响应失败: " << outcome.error << "\n";
        break;
    case Stage::answered: {
        // Plain char may be signed; through unsigned char a byte 0xFF prints as 255 and not as -1.
        const auto first = static_cast<unsigned char>(outcome.reply[0]);
        const auto second = static_cast<unsigned char>(outcome.reply[1]);
        // Version 5 and method 0, no authentication. A server that accepts none of the offered
        // methods answers 5 and 255, which ends in the line showing both bytes.
        if (first == 0x05 && second == 0x00) {
            host::print_banner(out, {"代理连通性测试", 48},
                               {"代理地址: " + address, "协议类型: SOCKS5 (No Auth)", "状态:     连接正常，握手成功！",
                                fmt::format("往返时延: {:.2f} ms", outcome.elapsed.count())});
            return;
        }
        out << fmt::format("\n代理服务器响应异常: 响应字节 [{}, {}]\n", first, second);
        break;
    }
    }
    out.flush();
}

}  // namespace corvanta::apps::cli
