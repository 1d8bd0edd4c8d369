// Deadlines of limits from outside, for every kind of limit a page can send and near the end of
// the clock: a limit the clock cannot count never runs out, one of zero or less has run out.
#include "common/deadline.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace qorb::common {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

Clock::time_point at(Clock::duration since_epoch) {
    return Clock::time_point(since_epoch);
}

TEST(DeadlineAfter, ALimitTheClockCannotCountNeverRunsOut) {
    const auto now = at(3600s);
    const auto never = Clock::time_point::max();
    struct Row {
        const char* name;
        Clock::time_point now;
        Millis limit;
        Clock::time_point deadline;
    };
    const Row rows[] = {
        {"zero", now, 0ms, now},
        {"negative", now, -1ms, now},
        {"most negative", now, Millis::min(), now},
        {"five seconds", now, 5s, now + 5s},
        {"2^53 - 1 ms", now, Millis((std::int64_t{1} << 53) - 1), never},
        {"10^13 ms", now, Millis(10'000'000'000'000), never},
        {"2^63 ms and more (the largest count)", now, Millis::max(), never},
        // Near the clock's end: what still fits, what just does not.
        {"fits to the end", at(Clock::duration::max() - 10s), 10s, never},
        {"one millisecond short", at(Clock::duration::max() - 10s), 9999ms, never - 1ms},
        {"one millisecond past", at(Clock::duration::max() - 10s), 10001ms, never},
        // A clock whose epoch lies ahead of the moment.
        {"before the epoch", at(-1h), 2h, at(1h)},
        {"before the epoch, too long", at(-1h), Millis::max(), never},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(deadline_after(row.now, row.limit), row.deadline);
    }
}

TEST(DeadlineAfter, LimitsInOtherUnits) {
    const auto now = at(1s);
    EXPECT_EQ(deadline_after(now, std::chrono::hours::max()), Clock::time_point::max());
    EXPECT_EQ(deadline_after(now, std::chrono::seconds(3)), at(4s));
    EXPECT_EQ(deadline_after(now, std::chrono::nanoseconds::max()), Clock::time_point::max());
}

}  // namespace
}  // namespace qorb::common
