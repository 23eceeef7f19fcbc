// The entry of the desktop program `corvanta-gui`. Before the service and the
// window exist it prepares the process, in this order: the working folder,
// one instance per user session, the log file, the crash report,
// administrator rights (relaunching itself elevated if needed), the
// application identity; then run_desktop, which does not come back unless
// start-up failed.
//
// Exit codes: 0 another instance runs, the elevated copy was started, or the
// user ended the program; 1 elevation refused or failed, or a fatal start-up
// error; 101 "corvanta.log" cannot be opened, or an internal failure on the
// main thread.
#pragma once

#include <string>
#include <vector>

namespace corvanta::apps::gui {

inline constexpr const char* kInstanceName = "Corvanta_SingleInstance_Mutex_v1";
inline constexpr const char* kAppUserModelId = "Corvanta.Desktop.NetworkRouter";

// `arguments` are the process's arguments as UTF-8, the program's own path
// first. Returns the exit code for the ends before the service starts; later
// ends leave the process from inside.
int gui_main(const std::vector<std::string>& arguments);

// gui_main with the main thread's failures reported (exit code 101).
int program_main(const std::vector<std::string>& arguments);

}  // namespace corvanta::apps::gui
