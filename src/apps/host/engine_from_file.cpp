#include "apps/host/engine_from_file.hpp"

#include "proto/config_file.hpp"

namespace corvanta::apps::host {

base::Result<engine::Engine> engine_from_file(const std::filesystem::path& config) {
    // What loads but looks mistaken is warned about here: `test-rule` is
    // where a user checks a rule.
    auto parsed = proto::load_config_file(config, "corvanta");
    if (!parsed) return std::move(parsed).error();
    // The sub-commands that build it only ask its rules: nothing shares its
    // runtime.
    return engine::Engine::from_config(std::move(*parsed), std::make_shared<engine::Runtime>());
}

proto::FlowMeta test_flow(std::string process, proto::TargetAddr target) {
    proto::FlowMeta flow;
    flow.process = proto::ProcessInfo{std::move(process), std::nullopt, std::nullopt, 9999};
    flow.source = base::SocketAddr(*base::IpAddr::parse("127.0.0.1"), 54321);
    flow.target = std::move(target);
    return flow;
}

}  // namespace corvanta::apps::host
