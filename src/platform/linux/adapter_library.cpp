/*
 * Answers with an empty string on Linux; nothing is looked up.
 */
#include "platform/adapter_library.hpp"

namespace corvanta::platform {

std::string adapter_library() { return {}; }

}  // namespace corvanta::platform
