#include "engine/capture_setup.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/blocking_pool.hpp"
#include "base/log_text.hpp"
#include "engine/adapter_dns.hpp"
#include "engine/engine_log.hpp"
#include "engine/fake_ip_pool.hpp"
#include "engine/idle_memory.hpp"
#include "engine/local_proxy_listeners.hpp"
#include "engine/outbound_bypass.hpp"
#include "engine/packet_pumps.hpp"
#include "engine/runtime.hpp"
#include "netstack/stack_builder.hpp"
#include "platform/adapter_library.hpp"
#include "platform/capture_texts.hpp"
#include "platform/default_route.hpp"
#include "platform/route_lookup.hpp"

namespace corvanta::engine {
namespace {

// An address in the middle of a split prefix ("a.b.c.d/len"), away from
// its edges, where the adapter's own /24 or a private range could answer.
base::Ipv4Addr probe_address(std::string_view prefix) {
    const auto slash = prefix.find('/');
    const auto network = base::Ipv4Addr::parse(prefix.substr(0, slash)).value_or(base::Ipv4Addr());
    const int length = std::stoi(std::string(prefix.substr(slash + 1)));
    const std::uint32_t half = length >= 32 ? 0 : (std::uint32_t{1} << (31 - length));
    return base::Ipv4Addr::from_u32(network.to_u32() + half + 1);
}

// The route the system takes to the middle of `prefix`; an error when the
// lookup could not be made.
platform::RouteLookupResult route_of(const char* prefix, const RouteLookup& lookup) {
    auto chosen = lookup(probe_address(prefix));
    if (!chosen) return std::move(chosen).error().context(fmt::format("无法检查分流路由 {}", prefix));
    return chosen;
}

bool leads_into(const std::optional<platform::ChosenRoute>& chosen, std::uint32_t adapter_index) {
    return chosen && adapter_index != 0 && chosen->if_index == adapter_index;
}

// Whether every split route decides where its traffic goes, each that does
// not logged with the route the system takes instead; an error when a
// lookup could not be made, which says nothing either way.
base::Result<bool> split_routes_lead_into_adapter(std::uint32_t adapter_index, const RouteLookup& lookup) {
    bool all = true;
    for (const char* prefix : platform::kSplitPrefixes) {
        auto chosen = route_of(prefix, lookup);
        if (!chosen) return std::move(chosen).error();
        if (leads_into(*chosen, adapter_index)) continue;
        lg().warn("分流路由 {} 未生效: 发往 {} 的流量走的是路由 [{}]，而不是虚拟网卡", prefix,
                  probe_address(prefix).to_string(), *chosen ? (*chosen)->route : std::string("无"));
        all = false;
    }
    return all;
}

// Lanes of the stack: enough threads that several bulk flows are carried
// side by side, no more than the machine has cores to spare beside the
// run time's workers.
std::size_t stack_lanes() { return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 4); }

// Builds the user-space stack, one per lane, and starts their workers, none
// awaited. False (logged) when a stack cannot be built.
bool start_stack(const Engine& engine, const asio::any_io_executor& ex, std::uint16_t mtu,
                 const CaptureHandles& capture) {
    const std::shared_ptr<Runtime>& runtime = engine.runtime();
    const std::shared_ptr<FakeIpPool>& pool = runtime->fake_ip();
    CaptureFlag& capture_flag = *engine.capture_flag();
    const bool offloads = capture.session->offloads();
    std::vector<netstack::BuiltStack> lanes;
    for (std::size_t lane = 0; lane < stack_lanes(); ++lane) {
        // UDP (the fake-IP DNS) always reaches the first lane.
        auto built = netstack::StackBuilder()
                         .mtu(mtu)
                         .enable_udp(lane == 0)
                         .enable_tcp(true)
                         .enable_icmp(false)
                         .tcp_offload(offloads)
                         .build();
        if (!built) {
            capture_flag.set(false);
            lg().warn("构建用户空间协议栈失败: {}", built.error().debug());
            return false;
        }
        lanes.push_back(std::move(*built));
    }
    // Set before any worker starts, so no reader sees it before packets can flow.
    capture_flag.set(true);
    PacketQueues queues;
    // One record of the local proxies for all lanes: a proxy's connections
    // reach any of them. Their listeners' accounts are noted now, and the
    // outbounds check against them from here on.
    const auto local_proxies = std::make_shared<LocalProxyListeners>(engine.sniffer(), runtime->blocking());
    const auto outbounds = engine.dispatcher()->load();
    local_proxies->note(outbounds->local_proxies(), outbounds->tags());
    runtime->capture().publish_local_proxies(local_proxies);
    runtime->direct()->local_proxy_guard.store(local_proxies);
    for (auto& built : lanes) {
        // The packet tasks share the lane's thread (the builder always makes
        // a runner; without one they would share the engine's).
        asio::any_io_executor packet_ex = ex;
        if (built.runner) {
            auto runner = std::make_shared<netstack::StackRunner>(std::move(*built.runner));
            packet_ex = runner->executor();
            asio::co_spawn(ex,
                           stack_driver_task([runner] { return runner->run(); }, engine.live(), engine.capture_flag(),
                                             capture.routes,
                                             [runtime] { runtime->cleanup_split_routes(); }),
                           asio::detached);
        }
        auto halves = std::move(built.stack).split();
        auto queue = std::make_shared<PacketQueue>(kPacketQueueCapacity);
        queues.push_back(queue);
        asio::co_spawn(packet_ex, adapter_to_stack_task(std::move(halves.sink), queue), asio::detached);
        capture.writers->fetch_add(1);
        asio::co_spawn(packet_ex, stack_to_adapter_task(std::move(halves.stream), capture.session, capture.writers),
                       asio::detached);
        if (built.udp) {
            QueryOwners owners{engine.sniffer(), runtime->blocking()};
            asio::co_spawn(ex, udp_dns_task(std::move(*built.udp), pool, std::move(owners)), asio::detached);
        }
        // A new connection is accepted, decided, connected and relayed on
        // its lane's thread too: no hand-off to another thread and back for
        // each step of its set-up.
        if (built.listener) {
            FlowContext context{engine.sniffer(),     pool, runtime->tracker(), engine.rule_engine(),
                                engine.dispatcher(), runtime->blocking(), local_proxies};
            asio::co_spawn(packet_ex,
                           tcp_accept_task(std::move(*built.listener), std::move(context), runtime->descriptors()),
                           asio::detached);
        }
    }
    std::thread(tun_reader_thread, engine.live(), capture.session, std::move(queues)).detach();
    asio::co_spawn(ex, hand_back_memory_when_idle(engine.live(), runtime->blocking()), asio::detached);
    lg().info("Wintun 用户空间 TCP/IP 协议栈已成功建立并投入运行！");
    return true;
}

// How often a running capture checks that its split routes are still there.
constexpr std::chrono::seconds kRouteCheckPeriod{5};

asio::awaitable<void> keep_split_routes(RunningFlag running, std::shared_ptr<CaptureFlag> capture,
                                        std::shared_ptr<SharedRouteManager> routes, std::uint32_t adapter_index,
                                        RouteLookup lookup, std::shared_ptr<base::BlockingPool> pool) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const std::atomic<bool>& active = capture->value();
    auto check = [&] { return restore_split_routes(*routes, adapter_index, lookup, active); };
    // Within a spell of checks that could not be made (told once).
    bool unchecked = false;
    while (running->load() && active.load()) {
        timer.expires_after(kRouteCheckPeriod);
        co_await timer.async_wait(asio::use_awaitable);
        if (!running->load() || !active.load()) break;
        const base::Result<bool> checked = co_await base::run_blocking(*pool, check);
        if (!checked) {
            // Not knowing is no reason to drop a capture that may well be
            // in place: the next check tries again.
            if (!std::exchange(unchecked, true))
                lg().warn("暂时无法检查分流路由，透明分流保持运行，稍后重试: {}", checked.error().debug());
            continue;
        }
        if (std::exchange(unchecked, false)) lg().info("分流路由检查已恢复");
        if (*checked) continue;
        if (running->load() && capture->turn_off())
            lg().warn("分流路由无法恢复，已撤销本次添加的路由，透明分流停止生效 (规则不会对系统流量生效)");
        break;
    }
}

}  // namespace

