// The server at its limits, against raw peers: a full client table, idle clients, a client
// that pipelines its requests and clients that never read their answers. The command handler
// is a fake that answers with the command's name.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <future>

#include "runtime/testing/waits.hpp"
#include "transport/testing/ipc_server_kit.hpp"

namespace qorb::transport {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// A server that holds two clients.
class IpcServerFullTable : public IpcServerTest {
  protected:
    IpcServerFullTable() { limits_.max_clients = 2; }
};

constexpr std::string_view kDisplacing =
    "WARN qorb_transport::server: Client limit of 2 reached: closing clients of the peers that "
    "hold the most";

// Clients that hold a connection and send nothing (or half a frame) cannot keep a newcomer
// out: each newcomer takes the slot of the one that has waited longest for its next request.
TEST_F(IpcServerFullTable, ANewcomerTakesTheSlotOfTheClientThatHasWaitedLongest) {
    std::deque<RawPeer> held;
    for (std::uint8_t i = 1; i <= 2; ++i) {
        held.push_back(RawPeer::connect_to(socket_));
        held.back().send(frame(command_message(i, command::GetStatus{})));
        ASSERT_TRUE(held.back().read_message());
    }
    held.back().send(Bytes{100, 0, 0, 0, 3});  // the younger one is half-way through a frame
    take_log();

    auto newcomer = RawPeer::connect_to(socket_);
    newcomer.send(frame(command_message(3, command::GetDaemonVersion{})));
    auto answer = newcomer.read_message();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->id, id_of(3));
    EXPECT_TRUE(held.front().closed_silently());

    // The next newcomer displaces the half-sent frame, the one after that the first newcomer;
    // the run of displacements is logged once, and a closed client is no decode error.
    auto second = RawPeer::connect_to(socket_);
    second.send(frame(command_message(4, command::GetDaemonVersion{})));
    ASSERT_TRUE(second.read_message());
    EXPECT_TRUE(held.back().closed_silently());
    std::optional<RawPeer> third = RawPeer::connect_to(socket_);
    third->send(frame(command_message(5, command::GetDaemonVersion{})));
    ASSERT_TRUE(third->read_message());
    EXPECT_TRUE(newcomer.closed_silently());
    auto lines = take_log();
    EXPECT_EQ(count_lines(lines, kDisplacing), 1u);
    EXPECT_EQ(count_lines(lines, "ERROR"), 0u);
    EXPECT_EQ(calls_, 5);

    // A client that leaves frees its slot and a newcomer takes it: clients that come and go
    // do not end the run, so the next displacement is not logged again (under churn, one
    // line per client).
    third.reset();
    ASSERT_TRUE(runtime::testing::eventually([&] {
        return count_lines(take_log(), "DEBUG qorb_transport::server: Client disconnected") == 1;
    }));
    auto free_slot = RawPeer::connect_to(socket_);
    free_slot.send(frame(command_message(6, command::GetDaemonVersion{})));
    ASSERT_TRUE(free_slot.read_message());
    auto again = RawPeer::connect_to(socket_);
    again.send(frame(command_message(7, command::GetDaemonVersion{})));
    ASSERT_TRUE(again.read_message());
    EXPECT_TRUE(second.closed_silently());
    EXPECT_EQ(count_lines(take_log(), kDisplacing), 0u);
}

// Clients inside the handler are not displaced; a newcomer of their peer, which holds the
// most, is closed at once rather than kept waiting for one of them, and that is logged. Once
// they wait for their next request, a newcomer takes a slot again.
TEST_F(IpcServerFullTable, ANewcomerOfAPeerWhoseClientsAreAllInTheHandlerIsClosedAtOnce) {
    std::deque<RawPeer> held;
    for (std::uint8_t i = 1; i <= 2; ++i) {
        held.push_back(RawPeer::connect_to(socket_));
        // Held in the handler until the test opens the gate.
        held.back().send(frame(command_message(i, command::GenerateKeypair{})));
    }
    ASSERT_TRUE(runtime::testing::eventually([&] { return calls_ == 2; }, 10s));
    take_log();
    auto refused = RawPeer::connect_to(socket_);
    refused.send(frame(command_message(3, command::GetDaemonVersion{})));
    // Before, it waited as long as the others stayed in the handler.
    EXPECT_TRUE(refused.hung_up_within(10s));
    EXPECT_FALSE(refused.read_message()) << "answered";
    EXPECT_EQ(calls_, 2);
    auto lines = take_log();
    EXPECT_EQ(count_lines(lines, kDisplacing), 1u);
    EXPECT_EQ(count_lines(lines, fmt::format("INFO qorb_transport::server: Refusing a new client "
                                             "of pid={}, uid={}: no client slot is left for its "
                                             "peer",
                                             ::getpid(), ::getuid())),
              1u);

    // Both are answered; once one of them waits for its next request, a newcomer has its slot.
    open_gate();
    for (std::uint8_t i = 1; i <= 2; ++i) {
        auto answer = held[i - 1].read_message();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->id, id_of(i));
    }
    auto newcomer = RawPeer::connect_to(socket_);
    newcomer.send(frame(command_message(4, command::GetDaemonVersion{})));
    auto answer = newcomer.read_message();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->id, id_of(4));
    EXPECT_EQ(answer_text(*answer), "GetDaemonVersion");
}

