/*
 * Smooths handshake round trips into one running value, and turns the engine's counters into byte
 * rates over whole windows; refresh_stats leaves the reaction to a stale handshake to its caller.
 */
#include "daemon/src/tunnel/stats.hpp"

namespace qorb::daemon::tunnel {

void record_rtt_sample(TunnelStats& stats, Duration sample) {
    if (!stats.rtt) {
        stats.rtt = sample;
        return;
    }
    // Each part is floored on its own: rtt 80 ms and a sample of 160 ms give 70 ms + 20 ms = 90
    // ms.
    stats.rtt = Duration(stats.rtt->count() * 7 / 8 + sample.count() / 8);
}

std::optional<double> refresh_stats(TunnelStats& stats, const wgengine::Stats& engine,
                                    Instant now) {
    stats.tx_bytes = engine.tx_bytes;
    stats.rx_bytes = engine.rx_bytes;
    stats.since_last_handshake = engine.time_since_last_handshake;
    stats.packet_loss = static_cast<float>(engine.loss);

    auto window = now - stats.bandwidth_sampled_at;
    // The cast truncates, so 4.9 s is not yet a window; the rate divides by the exact time, e.g.
    // 10,000,000 bytes over 5.2 s gives 1,923,076 per second.
    if (std::chrono::duration_cast<std::chrono::seconds>(window) >= BANDWIDTH_WINDOW) {
        double elapsed = std::chrono::duration<double>(window).count();
        auto rate = [elapsed](std::uint64_t now_bytes, std::uint64_t before) {
            // A counter below its previous value yields 0 rather than a wrapped huge rate.
            std::uint64_t delta = now_bytes > before ? now_bytes - before : 0;
            return static_cast<std::uint64_t>(static_cast<double>(delta) / elapsed);
        };
        stats.tx_rate = rate(stats.tx_bytes, stats.prev_tx_bytes);
        stats.rx_rate = rate(stats.rx_bytes, stats.prev_rx_bytes);
        stats.prev_tx_bytes = stats.tx_bytes;
        stats.prev_rx_bytes = stats.rx_bytes;
        stats.bandwidth_sampled_at = now;
    }

    if (stats.since_last_handshake && *stats.since_last_handshake > STALE_HANDSHAKE_SECS)
        return std::chrono::duration<double>(*stats.since_last_handshake).count();
    return std::nullopt;
}

}  // namespace qorb::daemon::tunnel
