// A rule's list entry may hold several values split by ";"
// ("chrome.exe;chromium" names two programs). Whoever reads the lists as the
// rules do goes through here.
#pragma once

#include <string_view>
#include <vector>

namespace corvanta::router {

// The entry's values between the ";", blanks around them dropped, blank
// values left out, in order. Views into `entry`.
std::vector<std::string_view> entry_values(std::string_view entry);

}  // namespace corvanta::router
