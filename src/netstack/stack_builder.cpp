#include "netstack/stack_builder.hpp"

#include <random>

#include <fmt/format.h>

#include "netstack/runner_core.hpp"
#include "stack/iface/any_address.hpp"

namespace corvanta::netstack {

base::Result<BuiltStack> StackBuilder::build() const {
    if (settings_.mtu < 68 || settings_.mtu > 65535)
        return base::Error(fmt::format("MTU {} 超出协议栈可用范围 (68 至 65535)", settings_.mtu));
    auto clock = std::make_unique<brindle::MonotonicClock>();
    std::random_device rd;
    const std::uint64_t seed = (std::uint64_t(rd()) << 32) | rd();
    brindle::DeviceCaps caps = brindle::any_address_device_caps(settings_.mtu);
    // Every packet reaches the interface through `classify_packet`, which has
    // verified its IPv4 and TCP checksums already, so the interface only
    // fills them (a second verification was half the checksum work in bulk).
    caps.checksum.ipv4 = brindle::ChecksumMode::FillOnly;
    caps.checksum.tcp = brindle::ChecksumMode::FillOnly;
    // The largest IPv4 packet: a segment the adapter cuts at the MSS.
    if (settings_.tcp_offload) caps.tcp_offload_packet = 65535;
    auto iface = std::make_unique<brindle::Interface>(caps, seed, clock->now());
    if (auto full = brindle::configure_any_address(*iface))
        return base::Error(std::string(full->text())).context("配置用户空间协议栈路由失败");

    auto shared = std::make_shared<detail::StackShared>();
    auto core = std::make_unique<detail::RunnerCore>(shared, settings_, std::move(iface), std::move(clock));
    BuiltStack built{NetStack(shared), StackRunner(std::move(core)), std::nullopt, std::nullopt};
    if (settings_.udp) built.udp.emplace(shared);
    if (settings_.tcp) built.listener.emplace(shared);
    return built;
}

}  // namespace corvanta::netstack
