#include "app/src/ota/layout.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "app/src/ota/fatal.hpp"

namespace qorb::app::ota {
namespace {

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::expected<std::filesystem::path, std::string> Layout::bundle_dir(std::string_view hash) const {
    if (hash.empty() || !std::ranges::all_of(hash, is_hex_digit))
        return std::unexpected(fmt::format("Invalid bundle hash: {}", hash));
    return bundles_dir() / std::string(hash);
}

std::filesystem::path Layout::download_dir(std::string_view hash) const {
    return bundles_dir() / fmt::format("{}{}", kDownloadPrefix, hash);
}

std::filesystem::path resolve_app_data_dir() {
    std::filesystem::path base;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
        base = xdg;
    } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
        base = std::filesystem::path(home) / ".local" / "share";
    } else {
        fatal("Failed to get app data dir");
    }
    return base / "net.qorb.app";
}

}  // namespace qorb::app::ota
