#include "apps/agent/entry.hpp"

#ifdef _WIN32
#include "platform/program_arguments.hpp"

// Windows hands the arguments over as UTF-16; the parser takes UTF-8.
int wmain(int argc, wchar_t** argv) {
    auto args = corvanta::platform::arguments_from_wmain(argc, argv);
    return corvanta::apps::agent::agent_main(args.argc(), args.argv());
}
#else
int main(int argc, char** argv) { return corvanta::apps::agent::agent_main(argc, argv); }
#endif
