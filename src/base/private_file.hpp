// Files opened through the C library that no program started later, by us
// or by a library of ours (the web view starts its helpers without closing
// our descriptors), inherits. One back end per system (linux/, windows/).
#pragma once

#include <cstdio>
#include <filesystem>

namespace corvanta::base {

// std::fopen with `mode` ("rb", "wb", ...), the file kept from child
// processes: close-on-exec on Linux, not inheritable on Windows. Null on
// failure, with errno set.
std::FILE* open_private_file(const std::filesystem::path& path, const char* mode);

}  // namespace corvanta::base
