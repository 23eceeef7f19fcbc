// What an editing route answers when its change took effect (memory, rules,
// outbounds) but the configuration file could not be written: the user must
// know that the change will not survive a restart.
#pragma once

#include <filesystem>

#include "base/error.hpp"

namespace corvanta::control {

// The save's error under "更改已实时生效，但未能写入 <file name>" (`file`'s
// last component: config.yaml, or the file `corvanta run --config` names);
// the route's message is its one_line() form.
base::Error unsaved_change(base::Error save_error, const std::filesystem::path& file);

}  // namespace corvanta::control
