#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qorb::common {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::span<const std::uint8_t> bytes);
inline bool valid_utf8(std::string_view text) {
    return valid_utf8({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// The text with every invalid sequence replaced by U+FFFD: one replacement for each maximal
// run that starts like a sequence but breaks off ("\xE2\x82A" gives U+FFFD then "A"), one for
// each byte that can start nothing. Valid text comes back unchanged.
std::string lossy_utf8(std::string_view bytes);

}  // namespace qorb::common
