/*
 * Checks decode_png against PNGs that encode makes with libpng's simplified write API, using a
 * first call to size the output and a second to fill it. Decoded images are compared as RgbaImage
 * values. Other pixel layouts must come out as RGBA with opaque alpha, and broken input must be
 * refused.
 */
#include "platform/webview/image.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>

namespace qorb::webview {
namespace {

// A PNG of the given pixels in the given libpng format, written with libpng itself.
std::vector<std::uint8_t> encode(const std::vector<std::uint8_t>& pixels, std::uint32_t w,
                                 std::uint32_t h, std::uint32_t format) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = w;
    image.height = h;
    image.format = format;
    png_alloc_size_t size = 0;
    // With a null buffer, this call only reports the number of bytes needed, in size.
    EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr));
    std::vector<std::uint8_t> out(size);
    EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr));
    // The second call may write fewer bytes than the first reported, so the vector is trimmed to
    // fit.
    out.resize(size);
    return out;
}

TEST(DecodePng, RgbaStaysAsItIs) {
    const std::vector<std::uint8_t> pixels{255, 0, 0,   255, 0,  255, 0,  128,  //
                                           0,   0, 255, 0,   10, 20,  30, 40};
    auto image = decode_png(encode(pixels, 2, 2, PNG_FORMAT_RGBA));
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(*image, (RgbaImage{pixels, 2, 2}));
}

TEST(DecodePng, OtherLayoutsBecomeOpaqueRgba) {
    auto gray = decode_png(encode({0, 200}, 2, 1, PNG_FORMAT_GRAY));
    ASSERT_TRUE(gray) << gray.error();
    // Each gray value is copied into R, G and B, with alpha 255.
    EXPECT_EQ(gray->pixels, (std::vector<std::uint8_t>{0, 0, 0, 255, 200, 200, 200, 255}));

    auto rgb = decode_png(encode({1, 2, 3}, 1, 1, PNG_FORMAT_RGB));
    ASSERT_TRUE(rgb) << rgb.error();
    EXPECT_EQ(rgb->pixels, (std::vector<std::uint8_t>{1, 2, 3, 255}));
}

TEST(DecodePng, RefusesWhatIsNotAPng) {
    const std::vector<std::uint8_t> junk{'n', 'o', 't', ' ', 'p', 'n', 'g'};
    EXPECT_FALSE(decode_png(junk));
    auto png = encode({1, 2, 3, 4}, 1, 1, PNG_FORMAT_RGBA);
    // Half of a valid PNG keeps a good signature but lacks complete image data.
    png.resize(png.size() / 2);
    EXPECT_FALSE(decode_png(png));
    EXPECT_FALSE(decode_png({}));
}

}  // namespace
}  // namespace qorb::webview
