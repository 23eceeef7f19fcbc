// The stack's callbacks take the project's non-owning callable reference.
#pragma once

#include "base/function_ref.hpp"

namespace brindle {
using corvanta::base::FunctionRef;
}  // namespace brindle