base::Result<bool> restore_split_routes(SharedRouteManager& routes, std::uint32_t adapter_index,
                                        const RouteLookup& lookup, const std::atomic<bool>& active) {
    std::lock_guard g(routes.mu);
    if (!active.load()) return true;
    bool gone = false;
    for (const char* prefix : platform::kSplitPrefixes) {
        auto chosen = route_of(prefix, lookup);
        if (!chosen) return std::move(chosen).error();
        if (leads_into(*chosen, adapter_index)) continue;
        gone = true;
        lg().warn("分流路由 {} 已不再生效，正在重新添加", prefix);
        if (auto added = routes.routes.add_route(prefix, 1); !added)
            lg().warn("重新添加分流路由 {} 失败: {}", prefix, added.error().debug());
    }
    if (!gone) return true;
    auto restored = split_routes_lead_into_adapter(adapter_index, lookup);
    if (!restored || *restored) return restored;
    // Half a capture is none: what this run added goes, as at a failed start.
    routes.routes.remove_all();
    return false;
}

bool set_adapter_routes(const std::shared_ptr<SharedRouteManager>& routes, const proto::CorvantaConfig& config,
                        const std::string& ip, const platform::DefaultRoute& physical, std::uint32_t adapter_index,
                        const RouteLookup& lookup, const BypassLookups& bypass_lookups, CaptureStatus& status) {
    std::lock_guard g(routes->mu);
    RouteManager& rm = routes->routes;
    rm.remove_leftovers();
    const auto give_up = [&rm] {
        rm.remove_all();
        lg().warn("透明分流未能生效，已撤销本次添加的路由，保持兼容模式运行 (规则不会对系统流量生效)");
        return false;
    };
    if (auto set = rm.set_address(ip, "255.255.255.0"); !set) {
        lg().warn("配置 Wintun 静态 IP 失败: {}", set.error().debug());
        return give_up();
    }
    add_outbound_bypass_routes(*routes, config, physical.if_index, physical.gateway, bypass_lookups);
    lg().info("正在配置 Wintun 分流网段路由 (0.0.0.0/1, 128.0.0.0/1, 198.18.0.0/15)...");
    // The DNS server only helps name lookups find the fake-IP responder; its
    // failure is logged by the route manager and capture goes on.
    if (auto addr = base::Ipv4Addr::parse(ip)) {
        (void)rm.set_dns(adapter_dns_server(*addr).to_string());
    } else {
        (void)rm.set_dns(ip);
    }
    bool split_ok = true;
    for (const char* prefix : platform::kSplitPrefixes) {
        if (auto added = rm.add_route(prefix, 1); !added) {
            lg().warn("添加分流路由 {} 失败: {}", prefix, added.error().debug());
            split_ok = false;
        }
    }
    if (!split_ok) return give_up();
    // Capture is reported only once it is known to be in place.
    const base::Result<bool> in_place = split_routes_lead_into_adapter(adapter_index, lookup);
    if (!in_place) lg().warn("{}", in_place.error().debug());
    if (!in_place || !*in_place) return give_up();
    // A local range that stays in the adapter is still handled by the rules;
    // its failure is reported and capture goes on.
    for (const char* prefix : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16", "224.0.0.0/4"}) {
        if (auto added = rm.add_bypass_route(prefix, physical.if_index, physical.gateway); !added)
            lg().warn("添加直连旁路路由 {} 失败: {}", prefix, added.error().debug());
    }
    status.publish_routes(CaptureRoutes{routes, physical});
    return true;
}

