#include "platform/wgengine/replay_window.hpp"

#include <gtest/gtest.h>

namespace qorb::wgengine {
namespace {

// Small ring (4 blocks: window of 192 counters) so that wrap-around shows with small numbers;
// the engine's ring is the same class with more blocks.
using SmallWindow = BasicReplayWindow<4>;
constexpr std::uint64_t W = SmallWindow::kWindowSize;
constexpr std::uint64_t kLimit = 10'000;

TEST(ReplayWindow, NumberedCases) {
    using enum ReplayVerdict;
    struct Step {
        int n;
        std::uint64_t counter;
        ReplayVerdict want;
    } steps[] = {
        {1, 0, Fresh},
        {2, 1, Fresh},
        {3, 1, Duplicate},
        {4, 9, Fresh},
        {5, 8, Fresh},
        {6, 7, Fresh},
        {7, 7, Duplicate},
        {8, W, Fresh},       // head moves, 0 is now exactly at the window's edge
        {9, 0, Duplicate},   // still remembered
        {10, W + 1, Fresh},  // 0 falls out
        {11, 0, TooOld},
        {12, 1, Duplicate},  // exactly at the edge: remembered
        {13, 2, Fresh},      // at the edge, never seen
        {14, W + 2, Fresh},
        {15, 1, TooOld},
        {16, 3 * W, Fresh},  // jump of more than a ring: everything cleared
        {17, 2 * W + 1, Fresh},
        {18, 2 * W, Fresh},  // exactly at the edge
        {19, 2 * W - 1, TooOld},
        {20, 3 * W, Duplicate},
        {21, 3 * W + 64, Fresh},  // next block; the bit of 3W+64-256 was cleared
        {22, 3 * W + 64 - 256, TooOld},
        {23, kLimit - 1, Fresh},
        {24, kLimit, Rejected},
        {25, kLimit + 5, Rejected},
        {26, kLimit - 1, Duplicate},
    };
    SmallWindow window(kLimit);
    for (const auto& s : steps) {
        // The check before decryption foresees the verdict and changes nothing.
        EXPECT_EQ(window.check(s.counter), s.want) << "step " << s.n << " counter " << s.counter;
        EXPECT_EQ(window.accept(s.counter), s.want) << "step " << s.n << " counter " << s.counter;
    }
}

TEST(ReplayWindow, EveryCounterOfALongInterleavedRunIsTakenOnce) {
    SmallWindow window(kLimit);
    // Pairs swapped (1,0,3,2,...): each is fresh once and a duplicate after.
    for (std::uint64_t i = 0; i < 2000; i += 2) {
        EXPECT_EQ(window.accept(i + 1), ReplayVerdict::Fresh) << i;
        EXPECT_EQ(window.accept(i), ReplayVerdict::Fresh) << i;
        EXPECT_EQ(window.accept(i + 1), ReplayVerdict::Duplicate) << i;
    }
}

}  // namespace
}  // namespace qorb::wgengine
