/*
 * Unit tests of the handshake monitor and of on_handshake_complete, run against a manual clock so
 * timeouts can be stepped in simulated seconds. Each test begins in Handshaking at attempt 1, with
 * the start time set to now. start() runs monitor_handshake with the given poll period on a
 * two-thread runtime and returns a future that is ready once the monitor returns. Captured log
 * lines are compared exactly, so message wording is part of what is tested.
 */
#include "daemon/src/wireguard/monitor.hpp"

#include <gtest/gtest.h>

#include <future>

#include "common/testing/log_capture.hpp"
#include "runtime/runtime.hpp"
#include "wireguard/testing/manual_clock.hpp"

namespace qorb::daemon::wireguard {
namespace {

using namespace std::chrono_literals;
using log::Level;
using log::testing::LogCapture;
using qorb::wireguard::testing::ManualClock;
using transport::VpnState;

class MonitorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        cells_.state->set(VpnState::handshaking());
        cells_.handshake_attempts->set(1);
        cells_.handshake_started->set(clock_.now());
    }

    std::future<void> start(std::chrono::milliseconds period) {
        return asio::co_spawn(rt_.executor(), monitor_handshake(cells_, clock_, period),
                              asio::use_future);
    }

    LogCapture logs_;
    ManualClock clock_;
    // Declared after clock_ because its initializer reads the clock; member order matters here.
    ConnectionCells cells_ = ConnectionCells::fresh(clock_.now());
    runtime::Runtime rt_{2};
};

TEST_F(MonitorTest, GivesUpAfterFiveAttemptsWithDoublingAllowances) {
    auto done = start(1ms);
    // One simulated second per step, with real time for a few polls in between.
    int seconds = 0;
    for (; seconds < 120 && done.wait_for(15ms) != std::future_status::ready; ++seconds)
        clock_.advance(1s);
    ASSERT_EQ(done.wait_for(1s), std::future_status::ready);

    // Attempt 1 is allowed 2000 ms and each retry doubles that. The fifth attempt's 32 s allowance
    // ends in the error below rather than in a warning.
    EXPECT_EQ(logs_.messages(Level::Warn),
              (std::vector<std::string>{"Handshake timeout (2000ms), retrying - attempt 2/5",
                                        "Handshake timeout (4000ms), retrying - attempt 3/5",
                                        "Handshake timeout (8000ms), retrying - attempt 4/5",
                                        "Handshake timeout (16000ms), retrying - attempt 5/5"}));
    EXPECT_EQ(logs_.messages(Level::Error),
              std::vector<std::string>{"Handshake timeout after 5 attempts"});
    EXPECT_EQ(cells_.state->get(), VpnState::error("Handshake timeout after 5 attempts"));
    // Each allowance is exceeded one whole step after it ends: 3 + 5 + 9 + 17 + 33 s. A
    // loaded machine may see a poll or two late, never early.
    EXPECT_GE(seconds, 67);
    EXPECT_LE(seconds, 80);
    // The counter stays at the last attempt; giving up does not reset it.
    EXPECT_EQ(cells_.handshake_attempts->get(), 5u);
}

TEST_F(MonitorTest, StopsWhenTheStateLeavesHandshaking) {
    auto done = start(1ms);
    // Lets the monitor start and poll at least once before the state changes.
    std::this_thread::sleep_for(20ms);
    cells_.state->set(VpnState::disconnected());
    ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(logs_.contains(Level::Debug, "Handshake monitoring stopped: state = Disconnected"));
}

// The handshake completes while the monitor sleeps through the last allowance: the monitor's
// own write must not replace the fresh Connected with an Error.
TEST_F(MonitorTest, LateGiveUpNeverOverwritesAConnectedState) {
    // Attempt 5 started 40 s ago, beyond its 32 s allowance, so the monitor's next timeout check
    // finds it exhausted.
    cells_.handshake_attempts->set(5);
    cells_.handshake_started->set(clock_.now() - 40s);
    // A 300 ms period makes the state change at 50 ms land inside the monitor's sleep.
    auto done = start(300ms);
    std::this_thread::sleep_for(50ms);  // the monitor has checked the state and sleeps
    // on_handshake_complete between its state write and its reset of the attempt cells.
    cells_.state->set(VpnState::connected());
    ASSERT_EQ(done.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(cells_.state->get(), VpnState::connected());
    EXPECT_TRUE(logs_.messages(Level::Error).empty());
}

TEST_F(MonitorTest, HandshakeCompletionReportsTheCurrentAttempt) {
    cells_.handshake_attempts->set(3);
    cells_.handshake_started->set(clock_.now());
    // 1500 ms plus 250 µs is printed as "1.50025s".
    clock_.advance(1500ms + 250us);
    on_handshake_complete(cells_, clock_);

    EXPECT_EQ(cells_.state->get(), VpnState::connected());
    EXPECT_EQ(logs_.messages(Level::Info),
              std::vector<std::string>{"WireGuard handshake complete after 1.50025s (3 attempts)"});
    // Completion resets the attempt counter to 0 and clears the start time.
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
        // nullopt leaves no start time, and the log line then has no duration or attempt count.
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
    // Each case uses fresh cells and a fresh capture, so earlier cases leave no state or lines
    // behind.
    for (const auto& c : cases) {
        LogCapture logs;
        auto cells = ConnectionCells::fresh(clock_.now());
        cells.state->set(c.state);
        cells.handshake_attempts->set(1);
        if (c.since_start) cells.handshake_started->set(clock_.now() - *c.since_start);
        on_handshake_complete(cells, clock_);
        EXPECT_EQ(cells.state->get(), c.after) << c.line;
        auto info = logs.messages(Level::Info);
        EXPECT_EQ(info,
                  c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    }
}

}  // namespace
}  // namespace qorb::daemon::wireguard
