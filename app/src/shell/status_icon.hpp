#pragma once
// The status bar painted over the application's two images: the tray image (32 x 32, bar
// ratio 0.125) and the window image (128 x 128, ratio 0.1). The bar spans the image's width
// less a margin of w / 16 on each side and sits that margin above the bottom edge.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "platform/webview/image.hpp"

namespace qorb::app::shell {

// 0 disconnected (or any unknown state), 1 connecting or disconnecting, 2 connected, 3 error.
using ConnectionCode = std::uint8_t;

// The state texts the page sends, exactly and case-sensitively; anything else is 0.
ConnectionCode connection_code(std::string_view state);

// RGBA of the bar for a code; codes above 3 paint like 0.
std::array<std::uint8_t, 4> status_colour(ConnectionCode code);

inline constexpr float kTrayBarRatio = 0.125f;
inline constexpr float kWindowBarRatio = 0.1f;

// Decodes the PNG to 8-bit RGBA and paints the bar; the PNG decoder's text on failure.
std::expected<webview::RgbaImage, std::string> render_status_icon(std::span<const std::uint8_t> png,
                                                                  ConnectionCode code, float ratio);

// The two images built into the application (app/assets).
std::span<const std::uint8_t> tray_png();
std::span<const std::uint8_t> window_png();

// The images painted for a code. Ends the process with "Failed to load icon" when a built-in
// image does not decode (a broken build).
webview::RgbaImage tray_image(ConnectionCode code);
webview::RgbaImage window_image(ConnectionCode code);

}  // namespace qorb::app::shell
