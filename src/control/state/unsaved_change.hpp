// What an editing route answers when its change took effect (memory, rules,
// outbounds) but "config.yaml" could not be written: the user must know that
// the change will not survive a restart.
#pragma once

#include <string>

#include "base/error.hpp"

namespace corvanta::control {

// "更改已实时生效，但未能写入 config.yaml" and the error chain, each
// message after ": ".
std::string unsaved_change_message(const base::Error& error);

}  // namespace corvanta::control
