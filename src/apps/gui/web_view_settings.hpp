// The web view that shows the dashboard of the program's own control API:
// its address, its background, the browser switches and the page guard, a
// script that keeps browser shortcuts (reload, developer tools, zoom,
// history, printing, saving) and the browser's context menu away from the
// page, so that it behaves as part of the program.
#pragma once

#include <cstdint>
#include <string>

#include "apps/gui/backdrop.hpp"
#include "platform/desktop/window_shell.hpp"

namespace corvanta::apps::gui {

inline constexpr platform::desktop::Rgba kWebViewTint{243, 243, 243, 255};

inline constexpr const char* kBrowserArguments =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --autoplay-policy=no-user-gesture-required";

// "http://127.0.0.1:<port>", without a path.
std::string dashboard_url(std::uint16_t port);

// The guard: three capture-phase listeners on the page's window object.
// Key presses in its lists are cancelled (default prevented, propagation
// stopped); Ctrl/Meta with the wheel does not zoom; the context menu opens
// only on INPUT and TEXTAREA elements.
const std::string& page_guard_script();

// Transparent over a system backdrop, opaque light grey without one.
platform::desktop::WebViewSettings web_view_settings(std::uint16_t port, BackdropKind backdrop);

}  // namespace corvanta::apps::gui
