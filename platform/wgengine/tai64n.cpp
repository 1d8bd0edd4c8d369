/*
 * Converts a system-clock time to a TAI64N label: the seconds since the Unix epoch plus the label
 * of the epoch, then the nanoseconds, each written most significant byte first.
 */
#include "platform/wgengine/tai64n.hpp"

namespace qorb::wgengine {

Tai64n tai64n(std::chrono::system_clock::time_point t) {
    // TAI64 labels the Unix epoch 2^62 + 10 (the TAI-UTC offset of 1970).
    constexpr std::uint64_t kEpochLabel = (std::uint64_t{1} << 62) + 10;
    const auto since_epoch = t.time_since_epoch();
    // floor rather than truncation keeps the nanosecond part non-negative for times before the
    // epoch.
    const auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs);
    const std::uint64_t s = kEpochLabel + static_cast<std::uint64_t>(secs.count());
    const auto n = static_cast<std::uint32_t>(nanos.count());
    Tai64n out;
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(s >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
    return out;
}

}  // namespace qorb::wgengine
