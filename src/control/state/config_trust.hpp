// The configuration file a service runs on decides the routing, and its
// owner may change it through the control API: a file that other accounts
// could write, replace or create (platform/file_trust.hpp) would hand them
// the routing and the service's exit. The control API refuses to open such
// a file (ApiServer::create), so every program that serves it refuses to
// start on one.
#pragma once

#include <filesystem>

#include "base/result.hpp"

namespace corvanta::control {

// Nothing wrong, or the refusal: the file, what lets others change it and
// what to do. Blocking.
base::VoidResult refuse_untrusted_config(const std::filesystem::path& config);

}  // namespace corvanta::control
