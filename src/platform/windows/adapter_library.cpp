/*
 * Looks for the Wintun library from the working directory and the executable's path, without
 * throwing when the former cannot be read.
 */
#include "platform/adapter_library.hpp"

#include <system_error>

#include "platform/current_process.hpp"

namespace corvanta::platform {

std::string adapter_library() {
    std::error_code ec;
    return locate_wintun_library(std::filesystem::current_path(ec), current_executable_path());
}

}  // namespace corvanta::platform
