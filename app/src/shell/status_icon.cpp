/*
 * Builds the application's two built-in PNG images as RGBA images with a coloured status bar
 * painted across their lower edge. icon_bytes takes the embedded bytes once per process, and
 * painted decodes and paints them through render_status_icon, ending the process if a built-in
 * image fails. connection_code turns the page's state text into a code, and status_colour turns
 * that code into the bar's RGBA.
 */
#include "app/src/shell/status_icon.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/webview/assets.hpp"

QORB_EMBEDDED_ASSETS(app_icons)

namespace qorb::app::shell {
namespace {

// Any path other than "/tray.png" yields the window image. A missing asset gives an empty span.
// The span points into a function-static string, so it stays valid for the rest of the process.
std::span<const std::uint8_t> icon_bytes(std::string_view path) {
    // Decoded once: the images are fixed for the life of the process.
    static const std::string tray = qorb::embedded::app_icons().get("/tray.png").value_or("");
    static const std::string window = qorb::embedded::app_icons().get("/window.png").value_or("");
    const std::string& bytes = path == "/tray.png" ? tray : window;
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// Aborts instead of returning the error, so tray_image and window_image always hand back a painted
// image.
webview::RgbaImage painted(std::span<const std::uint8_t> png, ConnectionCode code, float ratio) {
    auto image = render_status_icon(png, code, ratio);
    if (!image) {
        std::fprintf(stderr, "Failed to load icon: %s\n", image.error().c_str());
        std::abort();
    }
    return std::move(*image);
}

}  // namespace

ConnectionCode connection_code(std::string_view state) {
    if (state == "connected") return 2;
    if (state == "connecting" || state == "disconnecting") return 1;
    if (state == "error") return 3;
    return 0;
}

std::array<std::uint8_t, 4> status_colour(ConnectionCode code) {
    switch (code) {
        // Only 1 and 2 have colours of their own; the default case serves 0, 3 and any higher code
        // alike.
        case 1:
            return {196, 168, 107, 255};
        case 2:
            return {107, 158, 138, 255};
        default:
            return {192, 0, 0, 255};
    }
}

std::expected<webview::RgbaImage, std::string> render_status_icon(std::span<const std::uint8_t> png,
                                                                  ConnectionCode code,
                                                                  float ratio) {
    auto decoded = webview::decode_png(png);
    if (!decoded) return std::unexpected(decoded.error());
    webview::RgbaImage image = std::move(*decoded);
    const std::uint32_t w = image.width;
    const std::uint32_t h = image.height;
    // Margin on each side and below the bar: 32 / 16 = 2 for the tray image, 128 / 16 = 8 for the
    // window image.
    const std::uint32_t margin = w / 16;
    // Single precision, truncated toward zero: 0.1f * 128 gives 12, not 13.
    const auto bar = static_cast<std::uint32_t>(ratio * static_cast<float>(h));
    // Leaves the image unpainted when the bar and margin are taller than the image, or the side
    // margins leave no width. It also keeps the unsigned h - margin - bar below from wrapping.
    if (bar + margin > h || 2 * margin >= w) return image;
    const auto colour = status_colour(code);
    // Tray example: h = 32, margin 2, bar 4, so rows 26 to 29 and columns 2 to 29 are filled.
    for (std::uint32_t y = h - margin - bar; y < h - margin; ++y) {
        for (std::uint32_t x = margin; x < w - margin; ++x) {
            // Row-major, four bytes per pixel; widened to size_t before multiplying.
            const std::size_t at = (std::size_t{y} * w + x) * 4;
            for (std::size_t c = 0; c < 4; ++c) image.pixels[at + c] = colour[c];
        }
    }
    return image;
}

std::span<const std::uint8_t> tray_png() {
    return icon_bytes("/tray.png");
}

std::span<const std::uint8_t> window_png() {
    return icon_bytes("/window.png");
}

webview::RgbaImage tray_image(ConnectionCode code) {
    return painted(tray_png(), code, kTrayBarRatio);
}

webview::RgbaImage window_image(ConnectionCode code) {
    return painted(window_png(), code, kWindowBarRatio);
}

}  // namespace qorb::app::shell
