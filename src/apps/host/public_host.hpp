// The public web host that the programs' rule tests name by default.
#pragma once

namespace corvanta::apps::host {

// Behind the default `test-rule --target` of both console programs and the
// test flow of `corvanta launch`.
inline constexpr const char* kPublicWebHost = "www.google.com";
inline constexpr const char* kDefaultTarget = "www.google.com:443";

}  // namespace corvanta::apps::host
