// The drawn icon against the pixels its drawing rules give.
#include "apps/gui/app_icon.hpp"

#include <gtest/gtest.h>

#include <array>

namespace corvanta::apps::gui {
namespace {

using Pixel = std::array<int, 4>;

// Pixels are row-major, four bytes each with red first and alpha last. In a 32-wide image (15, 2)
// starts at byte (2 * 32 + 15) * 4 = 316. Nothing checks the bounds, so x and y must lie inside
// the image.
Pixel pixel(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
    const auto* p = &image.pixels[(std::size_t(y) * image.width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

// Only fully opaque white counts; a glyph edge blended with the background does not.
bool white(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
    return pixel(image, x, y) == Pixel{255, 255, 255, 255};
}

// All four channels must be zero, so a pixel with alpha 0 but leftover colour fails too.
bool row_transparent(const RgbaImage& image, std::uint32_t y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
        if (pixel(image, x, y) != Pixel{0, 0, 0, 0}) return false;
    }
    return true;
}

// Columns come out in ascending order, so the result compares directly with lists built by
// range().
std::vector<std::uint32_t> white_columns(const RgbaImage& image, std::uint32_t y) {
    std::vector<std::uint32_t> columns;
    for (std::uint32_t x = 0; x < image.width; ++x) {
        if (white(image, x, y)) columns.push_back(x);
    }
    return columns;
}

// Both ends are included: range(7, 11) gives 7, 8, 9, 10, 11. It is empty when from > to.
std::vector<std::uint32_t> range(std::uint32_t from, std::uint32_t to) {
    std::vector<std::uint32_t> v;
    for (auto i = from; i <= to; ++i) v.push_back(i);
    return v;
}

TEST(AppIcon, SizeAndLayoutOfTheBytes) {
    for (std::uint32_t size : {32u, 64u}) {
        const auto image = draw_app_icon(size);
        EXPECT_EQ(image.width, size);
        EXPECT_EQ(image.height, size);
        // Rows carry no padding, which the index in pixel() relies on: size 32 gives 4096 bytes.
        EXPECT_EQ(image.pixels.size(), std::size_t(size) * size * 4);
    }
}

TEST(AppIcon, PixelsOfTheTrayIcon) {
    const auto image = draw_app_icon(32);
    for (std::uint32_t y : {0u, 1u, 30u, 31u}) EXPECT_TRUE(row_transparent(image, y)) << "row " << y;
    struct Case {
        std::uint32_t x, y;
        Pixel rgba;
    };
    // Red first: the top of the gradient is strongly blue; the rim fades.
    const Case cases[] = {
        {15, 2, {5, 119, 252, 208}},  {15, 3, {8, 118, 251, 255}},   {2, 16, {45, 103, 233, 208}},
        {3, 16, {45, 103, 233, 255}}, {15, 29, {82, 88, 216, 208}}, {15, 8, {255, 255, 255, 255}},
        {16, 8, {255, 255, 255, 255}},
    };
    for (const auto& c : cases) EXPECT_EQ(pixel(image, c.x, c.y), c.rgba) << c.x << "," << c.y;
    // With the white cases at columns 15 and 16, this bounds the glyph's left edge in row 8.
    EXPECT_FALSE(white(image, 14, 8));
    // The notch splits the glyph's foot into two runs.
    auto expected = range(7, 11);
    // The runs mirror each other about 15.5 (7 + 24 = 31), leaving columns 12 to 19 not white.
    for (auto x : range(20, 24)) expected.push_back(x);
    EXPECT_EQ(white_columns(image, 23), expected);
}

TEST(AppIcon, PixelsOfTheWindowIcon) {
    const auto image = draw_app_icon(64);
    for (std::uint32_t y : {0u, 1u, 2u, 3u, 60u, 61u, 62u, 63u}) EXPECT_TRUE(row_transparent(image, y)) << "row " << y;
    // The glyph's axis falls on column 31, half a pixel left of the centre.
    for (std::uint32_t y = 0; y < 14; ++y) EXPECT_TRUE(white_columns(image, y).empty()) << "row " << y;
    EXPECT_EQ(white_columns(image, 14), std::vector<std::uint32_t>{31});
    auto expected = range(19, 30);
    // These runs mirror about column 31 (19 + 43 = 62), so the gap here is a single column.
    for (auto x : range(32, 43)) expected.push_back(x);
    EXPECT_EQ(white_columns(image, 37), expected);
    EXPECT_FALSE(white(image, 31, 37));
}

}  // namespace
}  // namespace corvanta::apps::gui
