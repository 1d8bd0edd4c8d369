/*
 * Checks the daemon's logging pieces one at a time and then together. These are the target-based
 * LogFilter, the fixed-capacity LogRing, how an event's text is chosen and formatted for the
 * console, and capture_log_event, which turns an event into a ring record with a wall-clock stamp.
 * The last test installs the process-wide logger through setup_logging and confirms that one
 * filter decides both what reaches standard output and what recent_logs returns.
 */
#include "daemon/src/logging.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace qorb::daemon {
namespace {

using log::Level;

// All events built here share one target, which appears in every expected console line.
log::Event event(Level level, std::string message, std::vector<log::Field> fields = {}) {
    return log::Event{level, "qorb_daemon::handler", std::move(message), std::move(fields)};
}

TEST(LogFilter, FixedDirectivesAdmitDebugAndAboveForEveryTarget) {
    LogFilter filter(kLogFilter);
    struct Case {
        Level level;
        std::string_view target;
        bool enabled;
    } cases[] = {
        {Level::Trace, "qorb_daemon", false},
        {Level::Debug, "qorb_daemon", true},
        {Level::Info, "qorb_daemon::listener", true},
        {Level::Error, "qorb::runtime", true},
        {Level::Trace, "wintun", false},
        {Level::Debug, "wintun::adapter", true},
        {Level::Warn, "", true},
    };
    // With kLogFilter only Trace is refused, for daemon targets, other targets and an empty target
    // alike.
    for (const auto& c : cases)
        EXPECT_EQ(filter.enabled(c.level, c.target), c.enabled)
            << log::level_name(c.level) << " " << c.target;
}

TEST(LogFilter, MostSpecificTargetWins) {
    LogFilter filter("warn,qorb_daemon=debug,qorb_daemon::listener=error");
    // The longest matching directive decides. A directive matches only the whole target or a
    // target continuing with ::, so qorb_daemonx falls back to the bare warn level.
    EXPECT_TRUE(filter.enabled(Level::Debug, "qorb_daemon::handler"));
    EXPECT_FALSE(filter.enabled(Level::Warn, "qorb_daemon::listener"));
    EXPECT_FALSE(filter.enabled(Level::Info, "qorb_daemonx"));  // not a sub-module
    EXPECT_TRUE(filter.enabled(Level::Warn, "qorb_daemonx"));
}

TEST(LogRing, KeepsTheLastThousandOldestFirst) {
    LogRing ring;
    // 1001 pushes into a ring of LOG_RING_CAPACITY, 1000, drop the oldest record, message 0.
    for (int i = 0; i < 1001; ++i)
        ring.push({static_cast<std::uint64_t>(i), "INFO", "t", std::to_string(i)});
    EXPECT_EQ(ring.size(), LOG_RING_CAPACITY);
    auto all = ring.newest(5000);
    ASSERT_EQ(all.size(), 1000u);
    EXPECT_EQ(all.front().message, "1");  // the first event was dropped
    EXPECT_EQ(all.back().message, "1000");

    struct Case {
        std::size_t count;
        std::vector<std::string> messages;
    } cases[] = {{0, {}}, {1, {"1000"}}, {3, {"998", "999", "1000"}}};
    // newest(n) returns the last n records, still oldest first. Asking for more than is stored
    // returns all, and zero returns none.
    for (const auto& c : cases) {
        std::vector<std::string> got;
        for (const auto& r : ring.newest(c.count)) got.push_back(r.message);
        EXPECT_EQ(got, c.messages) << c.count;
    }
    EXPECT_TRUE(LogRing().newest(10).empty());
}

TEST(CapturedMessage, MessageFieldWinsOtherwiseFirstField) {
    struct Case {
        std::string name;
        std::string message;
        std::vector<log::Field> fields;
        std::string expected;
    } cases[] = {
        {"message alone",
         "Handling command",
         {{"command", "GetLogs { count: 50 }", false}},
         "Handling command"},
        {"no message: first field", "", {{"a", "first", true}, {"b", "second", true}}, "first"},
        {"later message field wins", "", {{"a", "first", true}, {"message", "real", true}}, "real"},
        {"debug text loses its quotes", "", {{"v", "\"a-b\"", false}}, "a-b"},
        {"a lone quote stays", "", {{"v", "\"", false}}, "\""},
        {"text value kept as is", "", {{"v", "\"quoted\"", true}}, "\"quoted\""},
        {"number", "", {{"n", "42", false}}, "42"},
    };
    // An explicit message wins; otherwise a field named message, then the first field. A non-text
    // value wrapped in a pair of quotes loses them.
    for (const auto& c : cases)
        EXPECT_EQ(captured_message(event(Level::Debug, c.message, c.fields)), c.expected) << c.name;
}

TEST(ConsoleLine, ExactBytes) {
    // Each level is right-aligned to five characters in its own colour and the target is dimmed
    // with a trailing colon. Fields follow as an italic name, a dim equals sign and the value.
    EXPECT_EQ(console_line(event(Level::Info, "Listening on /var/run/qorb-daemon/daemon.sock")),
              "\x1b[32m INFO\x1b[0m \x1b[2mqorb_daemon::handler:\x1b[0m Listening on "
              "/var/run/qorb-daemon/daemon.sock\n");
    EXPECT_EQ(
        console_line(event(Level::Debug, "Handling command", {{"command", "GetStatus", false}})),
        "\x1b[34mDEBUG\x1b[0m \x1b[2mqorb_daemon::handler:\x1b[0m Handling command "
        "\x1b[3mcommand\x1b[0m\x1b[2m=\x1b[0mGetStatus\n");
    EXPECT_EQ(console_line(event(Level::Warn, "w")),
              "\x1b[33m WARN\x1b[0m \x1b[2mqorb_daemon::handler:\x1b[0m w\n");
    EXPECT_EQ(console_line(event(Level::Error, "e")),
              "\x1b[31mERROR\x1b[0m \x1b[2mqorb_daemon::handler:\x1b[0m e\n");
}

TEST(CaptureLogEvent, StampsWallClockMillis) {
    LogRing ring;
    // Bracketing the call with two clock readings accepts only stamps taken from the system clock
    // in milliseconds since the epoch.
    auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    capture_log_event(ring, event(Level::Warn, "careful"));
    auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    auto got = ring.newest(1).at(0);
    EXPECT_GE(got.timestamp, static_cast<std::uint64_t>(before));
    EXPECT_LE(got.timestamp, static_cast<std::uint64_t>(after));
    EXPECT_EQ(got.level, "WARN");
    EXPECT_EQ(got.target, "qorb_daemon::handler");
    EXPECT_EQ(got.message, "careful");
}

// The installed logger: the filter decides for both the console and the ring. Kept in one
// test because a process installs its logger once.
TEST(SetupLogging, TraceIsDroppedDebugIsKeptAndSecondInstallIsFatal) {
    // Before setup the global ring is empty. Afterwards trace reaches neither output while debug
    // reaches both.
    EXPECT_TRUE(recent_logs(10).empty());
    setup_logging();
    testing::internal::CaptureStdout();
    log::trace("qorb_daemon", "invisible {}", 1);
    log::debug("qorb_daemon", "visible {}", 2);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "\x1b[34mDEBUG\x1b[0m \x1b[2mqorb_daemon:\x1b[0m visible 2\n");
    auto logs = recent_logs(10);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].message, "visible 2");
    EXPECT_EQ(logs[0].level, "DEBUG");

    // EXPECT_DEATH runs the second install in a child process and expects it to die with already
    // installed in its output.
    EXPECT_DEATH(setup_logging(), "already installed");
}

}  // namespace
}  // namespace qorb::daemon
