/*
 * Tests the tunnel statistics helpers: record_rtt_sample smooths round-trip time, and
 * refresh_stats copies the engine's counters and loss into TunnelStats, derives byte rates over a
 * window of at least five seconds, and reports handshake staleness. Each case starts from
 * TunnelStats::started_at(t0), so the bandwidth sample clock begins at t0.
 */
#include "daemon/src/tunnel/stats.hpp"

#include <gtest/gtest.h>

namespace qorb::daemon::tunnel {
namespace {

using namespace std::chrono_literals;
const Instant t0 = Instant(1000h);

// Worked values: 80 ms × 7/8 = 70 plus 40 ms / 8 = 5 gives 75 ms. With 9 ns, 7.875 floors to 7 and
// 1.125 floors to 1, giving 8 ns.
TEST(RecordRttSample, FirstSampleAsItIsThenSevenEighthsOldAndOneEighthNew) {
    struct Case {
        const char* name;
        std::optional<Duration> rtt;
        Duration sample;
        Duration expected;
    } cases[] = {
        {"first sample taken as is", std::nullopt, 40ms, 40ms},
        {"7/8 old + 1/8 new", 80ms, 40ms, 75ms},
        {"floors each part in nanoseconds", Duration(9), Duration(9), Duration(7 + 1)},
    };
    for (const auto& c : cases) {
        TunnelStats s = TunnelStats::started_at(t0);
        s.rtt = c.rtt;
        record_rtt_sample(s, c.sample);
        EXPECT_EQ(s.rtt, c.expected) << c.name;
    }
}

TEST(RefreshStats, RatesNeedAFullFiveSecondWindow) {
    struct Case {
        Duration since_sample;
        std::uint64_t tx, rx;
        std::uint64_t tx_rate, rx_rate;
        bool resampled;
    } cases[] = {
        {4999ms, 5000, 5000, 0, 0, false},    // stays 0 until a whole window passed
        {5s, 5000, 10000, 1000, 2000, true},  // exactly 5 s counts
        {8s, 1000, 0, 125, 0, true},          // truncated to whole bytes per second
        {6500ms, 1000, 0, 153, 0, true},      // elapsed as a fraction: 1000 / 6.5
    };
    for (const auto& c : cases) {
        TunnelStats s = TunnelStats::started_at(t0);
        wgengine::Stats engine{std::nullopt, c.tx, c.rx, 0.25};
        Instant now = t0 + c.since_sample;
        refresh_stats(s, engine, now);
        EXPECT_EQ(s.tx_bytes, c.tx);
        EXPECT_EQ(s.rx_bytes, c.rx);
        EXPECT_FLOAT_EQ(s.packet_loss, 0.25f);
        EXPECT_EQ(s.tx_rate, c.tx_rate) << c.since_sample.count();
        EXPECT_EQ(s.rx_rate, c.rx_rate) << c.since_sample.count();
        EXPECT_EQ(s.bandwidth_sampled_at, c.resampled ? now : t0);
        EXPECT_EQ(s.prev_tx_bytes, c.resampled ? c.tx : 0);
    }
}

// With the previous counter at 9000 and the new one at 100, the rate is 0 rather than a wrapped
// difference. The baseline still moves to 100.
TEST(RefreshStats, CountersThatWentBackwardsGiveRateZero) {
    TunnelStats s = TunnelStats::started_at(t0);
    s.prev_tx_bytes = 9000;
    refresh_stats(s, {std::nullopt, 100, 0, 0}, t0 + 5s);
    EXPECT_EQ(s.tx_rate, 0u);
    EXPECT_EQ(s.prev_tx_bytes, 100u);
}

// Staleness is returned in seconds only when the handshake is strictly older than 180 s. Exactly
// 180 s returns nothing, and one nanosecond more already counts as stale.
TEST(RefreshStats, HandshakeIsStaleOnlyPastOneHundredEightySeconds) {
    struct Case {
        std::optional<Duration> age;
        std::optional<double> stale;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {180s, std::nullopt},
        {180400ms, 180.4},
        {Duration(180s) + Duration(1), 180.000000001},
    };
    for (const auto& c : cases) {
        TunnelStats s = TunnelStats::started_at(t0);
        auto stale = refresh_stats(s, {c.age, 0, 0, 0}, t0 + 1s);
        EXPECT_EQ(s.since_last_handshake, c.age);
        ASSERT_EQ(stale.has_value(), c.stale.has_value());
        if (stale) {
            EXPECT_DOUBLE_EQ(*stale, *c.stale);
        }
    }
}

}  // namespace
}  // namespace qorb::daemon::tunnel
