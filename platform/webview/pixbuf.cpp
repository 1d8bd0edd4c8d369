/*
 * Wraps an RgbaImage as an RGB pixbuf with alpha, 8 bits per channel, rows packed at four bytes
 * per pixel.
 */
#include "platform/webview/pixbuf.hpp"

namespace qorb::webview {

GdkPixbuf* pixbuf_from_rgba(const RgbaImage& image) {
    const std::size_t stride = std::size_t{image.width} * 4;
    // A 16 by 16 image needs exactly 1024 bytes; any other size yields null.
    if (image.width == 0 || image.height == 0 || image.pixels.size() != stride * image.height)
        return nullptr;
    GBytes* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                  static_cast<int>(image.height), static_cast<int>(stride));
    g_bytes_unref(bytes);
    return pixbuf;
}

}  // namespace qorb::webview
