#pragma once
// Images handed to the window and the tray: straight (non-premultiplied) 8-bit RGBA rows.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace qorb::webview {

struct RgbaImage {
    std::vector<std::uint8_t> pixels;  // width * height * 4 bytes, rows top to bottom
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    bool operator==(const RgbaImage&) const = default;
};

// Decodes a PNG of any colour type and depth to 8-bit RGBA. The error is libpng's text.
std::expected<RgbaImage, std::string> decode_png(std::span<const std::uint8_t> png);

}  // namespace qorb::webview
