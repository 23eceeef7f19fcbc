#include "apps/corvanta/gui.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "apps/host/ctrl_c.hpp"
#include "base/log.hpp"
#include "control/api_server.hpp"
#include "platform/current_process.hpp"
#include "platform/process_start.hpp"
#include "sniffer/process_sniffer.hpp"

namespace corvanta::apps::cli {

struct BoundListener {
    asio::ip::tcp::acceptor acceptor;
};

namespace {

spdlog::logger& logger() { return base::log::target("corvanta"); }

#ifdef _WIN32
constexpr const char* kDesktopFileName = "corvanta-gui.exe";
#else
constexpr const char* kDesktopFileName = "corvanta-gui";
#endif

// Parameters by value: the coroutine frame owns the server and listener.
asio::awaitable<void> serve_forever(std::shared_ptr<control::ApiServer> server,
                                    std::shared_ptr<BoundListener> listener) {
    co_await server->serve(std::move(listener->acceptor));
}

}  // namespace

std::filesystem::path desktop_program_path() {
    std::filesystem::path folder = ".";
    if (auto exe = platform::current_executable_path(); exe && exe->has_parent_path()) folder = exe->parent_path();
    return folder / kDesktopFileName;
}

base::Result<void> run_desktop_program(const std::filesystem::path& path) {
    logger().info("找到原生桌面端: {}, 启动中...", path.string());
    auto ran = platform::start_and_wait(path, {});
    if (!ran) return std::move(ran).error().context(fmt::format("启动桌面端 {} 失败", path.string()));
    return base::ok();
}

base::Result<std::shared_ptr<BoundListener>> bind_first_free_port(asio::io_context& io, std::uint16_t first,
                                                                  std::uint16_t count) {
    const auto loopback = asio::ip::make_address_v4("127.0.0.1");
    for (std::uint32_t port = first; port < std::uint32_t(first) + count; ++port) {
        try {
            asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(loopback, std::uint16_t(port)));
            return std::make_shared<BoundListener>(BoundListener{std::move(acceptor)});
        } catch (const std::system_error&) {
            // Busy or refused: the next port.
        }
    }
    return base::Error(
        fmt::format("无法在 127.0.0.1:{}-{} 范围内绑定可用端口", first, std::uint32_t(first) + count));
}

std::uint16_t bound_port(const BoundListener& listener) { return listener.acceptor.local_endpoint().port(); }

void open_in_browser(const std::string& url) {
#ifdef _WIN32
    (void)platform::start_detached("cmd", {"/c", "start", url});
#else
    (void)platform::start_detached("xdg-open", {url});
#endif
}

base::Result<void> gui(asio::io_context& io) {
    logger().info("正在启动 Corvanta 原生桌面客户端...");
    const auto desktop = desktop_program_path();
    std::error_code ec;
    if (std::filesystem::exists(desktop, ec)) return run_desktop_program(desktop);

    logger().info("未找到独立的 corvanta-gui.exe，启动嵌入式服务并在默认浏览器打开工作台...");
    std::shared_ptr<sniffer::ProcessSniffer> sniffer = sniffer::create_sniffer();
    auto listener = bind_first_free_port(io, 9090, 20);
    if (!listener) return std::move(listener).error();
    const std::uint16_t port = bound_port(**listener);
    auto server = control::ApiServer::create(std::move(sniffer), port);
    const std::string url = fmt::format("http://127.0.0.1:{}", port);

    asio::co_spawn(io, serve_forever(std::move(server), std::move(*listener)), asio::detached);

    open_in_browser(url);
    logger().info("Corvanta 工作台已打开: {}，按 Ctrl+C 可停止服务", url);
    return host::wait_for_ctrl_c(io);
}

}  // namespace corvanta::apps::cli
