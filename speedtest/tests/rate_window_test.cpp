/*
 * Tests rate_mbps, which turns a byte count over a number of seconds into a rounded
 * megabit-per-second figure clamped to the u32 range. It also tests RateWindow, which is fed
 * cumulative byte counts through tick and emits an in-progress rate at most once per interval.
 * final_rate then measures from the warm-up onwards, with edge cases for short windows, late
 * warm-ups and falling byte counts.
 */
#include "speedtest/rate_window.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qorb::speedtest {
namespace {

using namespace std::chrono_literals;

TEST(RateMbps, RoundsHalfAwayFromZeroAndSaturates) {
    struct Case {
        double bytes, seconds;
        std::uint32_t mbps;
    };
    // Worked example: 12,562,500 bytes is 100.5 Mbit, which rounds up to 101, while 12,556,250
    // bytes is 100.45 Mbit, which gives 100. Negative bytes clamp to 0, zero bytes in zero seconds
    // give 0, and bytes in zero seconds saturate to the u32 maximum.
    const std::vector<Case> cases{
        {12'500'000, 1, 100},
        {12'562'500, 1, 101},
        {12'556'250, 1, 100},
        {25'000'000, 2, 100},
        {0, 1, 0},
        {-5'000'000, 1, 0},
        {0, 0, 0},
        {1e18, 1, 4294967295u},
        {1'000'000, 0, 4294967295u},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rate_mbps(c.bytes, c.seconds), c.mbps) << c.bytes << " bytes in " << c.seconds;
}

// Ticks of a measurement at 1 MB/s (8 Mbit/s) unless a case says otherwise; each case lists the
// in-progress rates it emits and its final rate.
TEST(RateWindow, InProgressAndFinalRates) {
    // at is the time since the measurement began and bytes is the cumulative total so far.
    struct Tick {
        std::chrono::milliseconds at;
        std::uint64_t bytes;
    };
    struct Case {
        const char* name;
        std::chrono::seconds warmup;
        std::chrono::milliseconds interval;
        std::vector<Tick> ticks;
        std::vector<std::uint32_t> emitted;
        Tick end;
        std::uint32_t final_rate;
    };
    // Worked example from the third case: the mark is 1,000,000 at 1 s. At 1.2 s the window is
    // only 0.2 s, so the rate is 9.6 Mbit over 1.2 s, which gives 8. At 1.5 s it is 12 Mbit over
    // 0.5 s, which gives 24. At the end it is 16 Mbit over 1 s, which gives 16. In the second case
    // the 3 s tick is not emitted because it comes only 400 ms after the 2.6 s emission.
    const std::vector<Case> cases{
        {"warm-up rates are total over elapsed",
         2s,
         500ms,
         {{250ms, 250'000}, {500ms, 500'000}, {1000ms, 1'000'000}},
         {8, 8},
         {3000ms, 3'000'000},
         8},
        // The mark (5,000,000 at 2.5 s) is taken at the first due tick after the warm-up,
        // while the window runs from the warm-up time itself.
        {"the window excludes the warm-up bytes",
         2s,
         500ms,
         {{500ms, 4'000'000},
          {1000ms, 4'500'000},
          {1500ms, 4'750'000},
          {2010ms, 5'000'000},
          {2600ms, 5'100'000},
          {3000ms, 6'000'000}},
         {64, 36, 25, 20, 1},
         {4000ms, 7'000'000},
         8},
        {"a window shorter than 0.5 s reports total over elapsed",
         1s,
         100ms,
         {{1000ms, 1'000'000}, {1200ms, 1'200'000}, {1500ms, 2'500'000}},
         {8, 8, 24},
         {2000ms, 3'000'000},
         16},
        {"an interval longer than the test emits nothing and counts the warm-up",
         1s,
         10000ms,
         {{10ms, 1'000}, {1000ms, 1'000'000}, {2000ms, 2'000'000}},
         {},
         {3000ms, 3'000'000},
         8},
        {"a warm-up past the end counts everything",
         5s,
         100ms,
         {{100ms, 100'000}, {1000ms, 1'000'000}},
         {8, 8},
         {3000ms, 6'000'000},
         16},
        {"bytes taken back after the mark never give a negative rate",
         1s,
         100ms,
         {{1000ms, 8'000'000}},
         {64},
         {2000ms, 4'000'000},
         0},
    };
    // A fresh window is built per case because the window keeps its mark and its last-emission
    // time between calls.
    for (const auto& c : cases) {
        RateWindow window(c.warmup, c.interval);
        std::vector<std::uint32_t> emitted;
        // tick returns a rate only when at least one interval has passed since the last emission
        // (or since the start), so the early ticks in the first case stay silent.
        for (const auto& t : c.ticks)
            if (auto rate = window.tick(t.at, t.bytes)) emitted.push_back(*rate);
        EXPECT_EQ(emitted, c.emitted) << c.name;
        // With no mark taken, as in the fourth and fifth cases, the final rate covers all bytes
        // over the whole elapsed time.
        EXPECT_EQ(window.final_rate(c.end.at, c.end.bytes), c.final_rate) << c.name;
    }
}

}  // namespace
}  // namespace qorb::speedtest
