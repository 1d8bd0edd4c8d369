// The service-wide limit on lines about local clients, per peer, on instants chosen by hand.
#include "common/peer_log_limits.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/testing/log_capture.hpp"

namespace qorb::log {
namespace {

using namespace std::chrono_literals;
constexpr auto kBurst = PeerLogLimits::BURST;
constexpr auto kInterval = PeerLogLimits::INTERVAL;
const Instant kStart = Instant() + 1000h;

// How many of `lines` lines about `peer`, one every `every` from `from`, pass.
std::size_t passed(PeerLogLimits& limits, Peer peer, int lines, Instant from,
                   Instant::duration every = 0s) {
    std::size_t n = 0;
    for (int i = 0; i < lines; ++i) n += limits.admit(peer, from + i * every).pass;
    return n;
}

// Each row: lines about some peers; what passes. Connections play no part: a peer's clients
// share its limit, so one that connects anew brings no fresh burst.
TEST(PeerLogLimits, APeerGetsABurstThenASteadyRateWhateverItsConnectionsDo) {
    const Peer app{501, 100}, crowd{65534, 200}, other_user{0, 300};
    struct Case {
        const char* name;
        Peer peer;
        int lines;
        Instant::duration every;
        std::size_t passed;
    };
    PeerLogLimits limits;
    const Case steps[] = {
        {"a flood gets the burst", crowd, 1000, 0s, kBurst},
        {"and nothing more at once, however many clients it opens", crowd, 100, 0s, 0},
        {"another process of the user has its own", other_user, 3, 0s, 3},
        {"the application has its own", app, 5, 0s, 5},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(passed(limits, s.peer, s.lines, kStart, s.every), s.passed);
    }
    // Past the burst, one line an interval, the first of them with the count held back.
    auto a = limits.admit(crowd, kStart + kInterval);
    EXPECT_TRUE(a.pass);
    EXPECT_EQ(a.held_back, 1000u + 100u - kBurst);
    EXPECT_FALSE(limits.admit(crowd, kStart + kInterval).pass);
    EXPECT_EQ(passed(limits, crowd, 40, kStart + 2 * kInterval, kInterval / 4), 10u);
}

// An application session: connected, disconnected and command lines every second and a half
// (its status), and a tunnel brought up and down, for ten minutes: nothing is held back.
TEST(PeerLogLimits, AnApplicationSessionLosesNoLine) {
    PeerLogLimits limits;
    const Peer app{501, 100};
    std::size_t lines = 0, held = 0;
    auto line = [&](Instant at) {
        auto a = limits.admit(app, at);
        ++lines;
        held += !a.pass + a.held_back;
    };
    for (int i = 0; i < 2; ++i) line(kStart);  // "IPC client connected", "Client connected"
    for (int tick = 0; tick < 400; ++tick) {
        const auto at = kStart + tick * 1500ms;
        line(at);  // GetStatus
        if (tick == 10 || tick == 200)
            for (int c = 0; c < 4; ++c) line(at + 10ms);  // SetConfig, Connect, state, settings
        if (tick == 100 || tick == 300) line(at + 10ms);  // Disconnect
    }
    EXPECT_EQ(held, 0u) << "of " << lines;
}

// A crowd of processes cannot grow the table: past its room, new peers share one limit until
// a peer's limit has rested, and the lines that pass stay bounded.
TEST(PeerLogLimits, ACrowdOfProcessesSharesOneLimitPastTheTablesRoom) {
    PeerLogLimits limits;
    std::size_t passed_lines = 0;
    for (std::uint32_t pid = 1; pid <= 10000; ++pid)
        passed_lines += passed(limits, Peer{65534, pid}, 3, kStart);
    EXPECT_EQ(limits.peers(), PeerLogLimits::MAX_PEERS);
    EXPECT_EQ(passed_lines, PeerLogLimits::MAX_PEERS * 3 + kBurst);

    // Ten seconds of the same, a new process every millisecond: the table stays at its room,
    // and the lines at most a burst and the steady rate of each limit.
    passed_lines = 0;
    for (std::uint32_t ms = 0; ms < 10000; ++ms)
        passed_lines +=
            passed(limits, Peer{65534, 20000 + ms}, 3, kStart + std::chrono::milliseconds(ms));
    EXPECT_EQ(limits.peers(), PeerLogLimits::MAX_PEERS);
    const auto per_limit = kBurst + 10s / kInterval;
    EXPECT_LE(passed_lines, (PeerLogLimits::MAX_PEERS + 1) * per_limit);
}

// A limit is forgotten only when its burst is whole again, and a count it held back is told as
// it goes; the lines that pass are the callers' own, after one line with the count.
TEST(PeerLines, TheCountHeldBackIsToldOnceBeforeTheNextLineOrWhenItsPeerIsForgotten) {
    log::testing::LogCapture logs;
    auto limits = std::make_shared<PeerLogLimits>(1);
    const std::string_view target = "qorb_transport::server";
    PeerLines first(limits, Peer{0, 7}), second(limits, Peer{0, 8});
    for (std::uint32_t i = 0; i < kBurst + 4; ++i) first.admit(Level::Debug, target, kStart);
    EXPECT_TRUE(logs.take().empty());

    // The table's one room is taken and still spending: the second peer goes through the
    // shared limit.
    EXPECT_TRUE(second.admit(Level::Info, target, kStart));
    EXPECT_TRUE(logs.take().empty());
    EXPECT_EQ(limits->peers(), 1u);

    // Once the first peer's burst is whole again, its room goes to the next peer that needs
    // one, and its count is told.
    PeerLines third(limits, Peer{0, 9});
    EXPECT_TRUE(third.admit(Level::Debug, target, kStart + kBurst * kInterval));
    EXPECT_EQ(logs.take(), std::vector<std::string>{
                               "DEBUG Held back 4 log lines about the clients of pid=7, uid=0"});

    // A peer that comes back after its limit was forgotten: its count was told; lines pass.
    EXPECT_TRUE(first.admit(Level::Debug, target, kStart + 2 * kBurst * kInterval));
    EXPECT_TRUE(logs.take().empty());
}

}  // namespace
}  // namespace qorb::log
