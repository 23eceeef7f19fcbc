/*
 * Opens the desktop program or, without one, a browser workbench served from this process. gui
 * looks for the program beside the executable and hands over to run_desktop_program, whose result
 * is then final: a desktop program that fails does not lead to the fallback. The fallback binds a
 * port, builds the control API server for it, starts serving on io and then waits for Ctrl+C.
 */
#include "apps/corvanta/gui.hpp"

#include <fmt/format.h>

#include "apps/host/api_server_task.hpp"
#include "apps/host/ctrl_c.hpp"
#include "apps/host/first_free_port.hpp"
#include "base/logger_of.hpp"
#include "base/path_display.hpp"
#include "control/api_server.hpp"
#include "platform/current_process.hpp"
#include "platform/process_start.hpp"
#include "platform/program_shell.hpp"
#include "sniffer/process_sniffer.hpp"

namespace corvanta::apps::cli {
namespace {

constexpr auto lg = &base::log::logger_of<"corvanta">;

}  // namespace

std::filesystem::path desktop_program_path() {
    std::filesystem::path folder = ".";
    if (auto exe = platform::current_executable_path(); exe && exe->has_parent_path()) folder = exe->parent_path();
    return folder / platform::program_file_name("corvanta-gui");
}

base::Result<void> run_desktop_program(const std::filesystem::path& path) {
    lg().info("找到原生桌面端: {}, 启动中...", base::path_display(path));
    auto ran = platform::start_and_wait(path, {});
    if (!ran) return std::move(ran).error().context(fmt::format("启动桌面端 {} 失败", base::path_display(path)));
    // 0 also when its elevated copy took over; anything else is a failure
    // (refused rights, a start-up error) that must not end here as success.
    if (*ran != 0) {
        return base::Error(fmt::format("桌面端 {} 异常退出 (退出码 {})，原因见其提示或工作目录中的 corvanta.log",
                                       base::path_display(path), *ran));
    }
    return base::ok();
}

base::Result<void> gui(asio::io_context& io, std::vector<std::string> own_arguments) {
    lg().info("正在启动 Corvanta 原生桌面客户端...");
    const auto desktop = desktop_program_path();
    std::error_code ec;
    // With ec the check does not throw; a check that fails counts as not found and leads to the
    // fallback.
    if (std::filesystem::exists(desktop, ec)) return run_desktop_program(desktop);

    lg().info("未找到独立的 corvanta-gui.exe，启动嵌入式服务并在默认浏览器打开工作台...");
    std::shared_ptr<sniffer::ProcessSniffer> sniffer = sniffer::create_sniffer();
    // The port is known only once bound, and both the server and the URL need it; holding the
    // listener from here on keeps the port taken until serving starts.
    auto listener = host::bind_first_free_port(io);
    if (!listener) return std::move(listener).error();
    const std::uint16_t port = host::bound_port(**listener);
    control::ApiServer::Options options;
    options.restart_arguments = std::move(own_arguments);
    // Refused, with what to do, when others could change config.yaml.
    auto server = control::ApiServer::create(std::move(sniffer), port, std::move(options));
    if (!server) return std::move(server).error();
    const std::string url = fmt::format("http://127.0.0.1:{}", port);

    host::start_api_server_task(io, std::move(*server), std::move(*listener));

    platform::open_in_browser(url);
    lg().info("Corvanta 工作台已打开: {}，按 Ctrl+C 可停止服务", url);
    // Returning earlier would let cli_main drop the worker pool whose io serves the workbench.
    return host::wait_for_ctrl_c(io);
}

}  // namespace corvanta::apps::cli
