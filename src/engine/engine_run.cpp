// Engine::run: start-up, wait and clean-up of one engine.
#include <filesystem>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "base/log.hpp"
#include "engine/adapter_dns.hpp"
#include "engine/engine.hpp"
#include "engine/engine_start.hpp"
#include "engine/fake_ip_pool.hpp"
#include "engine/outbound_bypass.hpp"
#include "engine/packet_pumps.hpp"
#include "netstack/stack_builder.hpp"
#include "platform/current_process.hpp"
#include "platform/default_route.hpp"
#include "platform/tun_adapter.hpp"

namespace corvanta::engine {
namespace {

spdlog::logger& lg() {
    static auto& l = base::log::target("corvanta_core::engine");
    return l;
}

const char* const kAdminHint = "提示: 若需使用系统级底层透明虚拟网卡分流，请右键选择【以管理员身份运行】。";

}  // namespace

std::string locate_adapter_library(const std::filesystem::path& working_dir,
                                   const std::optional<std::filesystem::path>& program) {
    const std::filesystem::path name = "wintun.dll";
    auto exists = [](const std::filesystem::path& p) {
        std::error_code ec;
        (void)std::filesystem::status(p, ec);
        return !ec && std::filesystem::exists(p, ec);
    };
    if (exists(working_dir / name)) return name.string();
    if (program) {
        const auto dir = program->parent_path();
        if (exists(dir / name)) return (dir / name).string();
        const auto up2 = dir.parent_path().parent_path();
        if (exists(up2 / name)) return (up2 / name).string();
    }
    return name.string();
}

std::string adapter_ip_text(const std::string& address) { return address.substr(0, address.find('/')); }

std::uint16_t clamp_mtu(std::uint16_t configured) {
    if (configured >= kMinimumMtu) return configured;
    lg().warn("配置的 MTU {} 小于 IPv4 最小可用值，已按 {} 使用", configured, kMinimumMtu);
    return kMinimumMtu;
}

asio::awaitable<base::VoidResult> Engine::run(base::BroadcastReceiver shutdown_rx) {
    auto ex = co_await asio::this_coro::executor;
    const proto::TunConfig& tun = config_.tun;

    lg().info("正在启动 Corvanta 核心服务...");
    running_->store(true);
    ENGINE_RUNNING.store(true);

    std::error_code cwd_ec;
    const std::string library = locate_adapter_library(std::filesystem::current_path(cwd_ec),
                                                       platform::current_executable_path());
    lg().info("使用 Wintun 动态库路径: {}", library);
    lg().info("Wintun 适配器配置: 名称=[{}], IP=[{}], MTU=[{}]", tun.name, tun.address, tun.mtu);
    const std::uint16_t mtu = clamp_mtu(tun.mtu);

    auto routes = std::make_shared<SharedRouteManager>(tun.name);
    std::optional<platform::DefaultRoute> physical = platform::find_default_route();
    if (physical) {
        lg().info("检测到系统默认物理网卡: ifIndex=[{}], 网关=[{}]", physical->if_index, physical->gateway);
        publish_physical_card(physical->if_index);
    }

    std::shared_ptr<platform::TunSession> session;
    if (!physical) {
        // Without a physical card the service's own connections would have
        // no way out but the adapter, and would loop into it.
        WINTUN_ACTIVE.store(false);
        lg().warn("未检测到系统默认物理网卡，为防止本机出站连接回环进入虚拟网卡，本次不启用透明分流");
        lg().info("{}", kAdminHint);
    } else if (auto opened = platform::open_tun_adapter({tun.name, "Corvanta", library, mtu}); !opened) {
        WINTUN_ACTIVE.store(false);
        lg().warn("未能创建 Wintun 虚拟驱动（Windows 虚拟网卡需要管理员权限）: {}", opened.error().debug());
        lg().info("{}", kAdminHint);
    } else {
        lg().info("成功挂载 Wintun 虚拟网卡 [{}]", tun.name);
        std::shared_ptr<platform::TunAdapter> adapter = std::move(opened->adapter);
        session = std::move(opened->session);
        const std::string ip = adapter_ip_text(tun.address);
        {
            std::lock_guard g(routes->mu);
            RouteManager& rm = routes->routes;
            if (auto set = rm.set_address(ip, "255.255.255.0"); !set) {
                lg().warn("配置 Wintun 静态 IP 失败: {}", set.error().debug());
            } else {
                add_outbound_bypass_routes(rm, config_, physical->if_index, physical->gateway);
                lg().info("正在配置 Wintun 分流网段路由 (0.0.0.0/1, 128.0.0.0/1, 198.18.0.0/15)...");
                if (auto addr = base::Ipv4Addr::parse(ip)) {
                    (void)rm.set_dns(adapter_dns_server(*addr).to_string());
                } else {
                    (void)rm.set_dns(ip);
                }
                for (const char* prefix : {"0.0.0.0/1", "128.0.0.0/1", "198.18.0.0/15"}) (void)rm.add_route(prefix, 1);
                for (const char* prefix :
                     {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16", "224.0.0.0/4"})
                    (void)rm.add_bypass_route(prefix, physical->if_index, physical->gateway);
                publish_capture_routes(CaptureRoutes{routes, *physical});
            }
        }

        std::shared_ptr<FakeIpPool> pool = FakeIpPool::global();
        auto built = netstack::StackBuilder().mtu(mtu).enable_udp(true).enable_tcp(true).enable_icmp(false).build();
        if (!built) {
            WINTUN_ACTIVE.store(false);
            lg().warn("构建用户空间协议栈失败: {}", built.error().debug());
            session.reset();
            adapter.reset();
        } else {
            WINTUN_ACTIVE.store(true);
            if (built->runner) {
                auto runner = std::make_shared<netstack::StackRunner>(std::move(*built->runner));
                asio::co_spawn(ex,
                               stack_driver_task([runner] { return runner->run(); }, running_, routes,
                                                 [] { cleanup_split_routes(); }),
                               asio::detached);
            }
            auto halves = std::move(built->stack).split();
            auto queue = std::make_shared<PacketQueue>(kPacketQueueCapacity);
            std::thread(tun_reader_thread, running_, session, queue).detach();
            asio::co_spawn(ex, wintun_to_stack_task(std::move(halves.sink), queue), asio::detached);
            asio::co_spawn(ex, stack_to_wintun_task(std::move(halves.stream), session), asio::detached);
            if (built->udp) asio::co_spawn(ex, udp_dns_task(std::move(*built->udp), pool), asio::detached);
            if (built->listener) {
                asio::co_spawn(ex,
                               tcp_accept_task(std::move(*built->listener),
                                               FlowContext{sniffer_, pool, rule_engine_, dispatcher_}),
                               asio::detached);
            }
            lg().info("Wintun 用户空间 TCP/IP 协议栈已成功建立并投入运行！");
            // The adapter stays open while the workers hold the session.
            adapter.reset();
        }
    }
    lg().info("Corvanta 核心引擎已就绪，正在监听分流事件...");

    switch (co_await shutdown_rx.recv()) {
    case base::RecvStatus::Received:
        lg().info("接收到关闭信号，开始清理网络环境...");
        break;
    case base::RecvStatus::Closed:
        lg().info("关闭通道已关闭，开始清理网络环境...");
        break;
    case base::RecvStatus::Lagged:
        lg().warn("shutdown_rx 收到通道异常: Lagged({})", shutdown_rx.missed());
        break;
    }

    running_->store(false);
    WINTUN_ACTIVE.store(false);
    ENGINE_RUNNING.store(false);
    // The reader thread would notice the flag only at its next packet; waking
    // it now lets the workers end in their chain and release the adapter, so
    // that a later engine of this process can open it again.
    if (session) session->stop();
    withdraw_capture_routes();
    {
        std::lock_guard g(routes->mu);
        routes->routes.remove_all();
    }
    cleanup_split_routes();
    withdraw_physical_card();
    lg().info("Corvanta 已优雅退出并恢复物理网络。");
    co_return base::ok();
}

}  // namespace corvanta::engine
