// The program's own life: GET/POST /api/system/check_update (is a newer
// release offered?), POST /api/system/upgrade and /api/system/restart (hand
// over to a script that restarts the program, installing a replacement when
// one is available) and POST /api/system/exit.
#pragma once

#include "control/routes/route_handler.hpp"

namespace corvanta::control {

// Announces a release only from a manifest signed by the release key
// (announced_manifest); without one, the built-in values.
RouteTask handle_check_update(ApiState& state, const HttpRequest& request);
// The check's failure form: the reply from the built-in values, as when no
// manifest could be had (the reason is not part of it).
base::Awaitable<std::string> check_update_failure(ApiState& state, std::string reason);
// Records the manifest's latest version (slot and "version.json"), then
// restarts; replies {"message","restarting","success","version"}.
RouteTask handle_upgrade(ApiState& state, const HttpRequest& request);
// The failure form, naming the version that keeps running.
base::Awaitable<std::string> upgrade_refusal(ApiState& state, std::string reason);
// {"message","restarting","success"}
RouteTask handle_restart(ApiState& state, const HttpRequest& request);
// {"message":<reason>,"restarting":false,"success":false}
base::Awaitable<std::string> restart_refusal(ApiState& state, std::string reason);
// Replies at once; the process ends 400 ms after the engine and its routes
// are cleaned up.
RouteTask handle_exit(ApiState& state, const HttpRequest& request);

}  // namespace corvanta::control
