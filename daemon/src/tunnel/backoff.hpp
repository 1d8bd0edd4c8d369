#pragma once
// The handshake monitor's schedule: how long each attempt may take before the next one is
// counted, and when to give up. Plain functions of the attempt count and two instants.
#include <algorithm>
#include <chrono>
#include <cstdint>

#include "daemon/src/tunnel/clock.hpp"

namespace qorb::daemon::tunnel {

inline constexpr std::uint64_t HANDSHAKE_TIMEOUT_BASE_MS = 2000;
inline constexpr std::uint64_t HANDSHAKE_TIMEOUT_CAP_MS = 32000;
// Allowances the monitor grants one handshake before the connection fails; the engine's own
// resends within them are counted apart (wgengine::kInitiationRetransmitLimit).
inline constexpr std::uint32_t MAX_HANDSHAKE_ATTEMPTS = 5;

// 2000 ms for attempts 0 and 1, doubling with each attempt after, at most 32000 ms.
constexpr std::uint64_t handshake_timeout_ms(std::uint32_t attempts) {
    if (attempts < 2) return HANDSHAKE_TIMEOUT_BASE_MS;
    // Beyond the cap the shift would only overflow.
    std::uint32_t doublings = std::min<std::uint32_t>(attempts - 1, 5);
    return std::min(HANDSHAKE_TIMEOUT_BASE_MS << doublings, HANDSHAKE_TIMEOUT_CAP_MS);
}

struct HandshakeVerdict {
    enum class Kind { Wait, Retry, GiveUp };
    Kind kind = Kind::Wait;
    std::uint64_t timeout_ms = 0;  // the attempt's allowance
};

// Wait while the attempt is within its allowance (its end included); past it, count another
// attempt, unless MAX_HANDSHAKE_ATTEMPTS are already used up.
constexpr HandshakeVerdict judge_handshake(std::uint32_t attempts, Instant started, Instant now) {
    auto elapsed_ms =
        now > started ? std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count()
                      : 0;
    std::uint64_t timeout = handshake_timeout_ms(attempts);
    if (static_cast<std::uint64_t>(elapsed_ms) <= timeout)
        return {HandshakeVerdict::Kind::Wait, timeout};
    if (attempts >= MAX_HANDSHAKE_ATTEMPTS) return {HandshakeVerdict::Kind::GiveUp, timeout};
    return {HandshakeVerdict::Kind::Retry, timeout};
}

}  // namespace qorb::daemon::tunnel
