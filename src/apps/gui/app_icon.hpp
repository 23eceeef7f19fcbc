// The program's icon, computed pixel by pixel (the program ships no image
// file): a rounded square (superellipse) with a vertical blue-to-indigo
// gradient and a soft rim, and a white glyph like a capital A without its
// bar. 32 pixels for the tray, 64 for the window.
#pragma once

#include <cstdint>

#include "base/result.hpp"
#include "platform/desktop/rgba_image.hpp"
#include "platform/desktop/window_shell.hpp"

namespace corvanta::apps::gui {

using platform::desktop::RgbaImage;

// The picture at size × size. Computed in 32-bit floating point; channel
// values are clamped to 0..255 and truncated.
RgbaImage draw_app_icon(std::uint32_t size);

// The 32-pixel picture as the tray's image; the error text starts with
// "生成托盘图标失败: ".
base::Result<std::shared_ptr<const platform::desktop::Icon>> make_tray_icon(platform::desktop::WindowShell& shell);

// The 64-pixel picture as the window's icon; the error text starts with
// "生成窗口图标失败: ".
base::Result<std::shared_ptr<const platform::desktop::Icon>> make_window_icon(platform::desktop::WindowShell& shell);

}  // namespace corvanta::apps::gui
