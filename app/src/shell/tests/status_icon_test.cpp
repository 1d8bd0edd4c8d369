/*
 * These tests check three things: that connection_code maps state strings to codes, that
 * render_status_icon paints a status bar onto a PNG, and that the built-in tray and window images
 * decode at their sizes. plain_png makes an input whose pixels all have one colour. expect_bar
 * then checks every pixel, so a pixel painted outside the bar or missed inside it fails the test.
 * Bar sizes follow from the ratio times the height, and the margin from the width divided by 16,
 * as the worked cases show.
 */
#include "app/src/shell/status_icon.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <vector>

namespace qorb::app::shell {
namespace {

using webview::RgbaImage;

// A PNG of the given size whose every pixel is (1, 2, 3, 4), so each painted pixel shows.
std::vector<std::uint8_t> plain_png(std::uint32_t w, std::uint32_t h) {
    // The simplified libpng API needs the struct zeroed and version set before any call.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = w;
    image.height = h;
    image.format = PNG_FORMAT_RGBA;
    // The size is computed in std::size_t so width times height times 4 cannot overflow 32 bits.
    std::vector<std::uint8_t> pixels(std::size_t{w} * h * 4);
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        pixels[i] = 1;
        pixels[i + 1] = 2;
        pixels[i + 2] = 3;
        pixels[i + 3] = 4;
    }
    png_alloc_size_t size = 0;
    // With a null buffer this call only stores the needed byte count in size.
    png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
    std::vector<std::uint8_t> out(size);
    EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr));
    // The second write updates size to the bytes actually written, which can be fewer than asked
    // for.
    out.resize(size);
    return out;
}

struct Box {
    // All four bounds are inclusive.
    std::uint32_t first_row, last_row, first_column, last_column;
};

// Every pixel inside the box has `colour`, every other one the image's own (1, 2, 3, 4).
void expect_bar(const RgbaImage& image, Box box, std::array<std::uint8_t, 4> colour) {
    for (std::uint32_t y = 0; y < image.height; ++y) {
        for (std::uint32_t x = 0; x < image.width; ++x) {
            const bool inside = y >= box.first_row && y <= box.last_row && x >= box.first_column &&
                                x <= box.last_column;
            // Row-major with 4 bytes per pixel, for example row 27 column 10 of a 32-wide image
            // starts at (27 * 32 + 10) * 4 = 3496.
            const std::size_t at = (std::size_t{y} * image.width + x) * 4;
            const std::array<std::uint8_t, 4> pixel{image.pixels[at], image.pixels[at + 1],
                                                    image.pixels[at + 2], image.pixels[at + 3]};
            const std::array<std::uint8_t, 4> expected =
                inside ? colour : std::array<std::uint8_t, 4>{1, 2, 3, 4};
            // ASSERT stops at the first wrong pixel instead of reporting every later one.
            ASSERT_EQ(pixel, expected) << "row " << y << " column " << x;
        }
    }
}

TEST(StatusIcon, StateTextsMapToCodesExactly) {
    // Matching is exact and case-sensitive. Connecting and disconnecting share code 1, and any
    // other text, even with one letter or space changed, falls to 0.
    const std::pair<const char*, ConnectionCode> cases[] = {
        {"disconnected", 0},
        {"connecting", 1},
        {"disconnecting", 1},
        {"connected", 2},
        {"error", 3},
        {"Connected", 0},
        {"", 0},
        {"connected ", 0},
    };
    for (const auto& [state, code] : cases) EXPECT_EQ(connection_code(state), code) << state;
}

TEST(StatusIcon, BarRowsColumnsAndColourForEveryCode) {
    const std::array<std::uint8_t, 4> red{192, 0, 0, 255}, amber{196, 168, 107, 255},
        green{107, 158, 138, 255};
    const std::pair<ConnectionCode, std::array<std::uint8_t, 4>> codes[] = {
        {0, red}, {1, amber}, {2, green}, {3, red}, {7, red}};
    const auto tray = plain_png(32, 32);
    const auto window = plain_png(128, 128);
    for (const auto& [code, colour] : codes) {
        SCOPED_TRACE(static_cast<int>(code));
        // Tray: margin 2, bar 4 rows (0.125 x 32).
        auto small = render_status_icon(tray, code, kTrayBarRatio);
        ASSERT_TRUE(small) << small.error();
        // The bar ends one margin above the bottom, at 32 - 2 - 1 = 29, and starts 4 rows up, at
        // 26. Columns run from 2 to 32 - 2 - 1 = 29.
        expect_bar(*small, {26, 29, 2, 29}, colour);
        // Window: margin 8, bar 12 rows (0.1 x 128 = 12.8, truncated).
        auto large = render_status_icon(window, code, kWindowBarRatio);
        ASSERT_TRUE(large) << large.error();
        // The last row is 128 - 8 - 1 = 119 and the first is 119 - 12 + 1 = 108.
        expect_bar(*large, {108, 119, 8, 119}, colour);
    }
}

TEST(StatusIcon, NonSquareImageTakesMarginFromWidthAndBarFromHeight) {
    // 64 x 20: margin 64/16 = 4, bar floor(0.125 x 20) = 2 -> rows 14..15, columns 4..59.
    auto image = render_status_icon(plain_png(64, 20), 2, 0.125f);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 64u);
    EXPECT_EQ(image->height, 20u);
    expect_bar(*image, {14, 15, 4, 59}, {107, 158, 138, 255});
    // 20 x 64: margin 1, bar 8 -> rows 55..62, columns 1..18.
    auto tall = render_status_icon(plain_png(20, 64), 1, 0.125f);
    ASSERT_TRUE(tall);
    // The margin is 20 / 16 = 1 in integer division, so the last row is 64 - 1 - 1 = 62 and the
    // first is 62 - 8 + 1 = 55.
    expect_bar(*tall, {55, 62, 1, 18}, {196, 168, 107, 255});
}

TEST(StatusIcon, BrokenPngIsAnError) {
    const std::vector<std::uint8_t> junk{0x89, 'P', 'N', 'G', 0, 1, 2};
    // Input that cannot be decoded comes back as an error value, not an image.
    EXPECT_FALSE(render_status_icon(junk, 0, kTrayBarRatio));
}

TEST(StatusIcon, BuiltInImagesAre8BitRgbaOfTheirSizes) {
    const auto tray = webview::decode_png(tray_png());
    ASSERT_TRUE(tray);
    EXPECT_EQ(tray->width, 32u);
    EXPECT_EQ(tray->height, 32u);
    const auto window = webview::decode_png(window_png());
    ASSERT_TRUE(window);
    EXPECT_EQ(window->width, 128u);
    EXPECT_EQ(window->height, 128u);
    // Colour type 6 (RGBA), bit depth 8, straight from the IHDR chunk.
    for (auto png : {tray_png(), window_png()}) {
        ASSERT_GT(png.size(), 26u);
        EXPECT_EQ(png[24], 8);
        EXPECT_EQ(png[25], 6);
    }
    const auto painted = tray_image(2);
    // Row 27 column 10 lies inside the tray bar's rows 26..29, and byte +1 is green, 158 for code
    // 2 as in the colour test above.
    EXPECT_EQ(painted.pixels[(27 * 32 + 10) * 4 + 1], 158);
}

}  // namespace
}  // namespace qorb::app::shell
