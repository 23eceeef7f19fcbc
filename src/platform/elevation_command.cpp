/*
 * Turns an argument list into what each system's elevation takes: one quoted string for Windows, a
 * pkexec argument list for Linux.
 */
#include "platform/elevation_command.hpp"

#include "platform/windows_command_line.hpp"

namespace corvanta::platform {

std::string elevation_parameters(const std::vector<std::string>& arguments) {
    std::string text;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        // The blank goes before every argument but the first, so none leads or trails.
        if (i > 0) text += ' ';
        text += quote_windows_argument(arguments[i]);
    }
    return text;
}

base::Command pkexec_command(const std::filesystem::path& executable, const std::filesystem::path& work_dir,
                             const std::vector<std::pair<std::string, std::string>>& environment,
                             const std::vector<std::string>& arguments) {
    base::Command command{"pkexec", {"env", "--chdir=" + work_dir.string()}};
    // env takes NAME=VALUE words up to the first without '=', which it runs, so variables must
    // precede the executable.
    for (const auto& [name, value] : environment) command.args.push_back(name + "=" + value);
    command.args.push_back(executable.string());
    command.args.insert(command.args.end(), arguments.begin(), arguments.end());
    return command;
}

}  // namespace corvanta::platform
