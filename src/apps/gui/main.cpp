#include "apps/gui/gui_main.hpp"

#ifdef _WIN32
#include "platform/program_arguments.hpp"

// A windowed program: Windows hands the arguments over as UTF-16.
int wmain(int argc, wchar_t** argv) {
    auto args = corvanta::platform::arguments_from_wmain(argc, argv);
    return corvanta::apps::gui::program_main(args.texts());
}
#else
int main(int argc, char** argv) { return corvanta::apps::gui::program_main({argv, argv + argc}); }
#endif
