// What stands between the clients and the handler: the shutdown gate, and each client's
// limited command lines on a clock moved by hand.
#include "daemon/src/client_commands.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "common/testing/log_capture.hpp"
#include "daemon/src/handler.hpp"
#include "wireguard/testing/manual_clock.hpp"

namespace qorb::daemon {
namespace {

namespace cmd = transport::command;
using namespace std::chrono_literals;
using wireguard::testing::ManualClock;

constexpr std::uint32_t kBurst = CommandLines::BURST;

TEST(ShutdownGate, OnceShutdownIsTakenOnlyShutdownPasses) {
    ShutdownGate gate;
    struct Step {
        const char* name;
        transport::Command command;
        bool admitted;
    } steps[] = {
        {"a status before", cmd::GetStatus{}, true},
        {"a connect before", cmd::Connect{}, true},
        {"the shutdown", cmd::Shutdown{}, true},
        {"a connect after", cmd::Connect{}, false},
        {"a configuration after", cmd::SetConfig{}, false},
        {"a status after", cmd::GetStatus{}, false},
        {"a second shutdown", cmd::Shutdown{}, true},
        {"a disconnect after both", cmd::Disconnect{}, false},
    };
    for (const auto& s : steps) EXPECT_EQ(gate.admit(s.command), s.admitted) << s.name;
}

std::vector<std::string> handler_lines(log::testing::LogCapture& logs) {
    return logs.take("{level} {message}", kHandlerTarget);
}

std::vector<std::string> repeated(std::size_t n, const std::string& line) {
    return std::vector<std::string>(n, line);
}

// A client that sends far more than a few commands a second gets a burst of lines, then one
// each interval, the first of them after a line with the count held back; the lines are the
// handler's own. Another client's lines are not held back by it.
TEST(CommandLines, AFloodingClientGetsABurstThenAFewLinesASecondWithTheCountLeftOut) {
    log::testing::LogCapture logs;
    ManualClock clock;
    const std::string status = "DEBUG Handling command";
    const std::string set_config = "DEBUG Handling command: SetConfig [keys redacted]";
    std::optional<CommandLines> flooding(std::in_place, clock);
    CommandLines quiet(clock);

    for (int i = 0; i < 1000; ++i) flooding->write(cmd::GetStatus{});
    EXPECT_EQ(handler_lines(logs), repeated(kBurst, status));

    quiet.write(cmd::SetConfig{});
    quiet.write(cmd::GetStatus{});
    EXPECT_EQ(handler_lines(logs), (std::vector<std::string>{set_config, status}));

    // Just short of an interval nothing more; at it, the count, then the line.
    clock.advance(CommandLines::INTERVAL - std::chrono::nanoseconds(1));
    flooding->write(cmd::GetStatus{});
    EXPECT_EQ(handler_lines(logs), std::vector<std::string>{});
    clock.advance(std::chrono::nanoseconds(1));
    flooding->write(cmd::SetConfig{});
    EXPECT_EQ(handler_lines(logs),
              (std::vector<std::string>{
                  "DEBUG Held back 991 log lines about this client's commands", set_config}));

    // Ten seconds of a thousand commands a second: one line per interval and its count.
    for (int ms = 0; ms < 10000; ++ms) {
        clock.advance(std::chrono::milliseconds(1));
        flooding->write(cmd::GetStatus{});
    }
    const auto lines = handler_lines(logs);
    const auto intervals = static_cast<std::size_t>(10s / CommandLines::INTERVAL);
    EXPECT_EQ(lines.size(), 2 * intervals);
    EXPECT_EQ(lines.front(), "DEBUG Held back 249 log lines about this client's commands");

    // What is held back when the client goes is told then.
    flooding->write(cmd::GetStatus{});
    flooding->write(cmd::GetStatus{});
    flooding.reset();
    EXPECT_EQ(handler_lines(logs),
              std::vector<std::string>{"DEBUG Held back 2 log lines about this client's commands"});

    // A client that goes with nothing held back leaves no line; one that rested a while has
    // its whole burst again.
    clock.advance(kBurst * CommandLines::INTERVAL);
    for (std::uint32_t i = 0; i < kBurst; ++i) quiet.write(cmd::GetStatus{});
    EXPECT_EQ(handler_lines(logs), repeated(kBurst, status));
}

}  // namespace
}  // namespace qorb::daemon
