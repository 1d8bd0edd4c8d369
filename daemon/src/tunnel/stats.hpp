#pragma once
// Per-connection statistics and the time rules around them. Every rule takes `now` from the
// caller, so the rules are plain functions of an injected clock.
#include <chrono>
#include <cstdint>
#include <optional>

#include "daemon/src/tunnel/clock.hpp"
#include "platform/wgengine/engine.hpp"

namespace qorb::daemon::tunnel {

using Duration = std::chrono::nanoseconds;

inline constexpr std::chrono::seconds BANDWIDTH_WINDOW{5};
inline constexpr std::chrono::seconds STALE_HANDSHAKE_SECS{180};

struct TunnelStats {
    std::optional<Instant> connected_at;  // start of this connection attempt
    Instant bandwidth_sampled_at{};
    std::optional<Duration> rtt;                   // smoothed, from handshake round trips
    std::optional<Duration> since_last_handshake;  // the engine's, as of the last refresh
    std::uint64_t tx_bytes = 0;
    std::uint64_t rx_bytes = 0;
    std::uint64_t tx_rate = 0;  // bytes per second over the last window
    std::uint64_t rx_rate = 0;
    std::uint64_t encap_failures = 0;
    std::uint64_t decap_failures = 0;
    std::uint64_t prev_tx_bytes = 0;
    std::uint64_t prev_rx_bytes = 0;
    std::uint32_t handshake_count = 0;
    float packet_loss = 0.0f;

    static TunnelStats started_at(Instant now) {
        TunnelStats s;
        s.connected_at = now;
        s.bandwidth_sampled_at = now;
        return s;
    }
};

// Folds one round trip into `rtt`: the first sample as it is, then 7/8 rtt + 1/8 sample, each
// part floored in whole nanoseconds. The samples are handshake round trips, from an initiation
// to its response: the peer answers nothing else at once (a keep-alive gets no answer), so
// the time from any other packet to the next datagram would measure the traffic, not the path.
void record_rtt_sample(TunnelStats& stats, Duration sample);

// The once-a-second refresh from the engine's counters: copies them, recomputes the rates
// when a full window has passed, and returns the handshake's age in seconds when it is stale.
std::optional<double> refresh_stats(TunnelStats& stats, const wgengine::Stats& engine, Instant now);

}  // namespace qorb::daemon::tunnel