// Clients that send request after request and read none of the answers: once their socket is
// full, the answer being written to each waits for them. They cannot keep a newcomer out of a
// full table: one of them is displaced, as the one that has waited longest for its answer to
// be taken, and the other is closed when it has left its answer untaken for the answer time
// (the idle time, two minutes, plays no part here), with a line that says why.
TEST_F(IpcServerFullTable, ClientsThatDoNotReadTheirAnswersDoNotKeepANewcomerOut) {
    std::deque<RawPeer> silent;
    for (std::uint8_t i = 0; i < 2; ++i) {
        silent.push_back(RawPeer::connect_to(socket_));
        // Far more answers than their socket holds.
        silent.back().send(frames(0, 2000, command::GetStatus{}));
    }
    // Until both are stuck in writing an answer.
    ASSERT_TRUE(runtime::testing::eventually(
        [&] {
            const int before = calls_;
            std::this_thread::sleep_for(100ms);
            return calls_ == before && before > 2;
        },
        10s));
    ASSERT_LT(calls_, 4000) << "their sockets took every answer";

    auto newcomer = RawPeer::connect_to(socket_);
    newcomer.send(frame(command_message(7, command::GetDaemonVersion{})));
    auto answer = newcomer.read_message();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->id, id_of(7));
    for (auto& peer : silent) EXPECT_TRUE(peer.hung_up_within(10s));
    // The one closed at the answer limit says so, once.
    std::vector<std::string> lines;
    ASSERT_TRUE(runtime::testing::eventually([&] {
        auto more = take_log();
        lines.insert(lines.end(), more.begin(), more.end());
        return count_lines(lines, "DEBUG qorb_transport::server: Client disconnected") == 2;
    }));
    EXPECT_EQ(count_lines(lines,
                          "DEBUG qorb_transport::server: Closing a client that did not "
                          "take its answer within 2000 ms"),
              1u);
    EXPECT_EQ(count_lines(lines, "ERROR"), 0u);
}

// Clients that send their next requests before they take their answers, without a pause: their
// lane always finds a request of theirs waiting (their socket holds a thousand more). They cannot
// keep a newcomer out of a full table: between two requests a pipelining client waits like any
// other, and the newcomer (of the same peer, as every client here) takes its slot then.
TEST_F(IpcServerFullTable, PipeliningClientsDoNotKeepANewcomerOut) {
    // Their requests take a moment each, so that the service never runs out of them.
    on_call_ = [](const Command& c) {
        if (std::holds_alternative<command::GetDaemonVersion>(c)) std::this_thread::sleep_for(1ms);
    };
    std::atomic<bool> stop{false};
    std::deque<RawPeer> piping;
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        piping.push_back(RawPeer::connect_to(socket_));
        const int fd = piping.back().fd();
        threads.emplace_back([fd, &stop] {
            const Bytes batch = frames(0, 1000, command::GetDaemonVersion{});
            while (!stop && ::send(fd, batch.data(), batch.size(), MSG_NOSIGNAL) > 0) {
            }
        });
        threads.emplace_back([fd, &stop] {
            std::uint8_t buffer[65536];
            while (!stop && ::recv(fd, buffer, sizeof buffer, 0) > 0) {
            }
        });
    }
    ASSERT_TRUE(runtime::testing::eventually([&] { return calls_ > 200; }, 10s));

    // One newcomer after another, each taking a pipelining client's slot or the last
    // newcomer's: all within the one bound.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::deque<RawPeer> newcomers;
    int answered = 0;
    for (std::uint8_t i = 1; i <= 5 && std::chrono::steady_clock::now() < deadline; ++i) {
        newcomers.push_back(RawPeer::connect_to(socket_));
        newcomers.back().send(frame(command_message(i, command::GetState{})));
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (!newcomers.back().readable_within(std::max(left, 1ms))) break;
        auto answer = newcomers.back().read_message();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->id, id_of(i));
        EXPECT_EQ(answer_text(*answer), "GetState");
        ++answered;
    }
    stop = true;
    for (auto& peer : piping) ::shutdown(peer.fd(), SHUT_RDWR);
    for (auto& t : threads) t.join();
    EXPECT_EQ(answered, 5) << "newcomers answered within 10 s";
}

// A server that lets one line about a peer through at once.
class IpcServerFewLines : public IpcServerTest {
  protected:
    IpcServerFewLines() { limits_.peer_line_burst = 1; }
};

