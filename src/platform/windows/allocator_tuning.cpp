#include "platform/allocator_tuning.hpp"

namespace corvanta::platform {

void limit_allocator_arenas() {}

}  // namespace corvanta::platform