std::string adapter_ip_text(const std::string& address) { return address.substr(0, address.find('/')); }

std::uint16_t clamp_mtu(std::uint16_t configured) {
    if (configured >= kMinimumMtu) return configured;
    lg().warn("配置的 MTU {} 小于 IPv4 最小可用值，已按 {} 使用", configured, kMinimumMtu);
    return kMinimumMtu;
}

CaptureHandles set_up_capture(const Engine& engine, const asio::any_io_executor& executor) {
    const proto::TunConfig& tun = engine.config().tun;
    const OsServices& os = engine.runtime()->os();
    const std::string library = os.adapter_library();
    lg().info("{}", platform::adapter_source_text(library));
    lg().info("Wintun 适配器配置: 名称=[{}], IP=[{}], MTU=[{}]", base::loggable(tun.name), base::loggable(tun.address),
              tun.mtu);
    const std::uint16_t mtu = clamp_mtu(tun.mtu);

    CaptureStatus& status = engine.runtime()->capture();
    CaptureFlag& capture_flag = *engine.capture_flag();
    CaptureHandles capture{std::make_shared<SharedRouteManager>(tun.name, *os.runner, *os.route_commands), nullptr};
    // The clean-up of any path deletes the split routes on this run's adapter
    // and the bypass routes this run adds.
    status.set_adapter_name(tun.name);
    status.set_bypass_record(capture.routes->routes.bypass_record());
    const std::optional<platform::DefaultRoute> physical = os.find_default_route();
    if (!physical) {
        // Without a physical card the service's own connections would have
        // no way out but the adapter, and would loop into it.
        capture_flag.set(false);
        lg().warn("未检测到系统默认物理网卡，为防止本机出站连接回环进入虚拟网卡，本次不启用透明分流");
        lg().info("{}", platform::capture_rights_hint());
        return capture;
    }
    lg().info("检测到系统默认物理网卡: ifIndex=[{}], 网关=[{}]", physical->if_index, physical->gateway);
    status.publish_physical_card(physical->if_index);

    auto opened = os.open_tun({tun.name, "Corvanta", library, mtu});
    if (!opened) {
        capture_flag.set(false);
        lg().warn("{}", platform::adapter_open_failed_text(opened.error().debug()));
        if (os.tun_held(tun.name)) {
            // Another instance captures through it: its routes are not ours
            // to remove, now or at any clean-up of this run.
            status.set_adapter_name("");
            lg().warn("虚拟网卡 [{}] 正被另一个运行中的实例使用，本实例不会改动它的路由", base::loggable(tun.name));
        }
        lg().info("{}", platform::capture_rights_hint());
        return capture;
    }
    lg().info("成功挂载 Wintun 虚拟网卡 [{}]", base::loggable(tun.name));
    // The adapter stays open while the workers hold the session; this copy
    // goes when the set-up ends.
    const std::shared_ptr<platform::TunAdapter> adapter = std::move(opened->adapter);
    capture.session = std::move(opened->session);
    if (!set_adapter_routes(capture.routes, engine.config(), adapter_ip_text(tun.address), *physical,
                            adapter->interface_index(), os.route_to, os.bypass_lookups, status)) {
        capture_flag.set(false);
        capture.session.reset();
        return capture;
    }
    // Before the stack turns capture on, so that the diagnosis finds them
    // whenever capture is on. The mask is set_adapter_routes' /24.
    status.publish_adapter(AdapterFacts{adapter_ip_text(tun.address) + "/24", mtu});
    if (!start_stack(engine, executor, mtu, capture)) {
        status.withdraw_adapter();
        capture.session.reset();
        return capture;
    }
    asio::co_spawn(executor,
                   keep_split_routes(engine.live(), engine.capture_flag(), capture.routes, adapter->interface_index(),
                                     os.route_to, engine.runtime()->blocking()),
                   asio::detached);
    return capture;
}

}  // namespace corvanta::engine
