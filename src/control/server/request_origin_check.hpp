// Keeping web pages of other sites away from the control API.
//
// A browser lets any page send requests to 127.0.0.1, and a rebinding domain
// can even read the answers; such requests carry the foreign site in their
// Origin header, or a foreign name in their Host header. The dashboard itself
// is served from our own origin, and agents and scripts send no Origin at
// all, so only requests that name something else are refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvanta::control {

// The text of the refusal body.
inline constexpr std::string_view kForeignRequestMessage = "拒绝来自其他站点的请求: 仅允许本机控制台访问";

// True when every Host header names 127.0.0.1, localhost or [::1] (with our
// port or none), every Origin header is http://127.0.0.1:<port> or
// http://localhost:<port>, and no Sec-Fetch-Site header says the request
// comes from another site ("cross-site", or "same-site": a page of another
// port of this computer). Browsers send that header also where they send no
// Origin, as for an image or a link to one of our GET routes. A request
// without these headers passes.
bool request_from_own_site(std::string_view head, std::uint16_t port);

}  // namespace corvanta::control
