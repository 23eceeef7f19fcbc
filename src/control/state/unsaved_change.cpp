#include "control/state/unsaved_change.hpp"

namespace corvanta::control {

std::string unsaved_change_message(const base::Error& error) {
    std::string out = "更改已实时生效，但未能写入 config.yaml";
    for (const auto& m : error.chain()) out += ": " + m;
    return out;
}

}  // namespace corvanta::control
