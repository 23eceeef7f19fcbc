// Pictures the program computes itself and hands to the window system
// (window and tray icons): straight RGBA bytes, row by row from the top.
#pragma once

#include <cstdint>
#include <vector>

namespace corvanta::platform::desktop {

struct RgbaImage {
    // width × height × 4 bytes: red, green, blue, alpha (not premultiplied).
    std::vector<std::uint8_t> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct Rgba {
    std::uint8_t red = 0, green = 0, blue = 0, alpha = 0;
    bool operator==(const Rgba&) const = default;
};

}  // namespace corvanta::platform::desktop
