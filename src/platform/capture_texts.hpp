// What the service tells a user who has no capture: the remedy depends on
// the system. On Windows it is administrator rights and the Wintun library;
// on Linux it is root (or CAP_NET_ADMIN) and a network namespace of its own,
// or CORVANTA_ALLOW_HOST_CAPTURE=1 for the machine's own namespace. Each back
// end supplies its texts, so a message never names a remedy that does not
// exist where it is read; the messages stay in the same place and at the same
// level on both systems.
#pragma once

#include <string>
#include <string_view>

namespace corvanta::platform {

// Warn record when the adapter cannot be opened; `error` is the error chain.
std::string adapter_open_failed_text(std::string_view error);
// Info record after it (and after a missing physical card): how to get capture.
std::string_view capture_rights_hint();
// Info record naming where the adapter comes from; `library_path` is the
// adapter library that the engine located (Windows only).
std::string adapter_source_text(std::string_view library_path);
// The diagnosis of an engine that has not started: what to check.
std::string_view engine_idle_diagnosis();
// The desktop program without the rights to capture: the record before it
// asks for them, and the box when the user refuses.
std::string_view elevation_request_text();
std::string_view elevation_refused_text();
// The box (and warn record) when there is no tool to ask for them with:
// how to start `program` with them instead.
std::string elevation_tool_missing_text(std::string_view program);

}  // namespace corvanta::platform
