// The link's time rules on given instants: the reconnect waits, the tick grid with skipped
// ticks, when an idle tick sends a heartbeat, and the event's time text.
#include "app/src/vpn/link_timing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace qorb::app::vpn {
namespace {

using namespace std::chrono_literals;

// after_failure starts at 200 ms and multiplies each wait by 1.5, dropping fractions (675 × 1.5 =
// 1012.5 gives 1012), and is capped at 2000 (1518 × 1.5 = 2277 gives 2000). after_clean_end always
// returns 200 and restarts the sequence, so the next failure gives 300.
TEST(ReconnectDelay, GrowsByHalfToTwoSecondsAndOnlyACleanEndResetsIt) {
    struct Step {
        bool clean_end;
        long wait_ms;
    };
    const std::vector<std::pair<const char*, std::vector<Step>>> cases{
        {"service never there",
         {{false, 200},
          {false, 300},
          {false, 450},
          {false, 675},
          {false, 1012},
          {false, 1518},
          {false, 2000},
          {false, 2000},
          {false, 2000}}},
        // A success in between changes nothing: the waits go on where the failures left them.
        {"first connection breaks", {{false, 200}, {false, 300}}},
        {"clean end restarts the schedule",
         {{false, 200}, {false, 300}, {false, 450}, {true, 200}, {false, 300}, {false, 450}}},
        {"clean end at the top",
         {{false, 200},
          {false, 300},
          {false, 450},
          {false, 675},
          {false, 1012},
          {false, 1518},
          {false, 2000},
          {true, 200},
          {true, 200},
          {false, 300}}},
    };
    for (const auto& [name, steps] : cases) {
        ReconnectDelay delay;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            // Each case uses a single ReconnectDelay, so the state carries from one step to the
            // next.
            auto wait = steps[i].clean_end ? delay.after_clean_end() : delay.after_failure();
            EXPECT_EQ(wait.count(), steps[i].wait_ms) << name << ", step " << i;
        }
    }
}

// Instants are given as milliseconds after the steady clock's epoch.
SteadyTime at(long ms) {
    return SteadyTime{} + Millis(ms);
}

// next_tick returns the first point on the due + k×2000 grid that lies strictly after now. For
// example, due 2000 handled at 9999 gives 10000, skipping 4000, 6000 and 8000, while handled at
// exactly 4000 gives 6000.
TEST(HeartbeatTicks, ALateTickFiresOnceAndTheMissedOnesAreSkipped) {
    struct Case {
        long due, now, next;
    };
    const std::vector<Case> cases{
        {0, 0, 2000},       {2000, 2000, 4000}, {2000, 2500, 4000},  {2000, 3999, 4000},
        {2000, 4000, 6000}, {2000, 4500, 6000}, {2000, 9999, 10000}, {2000, 10000, 12000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(next_tick(at(c.due), at(c.now), 2000ms), at(c.next))
            << "due " << c.due << " handled at " << c.now;
}

// The serving loop on a timeline: commands taken at given instants keep the link busy for
// their duration; a tick due meanwhile is handled when the command is done. The heartbeats
// it sends are the result.
struct Busy {
    long start, duration;
};
// Simulates the serving loop. Each tick is handled at its due time plus that tick number's lag.
// Commands that start before then are run one after another, with no overlap, and each one's start
// time counts as activity. The tick then waits until the link is free. A heartbeat sent by the
// tick also counts as activity.
std::vector<long> heartbeats(std::vector<Busy> commands, long horizon,
                             std::vector<long> handling_lag = {}) {
    std::vector<long> sent;
    long last_activity = 0, busy_until = 0;
    std::size_t next_command = 0, tick_number = 0;
    for (long due = 0; due <= horizon; ++tick_number) {
        long handled = due + (tick_number < handling_lag.size() ? handling_lag[tick_number] : 0);
        // Strictly less than: a command starting exactly when the tick is handled is taken after
        // that tick.
        while (next_command < commands.size() && commands[next_command].start < handled) {
            const auto& c = commands[next_command++];
            long start = std::max(c.start, busy_until);
            last_activity = start;
            busy_until = start + c.duration;
        }
        handled = std::max(handled, busy_until);
        if (handled > horizon) break;
        if (heartbeat_due(at(last_activity), at(handled), 2000ms)) {
            sent.push_back(handled);
            last_activity = handled;
        }
        // Converts the next grid instant back into milliseconds for the loop.
        due = (next_tick(at(due), at(handled), 2000ms) - SteadyTime{}) / 1ms;
    }
    return sent;
}

// With lag {0, 1}, tick 1 is handled at 2001 and sends a heartbeat. The tick due at 4000 sees only
// 1999 ms of idleness, so the next heartbeat comes at 6000. For {1900, 3600}, the tick due at 2000
// waits until 5500, and 5500 − 1900 = 3600 ms of idleness sends exactly one heartbeat. next_tick
// then gives 6000, which is only 500 ms idle, so the next heartbeat is at 8000.
TEST(Heartbeat, AnIdleTickSendsOneAndAnyCommandCountsAsActivity) {
    struct Case {
        const char* name;
        std::vector<Busy> commands;
        std::vector<long> lag;
        std::vector<long> expected;
    };
    std::vector<Busy> every_second;
    for (long t = 500; t < 10000; t += 1000) every_second.push_back({t, 5});
    const std::vector<Case> cases{
        {"idle: every 2 s from the start of serving, none at once",
         {},
         {},
         {2000, 4000, 6000, 8000}},
        {"a command every second: none", every_second, {}, {}},
        {"a tick handled a moment late: the next heartbeat after 4 s",
         {},
         {0, 1},
         {2001, 6000, 8000}},
        {"a command at 1.5 s postpones the first to 4 s", {{1500, 5}}, {}, {4000, 6000, 8000}},
        {"a long command: the tick due meanwhile fires once when it is done, no burst",
         {{1900, 3600}},
         {},
         {5500, 8000}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(heartbeats(c.commands, 9000, c.lag), c.expected) << c.name;
}

// The fraction is cut back to 3, 6 or 9 digits, whichever is the fewest that keep the value exact:
// 120000 µs prints as .120, and 100 ns as .000000100. A whole second has no fraction at all.
TEST(ConnectionEventTime, Rfc3339WithTheShortestExactFraction) {
    using namespace std::chrono;
    const auto base = system_clock::time_point(seconds(1'700'000'000));
    struct Case {
        system_clock::time_point time;
        const char* text;
    };
    const std::vector<Case> cases{
        {system_clock::time_point{}, "1970-01-01T00:00:00+00:00"},
        {base, "2023-11-14T22:13:20+00:00"},
        {base + milliseconds(500), "2023-11-14T22:13:20.500+00:00"},
        {base + microseconds(123456), "2023-11-14T22:13:20.123456+00:00"},
        {base + microseconds(120000), "2023-11-14T22:13:20.120+00:00"},
        {base + nanoseconds(1), "2023-11-14T22:13:20.000000001+00:00"},
        {base + nanoseconds(100), "2023-11-14T22:13:20.000000100+00:00"},
        {system_clock::time_point(sys_days(2024y / 2 / 29).time_since_epoch() + hours(23) +
                                  minutes(59) + seconds(59) + nanoseconds(999'999'999)),
         "2024-02-29T23:59:59.999999999+00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(rfc3339_utc(c.time), c.text);
}

}  // namespace
}  // namespace qorb::app::vpn
