#pragma once
// Little-endian fields of the wire messages and the first look at a datagram.
#include <cstdint>
#include <cstring>
#include <expected>

#include "platform/wgengine/constants.hpp"
#include "platform/wgengine/errors.hpp"
#include "platform/wgengine/noise_primitives.hpp"

namespace qorb::wgengine {

inline std::uint32_t load_le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}
inline std::uint64_t load_le64(const std::uint8_t* p) {
    return std::uint64_t{load_le32(p)} | std::uint64_t{load_le32(p + 4)} << 32;
}
inline void store_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void store_le64(std::uint8_t* p, std::uint64_t v) {
    store_le32(p, static_cast<std::uint32_t>(v));
    store_le32(p + 4, static_cast<std::uint32_t>(v >> 32));
}
// Type byte followed by three zero bytes.
inline void store_type(std::uint8_t* p, std::uint8_t type) {
    p[0] = type;
    p[1] = p[2] = p[3] = 0;
}

// The message type of a datagram whose length fits that type.
std::expected<std::uint8_t, ErrorKind> classify_datagram(Bytes datagram);

}  // namespace qorb::wgengine
