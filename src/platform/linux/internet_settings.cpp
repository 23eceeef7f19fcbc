#include "platform/internet_settings.hpp"

namespace corvanta::platform {

void announce_proxy_settings_changed() {}

}  // namespace corvanta::platform
