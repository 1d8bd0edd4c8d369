#pragma once
// TAI64N time stamps of handshake initiations: 8 bytes of TAI seconds, 4 bytes of
// nanoseconds, both big endian, so that byte order is time order.
#include <array>
#include <chrono>
#include <cstdint>

#include "platform/wgengine/constants.hpp"

namespace qorb::wgengine {

using Tai64n = std::array<std::uint8_t, kTai64nSize>;

Tai64n tai64n(std::chrono::system_clock::time_point t);

inline bool tai64n_after(const Tai64n& a, const Tai64n& b) {
    return a > b;
}

}  // namespace qorb::wgengine
