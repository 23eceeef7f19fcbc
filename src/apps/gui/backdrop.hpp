// The translucent system backdrop behind the main window's web view: Mica on
// Windows 11, Acrylic on Windows 10 from build 17763, none elsewhere (older
// Windows, and Linux, whose kernel release reads as a version below 10).
// Chosen once, after the window exists and before its web view is made; the
// web view is transparent exactly when a backdrop took effect.
#pragma once

#include "base/result.hpp"
#include "platform/desktop/desktop_process.hpp"
#include "platform/desktop/rgba_image.hpp"

namespace corvanta::apps::gui {

using WindowsVersion = platform::desktop::SystemVersion;

enum class BackdropKind { Mica, Acrylic, None };

inline constexpr platform::desktop::Rgba kAcrylicTint{243, 243, 243, 180};

// The window backdrop facility for one window.
class BackdropFacility {
public:
    virtual ~BackdropFacility() = default;
    virtual base::VoidResult apply_mica(bool dark_mode) = 0;
    virtual base::VoidResult apply_acrylic(platform::desktop::Rgba tint) = 0;
};

// Logs the version, then tries Mica (major above 10, or 10 from build 22000),
// falling back to Acrylic (10 from build 17763, or after Mica failed), then
// to None. Never fails; each failure is a warning with the facility's text.
BackdropKind apply_backdrop(const WindowsVersion& version, BackdropFacility& facility);

}  // namespace corvanta::apps::gui
