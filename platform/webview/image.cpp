/*
 * Decodes an in-memory PNG to 8-bit RGBA with libpng's simplified API: read the header, choose the
 * output format, size the buffer with PNG_IMAGE_SIZE, then finish the read.
 */
#include "platform/webview/image.hpp"

#include <png.h>

#include <cstring>

namespace qorb::webview {

std::expected<RgbaImage, std::string> decode_png(std::span<const std::uint8_t> png) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size()))
        return std::unexpected(std::string(image.message));
    // Setting the format after the header read makes libpng convert any colour type and depth to
    // RGBA.
    image.format = PNG_FORMAT_RGBA;
    RgbaImage out;
    out.width = image.width;
    out.height = image.height;
    out.pixels.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 makes libpng derive the stride from width and format, so rows are packed.
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
        std::string message = image.message;
        png_image_free(&image);
        return std::unexpected(std::move(message));
    }
    return out;
}

}  // namespace qorb::webview
