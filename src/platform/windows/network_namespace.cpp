/*
 * Gives the fixed answer true to both questions on Windows.
 */
#include "platform/network_namespace.hpp"

namespace corvanta::platform {

bool in_initial_network_namespace() { return true; }
bool host_capture_allowed() { return true; }

}  // namespace corvanta::platform
