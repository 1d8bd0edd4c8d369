/*
 * Turns a bundle hash into a directory name under the bundles directory, after checking that it
 * contains only hexadecimal digits.
 */
#include "app/src/ota/layout.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qorb::app::ota {
namespace {

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::expected<std::filesystem::path, std::string> Layout::bundle_dir(std::string_view hash) const {
    // Example: "3fA9" is accepted, while "../x" is rejected because '.' and '/' are not hex
    // digits, so a hash cannot reach outside bundles_dir.
    if (hash.empty() || !std::ranges::all_of(hash, is_hex_digit))
        return std::unexpected(fmt::format("Invalid bundle hash: {}", hash));
    return bundles_dir() / std::string(hash);
}

std::filesystem::path Layout::download_dir(std::string_view hash) const {
    return bundles_dir() / fmt::format("{}{}", kDownloadPrefix, hash);
}

}  // namespace qorb::app::ota
