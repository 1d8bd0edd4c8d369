/*
 * Tests the handshake backoff. handshake_timeout_ms gives each attempt count its allowance.
 * judge_handshake compares the time since the handshake started with that allowance and says
 * whether to keep waiting, retry or give up.
 */
#include "daemon/src/tunnel/backoff.hpp"

#include <gtest/gtest.h>

namespace qorb::daemon::tunnel {
namespace {

using namespace std::chrono_literals;
using K = HandshakeVerdict::Kind;

TEST(HandshakeBackoff, DoublesFromTwoSecondsUpToThirtyTwo) {
    // Attempts 0 and 1 both get 2000 ms, and each further attempt doubles it until 32000 ms at 5,
    // which then holds.
    const std::uint64_t expected[] = {2000, 2000, 4000, 8000, 16000, 32000, 32000, 32000};
    for (std::uint32_t n = 0; n < std::size(expected); ++n)
        EXPECT_EQ(handshake_timeout_ms(n), expected[n]) << "attempts " << n;
    // Counts far past the cap, up to UINT32_MAX, must still give 32000 ms.
    EXPECT_EQ(handshake_timeout_ms(40), 32000u);
    EXPECT_EQ(handshake_timeout_ms(UINT32_MAX), 32000u);
}

TEST(HandshakeBackoff, WaitsThroughTheAllowanceThenRetriesOrGivesUp) {
    const Instant start = Instant(1000h);
    struct Case {
        std::uint32_t attempts;
        std::chrono::nanoseconds elapsed;
        K kind;
        std::uint64_t timeout;
    } cases[] = {
        {1, 2000ms, K::Wait, 2000},          // the allowance's end is still within
        {1, 2000ms + 999us, K::Wait, 2000},  // whole milliseconds only
        {1, 2001ms, K::Retry, 2000},
        {3, 8001ms, K::Retry, 8000},
        {4, 16001ms, K::Retry, 16000},
        {5, 32000ms, K::Wait, 32000},
        {5, 32001ms, K::GiveUp, 32000},
        {7, 33s, K::GiveUp, 32000},
        {2, -5s, K::Wait, 4000},  // a start instant in the future
    };
    for (const auto& c : cases) {
        // Only whole elapsed milliseconds count, so 2000 ms plus 999 µs is still within a 2000 ms
        // allowance. Past the allowance, attempts 1, 3 and 4 retry while 5 and 7 give up. A
        // negative elapsed time waits, and the reported timeout is always the attempt count's
        // allowance.
        auto v = judge_handshake(c.attempts, start, start + c.elapsed);
        EXPECT_EQ(v.kind, c.kind) << c.attempts << " after " << c.elapsed.count();
        EXPECT_EQ(v.timeout_ms, c.timeout) << c.attempts;
    }
}

}  // namespace
}  // namespace qorb::daemon::tunnel
