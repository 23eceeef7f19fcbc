// How the desktop program starts its elevated copy, built by portable code so
// that both systems' forms are tested on every host.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/command_runner.hpp"

namespace corvanta::platform {

// Windows: the parameter string that the "runas" verb hands to the copy, the
// arguments after the program's own path joined by single blanks, each
// quoted only where the copy's run time would otherwise split or change it
// (so "--tray x" stays exactly that). Empty without arguments.
std::string elevation_parameters(const std::vector<std::string>& arguments);

// Linux: pkexec runs the copy as root with a cleared environment, in root's
// home folder; `env` gives it back the working folder and the variables it
// needs to reach the user's display:
//   pkexec env --chdir=<work_dir> NAME=VALUE... <executable> <arguments>...
base::Command pkexec_command(const std::filesystem::path& executable, const std::filesystem::path& work_dir,
                             const std::vector<std::pair<std::string, std::string>>& environment,
                             const std::vector<std::string>& arguments);

}  // namespace corvanta::platform
