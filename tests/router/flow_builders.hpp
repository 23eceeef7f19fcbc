// Flows for rule tests.
#pragma once

#include <optional>
#include <string>

#include "proto/model.hpp"

namespace corvanta::router::testing {

// Without a path only the name can match an application pattern.
inline proto::ProcessInfo process(std::string name, std::optional<std::filesystem::path> path = std::nullopt) {
    proto::ProcessInfo p;
    p.name = std::move(name);
    p.path = std::move(path);
    p.pid = 4242;
    return p;
}

// With no owner given, `process` stays empty, and a rule that names applications cannot match the
// flow.
inline proto::FlowMeta flow_to(proto::TargetAddr target, std::optional<proto::ProcessInfo> owner = std::nullopt) {
    proto::FlowMeta f;
    f.process = std::move(owner);
    f.source = *base::SocketAddr::parse("10.255.0.2:50000");
    f.target = std::move(target);
    return f;
}

// The text must parse, since the result is dereferenced unchecked; IPv6 needs brackets, as in
// "[::1]:443".
inline proto::TargetAddr addr(const char* socket_text) { return *base::SocketAddr::parse(socket_text); }
inline proto::TargetAddr domain(std::string host, std::uint16_t port) {
    return proto::TargetAddr::domain(std::move(host), port);
}

}  // namespace corvanta::router::testing
