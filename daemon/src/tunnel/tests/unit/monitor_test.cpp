/*
 * Tests the handshake monitor coroutine and the completion handler against shared connection
 * cells, with time driven only by a manual clock. The fixture's start runs monitor_handshake on a
 * two-thread runtime and gives it a pause that moves the clock on by MONITOR_PERIOD and then runs
 * a test hook, so every look the monitor takes sees a known time and a state the test chose. The
 * monitor tests check the retry warnings and the give-up error, an early stop once the state
 * leaves Handshaking, and that a late give-up keeps a Connected state. The on_handshake_complete
 * tests check the duration line, the counter resets and that only Handshaking is changed.
 */
#include "daemon/src/tunnel/monitor.hpp"

#include <gtest/gtest.h>

#include <future>

#include "common/testing/log_capture.hpp"
#include "runtime/runtime.hpp"
#include "runtime/testing/waits.hpp"
#include "wireguard/testing/manual_clock.hpp"

namespace qorb::daemon::tunnel {
namespace {

using namespace std::chrono_literals;
using log::Level;
using log::testing::LogCapture;
using qorb::wireguard::testing::ManualClock;
using transport::VpnState;

class MonitorTest : public ::testing::Test {
  protected:
    // Puts the cells into Handshaking, on attempt 1, started at the clock's current time; tests
    // that need a later attempt or an older start overwrite these values before calling start.
    void SetUp() override {
        cells_.state->set(VpnState::handshaking());
        cells_.handshake_attempts->set(1);
        cells_.handshake_started->set(clock_.now());
    }

    // Each pause moves the manual clock on by one period and then runs `during` (the other
    // tasks' doings between two looks), so the schedule is followed step by step.
    std::future<void> start(std::function<void(int pauses)> during = {}) {
        // The pause counter n starts at 0 and is raised before each hook call, so the hook sees 1
        // on the first pause; mutable lets it survive from call to call, and the pause always
        // answers true.
        MonitorPause pause = [this, during, n = 0]() mutable -> asio::awaitable<bool> {
            clock_.advance(MONITOR_PERIOD);
            if (during) during(++n);
            co_return true;
        };
        return qorb::runtime::testing::start(rt_,
                                             monitor_handshake(cells_, clock_, std::move(pause)));
    }

    // Ten seconds of real time, so a monitor that never ends fails the assertion instead of
    // hanging the test.
    bool ends(std::future<void>& done) { return done.wait_for(10s) == std::future_status::ready; }

