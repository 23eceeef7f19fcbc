/*
 * Draws the icon at a requested size in one pass over the pixels and hands it to the window shell
 * as a tray or window icon. Colour and glyph limits depend on the row alone and are worked out
 * once per row; the inner loop then decides for each pixel between outside, glyph and background.
 */
#include "apps/gui/app_icon.hpp"

#include <algorithm>
#include <cmath>

namespace corvanta::apps::gui {
namespace {

// Clamped before the cast, as converting a float outside the target's range is undefined.
std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f)); }

float pow4(float v) {
    const float sq = v * v;
    return sq * sq;
}

}  // namespace

RgbaImage draw_app_icon(std::uint32_t size) {
    RgbaImage image;
    image.width = size;
    image.height = size;
    // Every pixel starts fully transparent, and the product is formed in size_t so that it does
    // not wrap at 32 bits.
    image.pixels.assign(std::size_t(size) * size * 4, 0);
    if (size == 0) return image;

    const float n = static_cast<float>(size);
    // Pixel centres lie on whole numbers, so for 32 pixels the centre is 15.5 and the radius
    // 13.95.
    const float c = 0.5f * (n - 1.0f);
    const float r = 0.9f * c;
    // Maps pixels onto the 32-unit grid the glyph is laid out in: at size 64, row 36 is grid row
    // 18.
    const float s = 32.0f / n;
    // A single pixel has no gradient to run along.
    const float last_row = size > 1 ? n - 1.0f : 1.0f;

    for (std::uint32_t y = 0; y < size; ++y) {
        const float fy = static_cast<float>(y);
        const float dy4 = pow4(std::fabs((fy - c) / r));
        const float t = fy / last_row;
        // The top row is (0, 122, 255) and the bottom row (88, 86, 214).
        const std::uint8_t row_red = to_byte(88.0f * t + 0.0f * (1.0f - t));
        const std::uint8_t row_green = to_byte(86.0f * t + 122.0f * (1.0f - t));
        const std::uint8_t row_blue = to_byte(214.0f * t + 255.0f * (1.0f - t));
        const float gy = fy * s;
        const bool in_band = !(gy > 23.0f || gy < 7.0f);
        const float half_width = (gy - 7.0f) * 0.55f;
        // Below grid row 18 a gap opens between two legs: at row 23 white runs from 4.5 to 8.8
        // units either side of the middle.
        const float notch = gy > 18.0f ? (gy - 18.0f) * 0.9f : 0.0f;

        for (std::uint32_t x = 0; x < size; ++x) {
            std::uint8_t* px = &image.pixels[(std::size_t(y) * size + x) * 4];
            const float fx = static_cast<float>(x);
            const float d = pow4(std::fabs((fx - c) / r)) + dy4;
            // Negated so that NaN counts as outside: at size 1 both centre and radius are 0, 0/0
            // gives NaN, and the pixel stays transparent.
            if (!(d <= 1.0f)) continue;  // outside: stays 00 00 00 00
            std::uint8_t alpha = 255;
            // The rim fades from opaque at 0.85 to clear at 1; d = 0.925 gives an alpha of about
            // 127.
            if (d > 0.85f) alpha = to_byte((1.0f - d) / 0.15f * 255.0f);
            if (in_band) {
                const float ax = std::fabs(fx * s - 15.5f);
                if (ax <= half_width && (gy <= 18.0f || ax >= notch)) {
                    px[0] = px[1] = px[2] = px[3] = 255;
                    continue;
                }
            }
            px[0] = row_red;
            px[1] = row_green;
            px[2] = row_blue;
            px[3] = alpha;
        }
    }
    return image;
}

base::Result<std::shared_ptr<const platform::desktop::Icon>> make_tray_icon(platform::desktop::WindowShell& shell) {
    auto icon = shell.tray_image(draw_app_icon(32));
    if (!icon) return base::Error("生成托盘图标失败: " + icon.error().message());
    return icon;
}

base::Result<std::shared_ptr<const platform::desktop::Icon>> make_window_icon(platform::desktop::WindowShell& shell) {
    auto icon = shell.window_icon(draw_app_icon(64));
    if (!icon) return base::Error("生成窗口图标失败: " + icon.error().message());
    return icon;
}

}  // namespace corvanta::apps::gui
