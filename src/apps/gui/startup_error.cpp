/*
 * Decides from the environment whether call stacks are wanted and joins an error with an optional
 * stack into one text.
 */
#include "apps/gui/startup_error.hpp"

#include "platform/environment.hpp"

namespace corvanta::apps::gui {

bool backtrace_enabled() {
    auto value = platform::environment_variable("CORVANTA_BACKTRACE");
    // Set but empty counts as off, while "false" counts as on.
    return value && !value->empty() && *value != "0";
}

std::string startup_error_text(const base::Error& error, const std::optional<std::string>& backtrace) {
    std::string text = error.debug();
    if (backtrace) text += "\n\nStack backtrace:\n" + *backtrace;
    return text;
}

}  // namespace corvanta::apps::gui
