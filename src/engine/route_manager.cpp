#include "engine/route_manager.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "base/log_text.hpp"
#include "base/logger_of.hpp"
#include "base/utf8.hpp"
#include "platform/process_runner.hpp"

namespace corvanta::engine {
namespace {

constexpr auto lg = &base::log::logger_of<"corvanta_core::route_manager">;

// Runs a command of the adapter's configuration (address or DNS server).
// Returns whether it exited with 0; a start failure is an error.
base::Result<bool> run_configuration(base::CommandRunner& runner, const base::Command& command,
                                     const char* start_error, const char* output_warning) {
    auto out = runner.run(command);
    if (!out) return std::move(out).error().context(start_error);
    if (out->success()) return true;
    lg().warn(fmt::runtime(output_warning), base::utf8_lossy(out->stdout_text), base::utf8_lossy(out->stderr_text));
    return false;
}

// The error of a route command that ran and failed: its exit code and what
// it said (the error output, else the standard output).
base::Error command_failure(const base::CommandOutput& out) {
    std::string said = base::utf8_lossy(out.stderr_text.empty() ? out.stdout_text : out.stderr_text);
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r' || said.back() == ' ')) said.pop_back();
    return base::Error(fmt::format("命令退出码 {}: {}", out.exit_code, said));
}

}  // namespace

RouteManager::RouteManager(std::string adapter_name, base::CommandRunner& runner,
                           const platform::RouteCommands& commands)
    : adapter_name_(std::move(adapter_name)), runner_(runner), commands_(commands) {}

RouteManager::~RouteManager() { remove_all(); }

base::VoidResult RouteManager::set_address(std::string_view ip, std::string_view mask) {
    lg().info("配置网卡 [{}] IP: {} / {}", base::loggable(adapter_name_), ip, mask);
    auto ran = run_configuration(runner_, commands_.set_address(adapter_name_, ip, mask), "执行 netsh 设置 IP失败",
                                 "设置网卡 IP 输出: stdout={}, stderr={}");
    if (!ran) return std::move(ran).error();
    if (!*ran) return base::Error("设置网卡 IP 的命令执行失败").context("执行 netsh 设置 IP失败");
    return base::ok();
}

base::VoidResult RouteManager::set_dns(std::string_view dns) {
    lg().info("配置网卡 [{}] DNS 服务器: {}", base::loggable(adapter_name_), dns);
    auto command = commands_.set_dns(adapter_name_, dns);
    if (!command) {
        lg().debug("网卡 [{}] 的 DNS 服务器由本机解析配置决定", base::loggable(adapter_name_));
        return base::ok();
    }
    auto ran = run_configuration(runner_, *command, "执行 netsh 设置 DNS 失败", "设置网卡 DNS 输出: stdout={}, stderr={}");
    if (!ran) return std::move(ran).error();
    return base::ok();
}

base::VoidResult RouteManager::add_route(std::string_view prefix, std::uint32_t metric) {
    lg().debug("添加分流路由: {} -> [{}]", prefix, base::loggable(adapter_name_));
    std::string_view address = prefix, length = "32";
    auto slash = prefix.find('/');
    if (slash != std::string_view::npos && prefix.find('/', slash + 1) == std::string_view::npos) {
        address = prefix.substr(0, slash);
        length = prefix.substr(slash + 1);
    }
    auto out = runner_.run(commands_.add_route(adapter_name_, address, length, metric));
    if (!out) return std::move(out).error().context("执行 netsh add route 失败");
    if (!out->success() && !commands_.reports_existing_route(*out))
        return command_failure(*out).context("执行 netsh add route 失败");
    // (Added again after it went: still one record, one delete.)
    if (std::find(split_routes_.begin(), split_routes_.end(), prefix) == split_routes_.end())
        split_routes_.emplace_back(prefix);
    return base::ok();
}

base::VoidResult RouteManager::add_bypass_route(std::string_view prefix, std::uint32_t if_index,
                                                std::string_view gateway) {
    std::string cidr(prefix);
    if (prefix.find('/') == std::string_view::npos) cidr += "/32";
    lg().info("添加直连旁路路由: {} -> 网卡 [{}] 网关 [{}]", cidr, if_index, gateway);
    auto out = runner_.run(commands_.add_bypass_route(cidr, if_index, gateway));
    if (!out) return std::move(out).error().context("执行 netsh add bypass route 失败");
    if (!out->success() && !commands_.reports_existing_route(*out))
        return command_failure(*out).context("执行 netsh add bypass route 失败");
    bypass_->add(BypassRoute{std::move(cidr), if_index, std::string(gateway)});
    return base::ok();
}

void RouteManager::remove_bypass_route(std::string_view cidr) {
    if (auto r = bypass_->remove(cidr)) (void)runner_.run(commands_.delete_bypass_route(r->cidr, r->if_index, r->gateway));
}

void RouteManager::remove_leftovers() {
    const auto command = commands_.remove_leftover_routes();
    if (!command) return;
    auto out = runner_.run(*command);
    if (!out) {
        lg().warn("清理上次运行遗留的路由失败: {}", out.error().debug());
    } else if (!out->success()) {
        lg().warn("清理上次运行遗留的路由失败: {}", command_failure(*out).message());
    }
}

void RouteManager::remove_all() {
    // A delete that ran is done, whatever it said (a route that is gone
    // already says so). One whose tool could not start (no descriptor left
    // for its pipes, no process) is tried again after a pause, in which the
    // flows that end with the capture give their sockets back. A bypass
    // route leaves the record only once its delete ran, so the stateless
    // clean-up still finds the ones that stay.
    const auto ran = [](const base::Result<base::CommandOutput>& out) { return out.ok(); };
    std::chrono::milliseconds pause = kFirstRemovePause;
    std::vector<BypassRoute> bypasses;
    for (int round = 1;; ++round) {
        std::erase_if(split_routes_,
                      [&](const std::string& p) { return ran(runner_.run(commands_.delete_route(adapter_name_, p))); });
        for (const auto& r : bypass_->routes())
            if (ran(runner_.run(commands_.delete_bypass_route(r.cidr, r.if_index, r.gateway)))) bypass_->remove(r.cidr);
        bypasses = bypass_->routes();
        if (split_routes_.empty() && bypasses.empty()) return;
        if (round == kRemoveRounds) break;
        std::this_thread::sleep_for(pause);
        pause *= 2;
    }
    std::string left;
    for (const auto& p : split_routes_) left += (left.empty() ? "" : ", ") + p;
    for (const auto& r : bypasses) left += (left.empty() ? "" : ", ") + r.cidr;
    lg().warn("删除路由的命令无法启动，{} 条路由暂未删除 (下次清理时重试): {}", split_routes_.size() + bypasses.size(),
              left);
}

void cleanup_split_routes(base::CommandRunner& runner, const platform::RouteCommands& commands,
                          std::string_view adapter_name, const std::vector<BypassRoute>& bypasses) {
    if (adapter_name.empty()) return;  // no adapter of this instance's
    for (const auto& c : commands.cleanup_split_routes(adapter_name)) (void)runner.run(c);
    if (auto marked = commands.remove_leftover_routes()) {
        (void)runner.run(*marked);
        return;
    }
    for (const auto& r : bypasses) (void)runner.run(commands.delete_bypass_route(r.cidr, r.if_index, r.gateway));
}

}  // namespace corvanta::engine
