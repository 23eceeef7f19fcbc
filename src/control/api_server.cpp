#include "control/api_server.hpp"

#include <atomic>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "base/asio_await.hpp"
#include "base/async_rwlock.hpp"
#include "base/blocking_pool.hpp"
#include "base/logger_of.hpp"
#include "base/snapshot_slot.hpp"
#include "control/routes/route_access.hpp"
#include "control/routes/route_table.hpp"
#include "control/server/account_places.hpp"
#include "control/server/connection.hpp"
#include "control/health_loop.hpp"
#include "control/stale_temp_files.hpp"
#include "control/state/config_store.hpp"
#include "control/state/config_trust.hpp"
#include "control/state/system_proxy_reading.hpp"
#include "control/state/version_record.hpp"
#include "control/system/process_actions.hpp"
#include "proxy/dispatcher.hpp"
#include "proxy/endpoint.hpp"
#include "control/server/http_framing.hpp"
#include "engine/runtime.hpp"
#include "launcher/launcher_host.hpp"
#include "health/agent_hub.hpp"
#include "health/failover_manager.hpp"
#include "router/rule_engine.hpp"
#include "platform/accounts.hpp"
#include "platform/broken_pipe.hpp"
#include "platform/listen_socket.hpp"
#include "platform/process_runner.hpp"

namespace corvanta::control {
namespace {

using asio::ip::tcp;
using base::use_tuple;

constexpr auto lg = &base::log::logger_of<"corvanta_core::api_server">;

// The process's own runner, which lives until the process ends.
std::shared_ptr<base::CommandRunner> system_runner() {
    return std::shared_ptr<base::CommandRunner>(&platform::system_command_runner(), [](base::CommandRunner*) {});
}

// The process's pool for the control API, which lives until the process ends.
std::shared_ptr<base::BlockingPool> api_pool() {
    return std::shared_ptr<base::BlockingPool>(&base::api_blocking_pool(), [](base::BlockingPool*) {});
}

// How long an exit waits for the engine's clean-up before the process ends.
constexpr std::chrono::seconds kEngineEndWait{5};

// The connection's task holds its slot for as long as it lives, and so does
// the work of its request, which may outlive it. Its requests go to the
// route table, over the state that the dispatch holds.
asio::awaitable<void> run_connection(std::shared_ptr<ApiState> state, std::shared_ptr<tcp::socket> stream,
                                     ConnectionLimits limits, ConnectionSlots::Ticket ticket,
                                     std::shared_ptr<SlotRecall> recall, RequestClient client) {
    const std::uint16_t own_port = state->port;
    auto slot = std::make_shared<ConnectionSlots::Ticket>(std::move(ticket));
    RequestDispatch dispatch;
    dispatch.body_limit = [](const HttpRequest& request) { return route_body_limit(request); };
    dispatch.body_too_large = [state](const HttpRequest& request) { return body_too_large_reply(*state, request); };
    dispatch.answer = [state, slot](HttpRequest request) { return dispatch_route(state, std::move(request), slot); };
    co_await handle_connection(std::move(stream), limits, own_port, *slot, std::move(recall), std::move(dispatch),
                               std::move(client));
}

// Who holds the client's end of an accepted connection; nobody known when
// its ends cannot be read (it is gone already).
RequestClient client_of(ApiState& state, const tcp::socket& stream) {
    std::error_code remote_ec, local_ec;
    const auto remote = stream.remote_endpoint(remote_ec);
    const auto local = stream.local_endpoint(local_ec);
    if (remote_ec || local_ec) return {};
    return identify_client(state, proxy::from_endpoint(remote), proxy::from_endpoint(local));
}

}  // namespace

base::Result<std::shared_ptr<ApiServer>> ApiServer::create(std::shared_ptr<sniffer::ProcessSniffer> sniffer,
                                                           std::uint16_t port) {
    return create(std::move(sniffer), port, Options{});
}

base::Result<std::shared_ptr<ApiServer>> ApiServer::create(std::shared_ptr<sniffer::ProcessSniffer> sniffer,
                                                           std::uint16_t port, Options options) {
    auto state = std::make_shared<ApiState>();
    state->work_dir = options.work_dir;
    state->config_file = options.config_file.empty() ? options.work_dir / kConfigFileName : options.config_file;
    // Before anything reads it, or a side file beside it.
    if (auto trusted = refuse_untrusted_config(state->config_file); !trusted) return std::move(trusted).error();
    state->port = port;
    state->runtime = options.runtime ? options.runtime : std::make_shared<engine::Runtime>();
    state->hub = health::AgentHub::create(sniffer);
    state->sniffer = std::move(sniffer);
    proto::ConfigFile file(state->config_file);
    auto config = load_config_or_default(file);
    proxy::warn_stray_outbounds(config, "corvanta_core::api_server");
    state->rule_engine = std::make_shared<base::SnapshotSlot<router::RuleEngine>>(build_rule_engine(config));
    const SideFiles side_files = state->side_files();
    const bool settings_trusted = side_files.readable(health::kFailoverSettingsFile).has_value();
    state->failover = std::make_shared<health::FailoverManager>(
        config, health::FailoverManager::Options{side_files.path(health::kFailoverSettingsFile), options.probe_limits,
                                                 settings_trusted});
    state->version_text = std::make_shared<base::AsyncRwLock<std::string>>(current_version(side_files));
    state->config = std::make_shared<ConfigStore>(std::move(file), std::move(config));
    state->commands = options.commands ? options.commands : system_runner();
    state->system_proxy = std::make_shared<SystemProxyReading>(state->commands);
    state->blocking = options.blocking ? options.blocking : api_pool();
    state->settings_update = std::make_shared<base::AsyncRwLock<std::monostate>>();
    state->process = options.process ? options.process : system_process_actions([runtime = state->runtime] {
        // No Service beside this API: its own runtime is all there is to stop.
        (void)runtime->stop_engine_and_wait(kEngineEndWait);
        runtime->cleanup_split_routes();
    });
    state->launcher = options.launcher ? options.launcher
                                       : std::shared_ptr<launcher::LauncherHost>(&launcher::system_launcher_host(),
                                                                                [](launcher::LauncherHost*) {});
    state->accounts = options.accounts ? options.accounts
                                       : std::shared_ptr<platform::Accounts>(&platform::system_accounts(),
                                                                             [](platform::Accounts*) {});
    state->restart_arguments = options.restart_arguments;
    state->update_key = options.update_key;
    state->deadlines = options.limits.deadlines;
    state->long_job_places = AccountPlaces::create(options.limits.long_job_places, options.limits.long_job_share);
    return std::make_shared<ApiServer>(std::move(state), std::move(options));
}

ApiServer::ApiServer(std::shared_ptr<ApiState> state, Options options)
    : state_(std::move(state)),
      options_(std::move(options)),
      slots_(ConnectionSlots::create(options_.limits)) {}

ApiServer::~ApiServer() = default;

tcp::endpoint ApiServer::bind_addr() const { return {asio::ip::address_v4::loopback(), state_->port}; }

asio::awaitable<void> ApiServer::serve(tcp::acceptor listener) {
    platform::ignore_broken_pipe_signal();
    // Before anything of ours saves. The service and the desktop program
    // serve only once they hold the one-instance claim, so no save of
    // another instance is under way in this folder.
    auto tidy = [work = state_->work_dir, config = state_->config_file] {
        (void)remove_stale_temp_files(work, config);
    };
    co_await base::run_blocking(*state_->blocking, tidy);
    lg().info("Corvanta 控制台与集群中枢已启动: http://127.0.0.1:{}", state_->port);

    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, failover_health_loop(state_, options_.health_period), asio::detached);

