#include "engine/os_services.hpp"

#include "platform/adapter_library.hpp"
#include "platform/descriptor_limit.hpp"
#include "platform/process_runner.hpp"

namespace corvanta::engine {

OsServices host_os_services() {
    // The system's runner and command set live for the whole process (exit
    // and crash paths use them): the handles here do not own them.
    OsServices os;
    os.runner = std::shared_ptr<base::CommandRunner>(&platform::system_command_runner(), [](base::CommandRunner*) {});
    os.route_commands = std::shared_ptr<const platform::RouteCommands>(&platform::host_route_commands(),
                                                                       [](const platform::RouteCommands*) {});
    os.open_tun = &platform::open_tun_adapter;
    os.tun_held = &platform::tun_adapter_held;
    os.find_default_route = &platform::find_default_route;
    os.route_to = &platform::route_to;
    os.adapter_library = &platform::adapter_library;
    os.descriptor_limit = &platform::descriptor_limit;
    return os;
}

}  // namespace corvanta::engine
