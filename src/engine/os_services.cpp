/*
 * Fills the engine's table of system services with this host's: pointers to platform functions,
 * two handles to process-wide objects, and a resolver of its own for the proxy servers' names.
 */
#include "engine/os_services.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "platform/adapter_library.hpp"
#include "platform/descriptor_limit.hpp"
#include "platform/process_runner.hpp"

namespace corvanta::engine {
namespace {

// Blocks the calling thread until the system resolver answers. The io_context is never run: the
// synchronous resolve only needs one to construct the resolver.
std::vector<base::IpAddr> resolve_with_system(const std::string& host, std::uint16_t port) {
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    std::error_code ec;
    // With the error code passed in, a failed lookup does not throw and ends as an empty list.
    auto results = resolver.resolve(host, std::to_string(port), ec);
    std::vector<base::IpAddr> out;
    if (ec) return out;
    for (const auto& entry : results) {
        auto a = entry.endpoint().address();
        if (a.is_v4()) {
            out.emplace_back(base::Ipv4Addr::from_u32(a.to_v4().to_uint()));
        } else {
            out.emplace_back(base::Ipv6Addr(a.to_v6().to_bytes()));
        }
    }
    return out;
}

}  // namespace

OsServices host_os_services() {
    // The system's runner and command set live for the whole process (exit
    // and crash paths use them): the handles here do not own them.
    OsServices os;
    // The empty deleter matters: the default one would delete the process-wide object when the
    // last copy goes.
    os.runner = std::shared_ptr<base::CommandRunner>(&platform::system_command_runner(), [](base::CommandRunner*) {});
    os.route_commands = std::shared_ptr<const platform::RouteCommands>(&platform::host_route_commands(),
                                                                       [](const platform::RouteCommands*) {});
    os.open_tun = &platform::open_tun_adapter;
    os.tun_held = &platform::tun_adapter_held;
    os.find_default_route = &platform::find_default_route;
    os.route_to = &platform::route_to;
    os.adapter_library = &platform::adapter_library;
    os.bypass_lookups = {&resolve_with_system};
    os.descriptor_limit = &platform::descriptor_limit;
    return os;
}

}  // namespace corvanta::engine
