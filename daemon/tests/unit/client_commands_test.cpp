// What stands between the clients and the handler: the shutdown gate, and each client's
// limited command lines on a clock moved by hand.
#include "daemon/src/client_commands.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "common/testing/log_capture.hpp"
#include "daemon/src/handler.hpp"
#include "wireguard/testing/manual_clock.hpp"

namespace qorb::daemon {
namespace {

namespace cmd = transport::command;
using namespace std::chrono_literals;
using wireguard::testing::ManualClock;

constexpr std::uint32_t kBurst = qorb::log::PeerLogLimits::BURST;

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
    for (const auto& s : steps) EXPECT_EQ(gate.admit(s.command).has_value(), s.admitted) << s.name;
}

// The loop waits for the commands taken before the Shutdown, and for nothing else: not for a
// Shutdown (its own or a second), and not for what the gate refuses.
TEST(ShutdownGate, CountsTheCommandsTakenBeforeTheShutdownUntilTheirPassesGo) {
    ShutdownGate gate;
    auto connect = gate.admit(cmd::Connect{});
    auto disconnect = gate.admit(cmd::Disconnect{});
    EXPECT_EQ(gate.taken(), 2u);
    auto shutdown = gate.admit(cmd::Shutdown{});
    auto second = gate.admit(cmd::Shutdown{});
    EXPECT_FALSE(gate.admit(cmd::GetStatus{}));
    EXPECT_EQ(gate.taken(), 2u);
    connect.reset();
    EXPECT_EQ(gate.taken(), 1u);
    // A pass handed on is still one pass.
    std::optional<ShutdownGate::Pass> moved(std::move(*disconnect));
    disconnect.reset();
    EXPECT_EQ(gate.taken(), 1u);
    moved.reset();
    EXPECT_EQ(gate.taken(), 0u);
}

std::vector<std::string> handler_lines(log::testing::LogCapture& logs) {
    return logs.take("{level} {message}", kHandlerTarget);
}

std::vector<std::string> repeated(std::size_t n, const std::string& line) {
    return std::vector<std::string>(n, line);
}

// A client that sends far more than a few commands a second gets a burst of lines, then one
// each interval, the first of them after a line with the count held back; the lines are the
// handler's own. A client that connects anew is the same peer and starts with what its peer
// has left: no fresh burst. Another peer's lines are not held back by it.
TEST(CommandLines, APeerGetsABurstThenAFewLinesASecondHoweverOftenItConnects) {
    log::testing::LogCapture logs;
    ManualClock clock;
    auto limits = std::make_shared<qorb::log::PeerLogLimits>();
    const qorb::log::Peer crowd{65534, 4242}, app{501, 77};
    const std::string status = "DEBUG Handling command";
    const std::string set_config = "DEBUG Handling command: SetConfig [keys redacted]";
    constexpr auto kInterval = qorb::log::PeerLogLimits::INTERVAL;

    // A hundred connections of ten commands each.
    for (int connection = 0; connection < 100; ++connection) {
        CommandLines flooding(qorb::log::PeerLines(limits, crowd), clock);
        for (int i = 0; i < 10; ++i) flooding.write(cmd::GetStatus{});
    }
    EXPECT_EQ(handler_lines(logs), repeated(kBurst, status));

    CommandLines quiet(qorb::log::PeerLines(limits, app), clock);
    quiet.write(cmd::SetConfig{});
    quiet.write(cmd::GetStatus{});
    EXPECT_EQ(handler_lines(logs), (std::vector<std::string>{set_config, status}));

    // Just short of an interval nothing more; at it, the count, then the line.
    CommandLines again(qorb::log::PeerLines(limits, crowd), clock);
    clock.advance(kInterval - std::chrono::nanoseconds(1));
    again.write(cmd::GetStatus{});
    EXPECT_EQ(handler_lines(logs), std::vector<std::string>{});
    clock.advance(std::chrono::nanoseconds(1));
    again.write(cmd::SetConfig{});
    EXPECT_EQ(
        handler_lines(logs),
        (std::vector<std::string>{
            "DEBUG Held back 991 log lines about the clients of pid=4242, uid=65534", set_config}));

    // Ten seconds of a thousand commands a second, each on a connection of its own: one line
    // per interval and its count.
    for (int ms = 0; ms < 10000; ++ms) {
        clock.advance(std::chrono::milliseconds(1));
        CommandLines(qorb::log::PeerLines(limits, crowd), clock).write(cmd::GetStatus{});
    }
    const auto lines = handler_lines(logs);
    const auto intervals = static_cast<std::size_t>(10s / kInterval);
    EXPECT_EQ(lines.size(), 2 * intervals);
    EXPECT_EQ(lines.front(),
              "DEBUG Held back 249 log lines about the clients of pid=4242, uid=65534");

    // A peer that rested a while has its whole burst again.
    clock.advance(kBurst * kInterval);
    for (std::uint32_t i = 0; i < kBurst; ++i) quiet.write(cmd::GetStatus{});
    EXPECT_EQ(handler_lines(logs), repeated(kBurst, status));
}

}  // namespace
}  // namespace qorb::daemon