    const ConnectionLimits limits = options_.limits;
    // Connections being answered busy at once; past as many as are served,
    // one more is closed at once, so that a flood cannot hold descriptors
    // this way either.
    auto refusing = std::make_shared<std::atomic<std::size_t>>(0);
    asio::steady_timer backoff(executor);
    for (;;) {
        auto [ec, stream] = co_await listener.async_accept(asio::make_strand(executor), use_tuple);
        if (ec) {
            // Out of descriptors and the like: retrying at once would spin.
            backoff.expires_after(limits.accept_backoff);
            co_await backoff.async_wait(use_tuple);
            continue;
        }
        (void)platform::keep_from_children(static_cast<platform::NativeSocket>(stream.native_handle()));
        auto shared = std::make_shared<tcp::socket>(std::move(stream));
        // Asked here, before the slot: the slots are shared out by account.
        // One cheap question about one socket, so the loop does not wait.
        RequestClient client = client_of(*state_, *shared);
        // A connection whose slot is given to another learns it on its own
        // strand, where its task reads: it stops and answers busy.
        auto stream_executor = shared->get_executor();
        auto recall = SlotRecall::create(stream_executor);
        auto ticket = slots_->admit({client.account_key(), client.owner}, [weak = std::weak_ptr<SlotRecall>(recall)] {
            auto recalled = weak.lock();
            if (!recalled) return;
            lg().debug("连接数已满，占用最多的账户最早一个仍在读取请求的连接让出位置，答复繁忙");
            recalled->recall();
        });
        if (!ticket) {
            if (refusing->fetch_add(1) >= limits.max_connections) {
                refusing->fetch_sub(1);
                std::error_code ignored;
                shared->close(ignored);
                continue;
            }
            asio::co_spawn(stream_executor, refuse_connection(std::move(shared), limits),
                           [refusing](std::exception_ptr) { refusing->fetch_sub(1); });
            continue;
        }
        asio::co_spawn(stream_executor,
                       run_connection(state_, std::move(shared), limits, std::move(*ticket), std::move(recall),
                                      std::move(client)),
                       asio::detached);
    }
}

}  // namespace corvanta::control