// A client whose lines were held back and that goes: the count is told as it goes, with whom
// it is about, and not only when a later line of its peer passes (which may never come). Of
// its three lines (its connection's two, its end's), each is written or counted.
TEST_F(IpcServerFewLines, TheCountHeldBackIsToldWhenThePeersLastClientGoes) {
    {
        auto peer = RawPeer::connect_to(socket_);
        peer.send(frame(command_message(1, command::GetStatus{})));
        ASSERT_TRUE(peer.read_message());
    }
    const auto told = fmt::format(
        "DEBUG qorb_transport::server: Held back {{}} log lines about the clients of pid={}, "
        "uid={}",
        ::getpid(), ::getuid());
    const std::string count_prefix = told.substr(0, told.find("{}"));
    const std::string count_suffix = told.substr(told.find("{}") + 2);
    std::size_t accounted = 0;
    EXPECT_TRUE(runtime::testing::eventually([&] {
        for (const auto& line : take_log()) {
            if (line.starts_with(count_prefix) && line.ends_with(count_suffix))
                accounted += std::stoul(line.substr(count_prefix.size()));
            else if (line.starts_with("INFO qorb_transport::platform::unix_impl: IPC client "
                                      "connected") ||
                     line.starts_with("DEBUG qorb_transport::server: Client "))
                ++accounted;
        }
        return accounted == 3;
    })) << accounted
        << " of its 3 lines written or counted";
}

// A server whose handler takes longer than its idle time.
class IpcServerIdle : public IpcServerTest {
  protected:
    IpcServerIdle() {
        limits_.idle_timeout = 1s;
        slow_command_ = 1500ms;
    }
};

TEST_F(IpcServerIdle, IdleClientsAreClosedButTimeInTheHandlerIsNotIdle) {
    auto peer = RawPeer::connect_to(socket_);
    // Two requests that each take longer than the idle time to answer, sent together: the
    // second is read at once after the first answer, so nothing here is idle.
    Bytes both = frame(command_message(1, command::GetLogs{1}));
    Bytes second = frame(command_message(2, command::GetLogs{1}));
    both.insert(both.end(), second.begin(), second.end());
    peer.send(both);
    auto a = peer.read_message();
    auto b = peer.read_message();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->id, id_of(1));
    EXPECT_EQ(b->id, id_of(2));
    // Now silent: the service closes the connection.
    EXPECT_TRUE(peer.closed_silently());

    // A client that announces a frame and never finishes it is idle too.
    auto stalled = RawPeer::connect_to(socket_);
    stalled.send(Bytes{100, 0, 0, 0, 3, 0});
    EXPECT_TRUE(stalled.closed_silently());
}

// The server's one thread here stands for a lane: the clients on it take turns.
using IpcServerTurns = IpcServerTest;

// A client that sends its requests without waiting for the answers has each of them ready at
// once, and room for its answers too. Another client's request that arrives while it has many
// buffered is answered next to them, not after them.
TEST_F(IpcServerTurns, AClientThatPipelinesLetsTheOthersOfItsLaneGoFirst) {
    std::promise<void> entered, release;
    auto released = release.get_future();
    // The pipelining client's first request holds the thread until its other requests and the
    // probe's are all there.
    on_call_ = [&](const Command& c) {
        if (!std::holds_alternative<command::GetState>(c)) return;
        entered.set_value();
        released.wait_for(10s);
    };
    auto probe = RawPeer::connect_to(socket_);
    probe.send(frame(command_message(1, command::GetStatus{})));
    ASSERT_TRUE(probe.read_message());

    auto pipelining = RawPeer::connect_to(socket_);
    pipelining.send(frame(command_message(2, command::GetState{})));
    ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
    constexpr int kPipelined = 50;  // their answers fit in its socket unread
    pipelining.send(frames(3, kPipelined, command::GetDaemonVersion{}));
    probe.send(frame(command_message(100, command::GetStatus{})));
    release.set_value();

    auto answer = probe.read_message();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->id, id_of(100));
    for (int i = 0; i <= kPipelined; ++i) {
        auto piped = pipelining.read_message();
        ASSERT_TRUE(piped);
        EXPECT_EQ(piped->id, id_of(static_cast<std::uint8_t>(2 + i)));
    }
    // The order the handler saw: the probe's first request, the pipelining client's first,
    // then the probe's second after at most a couple of the pipelined ones.
    auto order = handled();
    ASSERT_EQ(order.size(), static_cast<std::size_t>(kPipelined + 3));
    auto probe_second = std::find(order.begin() + 1, order.end(), "GetStatus");
    ASSERT_NE(probe_second, order.end());
    EXPECT_LE(std::count(order.begin(), probe_second, "GetDaemonVersion"), 2);
}

}  // namespace
}  // namespace qorb::transport
