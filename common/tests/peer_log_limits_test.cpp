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
    EXPECT_EQ(a.held_back.count, 1000u + 100u - kBurst);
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
        held += !a.pass + a.held_back.count;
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

// A crowd of processes cannot grow the table: past its user's room, its processes share one
// limit until a limit has rested, and the lines that pass stay bounded.
TEST(PeerLogLimits, ACrowdOfProcessesSharesOneLimitPastItsUsersRoom) {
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

    // Users cannot be made by a local user, but their table is bounded all the same.
    for (std::uint32_t uid = 1; uid <= 1000; ++uid) passed(limits, Peer{uid, uid}, 3, kStart);
    EXPECT_LE(limits.peers(), PeerLogLimits::MAX_USERS * PeerLogLimits::MAX_PEERS);
}

// Busy processes of one user, each with lines every 10 ms, take up every room of their user
// and drain the limit its other processes share; the application, under another user, comes
// after them: its connection's two lines and a command every second and a half are all logged.
TEST(PeerLogLimits, ACrowdOfOneUserLeavesAnotherUserItsLines) {
    const Peer app{501, 100};
    for (std::uint32_t busy : {33u, 100u}) {
        SCOPED_TRACE(busy);
        PeerLogLimits limits;
        std::size_t app_lines = 0, app_passed = 0;
        for (auto t = 0ms; t < 20s; t += 10ms) {
            for (std::uint32_t pid = 1; pid <= busy; ++pid)
                limits.admit(Peer{65534, 1000 + pid}, kStart + t);
            const bool connects = t == 2s;
            const bool commands = t > 2s && (t - 2s) % 1500ms == 0ms && app_lines < 12;
            for (int i = 0; i < (connects ? 2 : commands ? 1 : 0); ++i, ++app_lines)
                app_passed += limits.admit(app, kStart + t).pass;
        }
        EXPECT_EQ(app_lines, 12u);
        EXPECT_EQ(app_passed, 12u);
    }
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

    // The user's one room is taken and still spending: the second peer goes through the limit
    // its user's other processes share.
    std::uint32_t passed_lines = 0;
    for (std::uint32_t i = 0; i < kBurst + 2; ++i)
        passed_lines += second.admit(Level::Info, target, kStart);
    EXPECT_EQ(passed_lines, kBurst);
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
    // The second peer's next line that passes tells what the shared limit held back, and whose.
    PeerLines fourth(limits, Peer{0, 10});
    EXPECT_TRUE(fourth.admit(Level::Debug, target, kStart + 2 * kBurst * kInterval));
    EXPECT_EQ(logs.take(), std::vector<std::string>{"DEBUG Held back 2 log lines about the "
                                                    "clients of other processes of uid=0"});
}

// A user whose every limit has rested gives its room to a new user; what its peers held back
// is told with their pids.
TEST(PeerLines, AUserForgottenToMakeRoomHasItsPeersCountsTold) {
    log::testing::LogCapture logs;
    auto limits = std::make_shared<PeerLogLimits>(2, kBurst, kInterval, 1);
    const std::string_view target = "qorb_transport::server";
    PeerLines a(limits, Peer{0, 7}), b(limits, Peer{0, 8}), other(limits, Peer{1000, 9});
    for (std::uint32_t i = 0; i < kBurst + 3; ++i) a.admit(Level::Debug, target, kStart);
    for (std::uint32_t i = 0; i < kBurst + 5; ++i) b.admit(Level::Debug, target, kStart);
    logs.take();

    // While the first user still spends, the new one goes through the users' shared limit.
    EXPECT_TRUE(other.admit(Level::Debug, target, kStart + kInterval));
    EXPECT_TRUE(logs.take().empty());
    EXPECT_TRUE(other.admit(Level::Debug, target, kStart + kBurst * kInterval));
    EXPECT_EQ(logs.take(), (std::vector<std::string>{
                               "DEBUG Held back 3 log lines about the clients of pid=7, uid=0",
                               "DEBUG Held back 5 log lines about the clients of pid=8, uid=0"}));
    EXPECT_EQ(limits->peers(), 1u);
}

// A process that floods and exits: its count is told as its last client goes, not only when
// some later line of it passes. A peer whose clients come and go has it told once between two
// lines that pass: at most one line more to each.
TEST(PeerLines, TheCountIsToldWhenThePeersLastClientGoes) {
    log::testing::LogCapture logs;
    auto limits = std::make_shared<PeerLogLimits>();
    const std::string_view target = "qorb_transport::server";
    PeerLines flood(limits, Peer{65534, 4242});
    auto lines = [&](int n, Instant at) {
        for (int i = 0; i < n; ++i) flood.admit(Level::Debug, target, at);
    };
    lines(1, kStart);  // its connection's line
    flood.client_began();
    flood.client_began();
    lines(29, kStart);
    EXPECT_TRUE(logs.take().empty()) << "its own lines are the caller's to write";
    flood.client_ended(target);
    EXPECT_TRUE(logs.take().empty()) << "another client of it is still there";
    flood.client_ended(target);
    EXPECT_EQ(logs.take(), std::vector<std::string>{
                               "DEBUG Held back 20 log lines about the clients of pid=4242, "
                               "uid=65534"});

    // Clients that come and go with two lines each, none let through: told once, and then by
    // the next line let through.
    for (int i = 0; i < 5; ++i) {
        lines(1, kStart);
        flood.client_began();
        lines(1, kStart);
        flood.client_ended(target);
    }
    EXPECT_TRUE(logs.take().empty());
    lines(1, kStart + kInterval);
    EXPECT_EQ(logs.take().front(),
              "DEBUG Held back 10 log lines about the clients of pid=4242, uid=65534");
    flood.client_began();
    lines(3, kStart + kInterval);
    flood.client_ended(target);
    EXPECT_EQ(logs.take(),
              std::vector<std::string>{"DEBUG Held back 3 log lines about the clients of pid=4242, "
                                       "uid=65534"});
}

}  // namespace
}  // namespace qorb::log