    LogCapture logs_;
    ManualClock clock_;
    // Declared after clock_, so fresh is given the clock's starting time; moving this member above
    // clock_ would read a clock that has not been constructed yet.
    ConnectionCells cells_ = ConnectionCells::fresh(clock_.now());
    runtime::Runtime rt_{2};
};

TEST_F(MonitorTest, GivesUpAfterFiveAttemptsWithDoublingAllowances) {
    const auto t0 = clock_.now();
    auto done = start();
    ASSERT_TRUE(ends(done));

    EXPECT_EQ(logs_.messages(Level::Warn),
              (std::vector<std::string>{"Handshake timeout (2000ms), retrying - attempt 2/5",
                                        "Handshake timeout (4000ms), retrying - attempt 3/5",
                                        "Handshake timeout (8000ms), retrying - attempt 4/5",
                                        "Handshake timeout (16000ms), retrying - attempt 5/5"}));
    EXPECT_EQ(logs_.messages(Level::Error),
              std::vector<std::string>{"Handshake timeout after 5 attempts"});
    EXPECT_EQ(cells_.state->get(), VpnState::error("Handshake timeout after 5 attempts"));
    // Each allowance is exceeded one whole period after it ends: 3 + 5 + 9 + 17 + 33 s.
    EXPECT_EQ(clock_.now() - t0, std::chrono::seconds(67));
    // The counter stays at the limit of 5 after giving up rather than being raised once more.
    EXPECT_EQ(cells_.handshake_attempts->get(), 5u);
}

TEST_F(MonitorTest, StopsWhenTheStateLeavesHandshaking) {
    auto done = start([&](int pauses) {
        // Two pauses put only 2 s on the clock, while the first 2000 ms allowance is exceeded only
        // at 3 s.
        if (pauses == 2) cells_.state->set(VpnState::disconnected());
    });
    ASSERT_TRUE(ends(done));
    EXPECT_TRUE(logs_.contains(Level::Debug, "Handshake monitoring stopped: state = Disconnected"));
    EXPECT_TRUE(logs_.messages(Level::Warn).empty());  // it stopped before the first allowance
}

// The handshake completes while the monitor waits through the last allowance: the monitor's
// own write must not replace the fresh Connected with an Error.
TEST_F(MonitorTest, LateGiveUpNeverOverwritesAConnectedState) {
    // Attempt 5 started 40 s ago, already past its 32 s allowance, so the monitor's first look
    // leads straight to the give-up.
    cells_.handshake_attempts->set(5);
    cells_.handshake_started->set(clock_.now() - 40s);
    // on_handshake_complete between the monitor's look at the state and its give-up.
    auto done = start([&](int) { cells_.state->set(VpnState::connected()); });
    ASSERT_TRUE(ends(done));
    EXPECT_EQ(cells_.state->get(), VpnState::connected());
    EXPECT_TRUE(logs_.messages(Level::Error).empty());
}

TEST_F(MonitorTest, HandshakeCompletionReportsTheCurrentAttempt) {
    cells_.handshake_attempts->set(3);
    cells_.handshake_started->set(clock_.now());
    // The extra 250 µs must appear in the line as 1.50025s, so the duration keeps digits below the
    // millisecond.
    clock_.advance(1500ms + 250us);
    on_handshake_complete(cells_, clock_);

    EXPECT_EQ(cells_.state->get(), VpnState::connected());
    EXPECT_EQ(logs_.messages(Level::Info),
              std::vector<std::string>{"WireGuard handshake complete after 1.50025s (3 attempts)"});
    // Completion clears the attempt count and the start time and counts one handshake; the second
    // call below checks that none of this is repeated.
    EXPECT_EQ(cells_.handshake_attempts->get(), 0u);
    EXPECT_FALSE(cells_.handshake_started->get().has_value());
    EXPECT_EQ(cells_.stats->get().handshake_count, 1u);

    // A second datagram once Connected changes nothing.
    on_handshake_complete(cells_, clock_);
    EXPECT_EQ(cells_.stats->get().handshake_count, 1u);
    EXPECT_EQ(logs_.messages(Level::Info).size(), 1u);
}

TEST_F(MonitorTest, HandshakeCompletionDurationsAndStates) {
    struct Case {
        VpnState state;
        std::optional<std::chrono::nanoseconds> since_start;
        VpnState after;
        std::string line;  // empty: no line
    } cases[] = {
        {VpnState::handshaking(), std::nullopt, VpnState::connected(),
         "WireGuard handshake complete"},
        {VpnState::handshaking(), 250ms, VpnState::connected(),
         "WireGuard handshake complete after 250ms (1 attempts)"},
        {VpnState::handshaking(), 12us, VpnState::connected(),
         "WireGuard handshake complete after 12µs (1 attempts)"},
        {VpnState::handshaking(), 2s, VpnState::connected(),
         "WireGuard handshake complete after 2s (1 attempts)"},
        {VpnState::disconnected(), 1s, VpnState::disconnected(), ""},
        {VpnState::error("x"), 1s, VpnState::error("x"), ""},
    };
    // Each case gets its own capture and fresh cells, so no state or log line carries over from
    // the case before it.
    for (const auto& c : cases) {
        LogCapture logs;
        auto cells = ConnectionCells::fresh(clock_.now());
        cells.state->set(c.state);
        cells.handshake_attempts->set(1);
        // A nullopt leaves the start unset, and the expected line then has no duration and no
        // attempt count.
        if (c.since_start) cells.handshake_started->set(clock_.now() - *c.since_start);
        on_handshake_complete(cells, clock_);
        EXPECT_EQ(cells.state->get(), c.after) << c.line;
        auto info = logs.messages(Level::Info);
        EXPECT_EQ(info,
                  c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    }
}

}  // namespace
}  // namespace qorb::daemon::tunnel
