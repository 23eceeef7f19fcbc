// The two pattern tests of the rules, on texts that are already lower-case.
// Lengths and positions are in bytes of UTF-8.
#pragma once

#include <string_view>

namespace corvanta::router {

// Application pattern against a process name or image path:
//   "*word*" (3 bytes or more)  the candidate contains word
//   "*tail"                     the candidate ends with tail ("*" matches all)
//   "head*"                     the candidate begins with head
//   "name"                      the candidate is name, or a path whose last
//                               component ("\" or "/" before it) is name
// A "*" anywhere else is an ordinary character.
bool app_pattern_matches(std::string_view candidate, std::string_view pattern);

// Domain pattern against a host: "*.name" matches name and every host that
// ends in ".name"; any other pattern matches only the equal host.
bool domain_pattern_matches(std::string_view host, std::string_view pattern);

}  // namespace corvanta::router
