/*
 * Views the UTF-16 arguments of wmain in place and passes them to arguments_from_utf16.
 */
#include "platform/program_arguments.hpp"

namespace corvanta::platform {

ProgramArguments arguments_from_wmain(int argc, wchar_t** argv) {
    // wchar_t is UTF-16 on Windows.
    std::vector<std::u16string_view> args;
    args.reserve(static_cast<std::size_t>(argc));
    // Each view ends at the argument's terminating NUL and points into argv, without a copy.
    for (int i = 0; i < argc; ++i) args.emplace_back(reinterpret_cast<const char16_t*>(argv[i]));
    return arguments_from_utf16(args);
}

}  // namespace corvanta::platform
