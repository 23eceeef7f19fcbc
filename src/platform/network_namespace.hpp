// Where this process sits in the host's networking, and whether it may
// capture traffic there.
#pragma once

namespace corvanta::platform {

// True unless the calling thread is known to run in a network namespace
// other than the machine's initial one (on Windows: always true). When it
// cannot be told, the answer is true, the careful side.
bool in_initial_network_namespace();

// Capture through a virtual adapter changes how the whole network namespace
// routes its traffic. On Linux it is opt-in: allowed when the environment
// variable CORVANTA_ALLOW_HOST_CAPTURE is "1" or when the calling thread (the
// one that makes the adapter) runs in a network namespace of its own. On
// Windows it is always allowed; the driver and administrator rights decide.
bool host_capture_allowed();

}  // namespace corvanta::platform
