#include "control/state/unsaved_change.hpp"

namespace corvanta::control {

base::Error unsaved_change(base::Error save_error) {
    return std::move(save_error).context("更改已实时生效，但未能写入 config.yaml");
}

}  // namespace corvanta::control
