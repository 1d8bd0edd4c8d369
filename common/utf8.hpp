#pragma once
#include <cstdint>
#include <span>
#include <string_view>

namespace qorb::common {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::span<const std::uint8_t> bytes);
inline bool valid_utf8(std::string_view text) {
    return valid_utf8({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace qorb::common
