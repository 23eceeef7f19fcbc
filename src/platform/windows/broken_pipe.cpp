#include "platform/broken_pipe.hpp"

namespace corvanta::platform {

// Windows sockets report a broken connection as an error code only.
void ignore_broken_pipe_signal() {}

}  // namespace corvanta::platform
