// The VPN client against a scripted stand-in of the service: what the front-end is told about
// the link, what callers of send_command receive, and what reaches the service.
#include "app/src/vpn/vpn_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "app/src/vpn/tests/fake_service.hpp"
#include "app/src/vpn/tests/link_kit.hpp"

namespace qorb::app::vpn {
namespace {

using namespace std::chrono_literals;
using runtime::testing::eventually;
using testing::Action;
using testing::FakeService;
using testing::TestLink;
namespace command = transport::command;

bool is(const transport::Command& c, std::string_view name) {
    return transport::command_name(c) == name;
}

TEST(VpnClient, WithoutAServiceEveryAttemptIsAnnouncedAsNotConnected) {
    testkit::TempDir dir;
    TestLink link(dir.path / "daemon.sock");
    // The start-up announcement and three failed attempts (200 + 300 ms of waits between).
    ASSERT_TRUE(eventually([&] { return link.flags().size() >= 4; }, 10s));
    for (bool flag : link.flags()) EXPECT_FALSE(flag);
    EXPECT_EQ(link.count(kStatusSyncEvent), 0u);
    auto reply = link.send(command::GetStatus{});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Daemon not connected");
    EXPECT_FALSE(link.client()->daemon_connected());
}

TEST(VpnClient, AConnectionIsAnnouncedThenSyncedOnceAndServesCommands) {
    FakeService service([](int, const transport::Command& c) {
        if (is(c, "GetStatus")) {
            transport::ConnectionStatus s;
            s.state = transport::VpnState::error("handshake timed out");
            s.error = "older text";
            s.endpoint = common::SocketAddr::parse("[2001:db8::1]:51820").value();
            s.tx_bytes = 7;
            s.packet_loss_ratio = 0.5;
            return Action::answer(transport::Response::success(transport::data::Status{s}));
        }
        return Action::answer(transport::Response::success(transport::data::PublicKey{"pk"}));
    });
    TestLink link(service.socket());
    ASSERT_TRUE(eventually([&] { return link.count(kStatusSyncEvent) == 1; }, 10s));
    EXPECT_EQ(link.names(),
              (std::vector<std::string>{kConnectionEvent, kConnectionEvent, kStatusSyncEvent}));
    EXPECT_EQ(link.flags(), (std::vector<bool>{false, true}));
    auto events = link.events()->events();
    EXPECT_EQ(events[2].payload.dump(),
              R"({"state":"Error","error":"handshake timed out","connected_at":null,)"
              R"("endpoint":"[2001:db8::1]:51820","last_handshake":null,"tx_bytes":7,)"
              R"("rx_bytes":null,"tx_bandwidth":null,"rx_bandwidth":null})");
    const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");
    for (int i : {0, 1}) {
        EXPECT_EQ(events[i].payload.size(), 2u);
        EXPECT_TRUE(std::regex_match(events[i].payload["timestamp"].get<std::string>(), rfc3339))
            << events[i].payload.dump();
    }

    auto reply = link.send(command::GetPublicKey{});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, transport::Response::success(transport::data::PublicKey{"pk"}));
    EXPECT_TRUE(link.client()->daemon_connected());
}

TEST(VpnClient, AServiceThatGoesAwayIsReachedAgainWhenItIsBack) {
    FakeService service;
    TestLink link(service.socket());
    ASSERT_TRUE(eventually([&] { return link.count(kStatusSyncEvent) == 1; }, 10s));
    service.stop();
    ASSERT_TRUE(eventually([&] { return !link.client()->daemon_connected(); }, 10s));
    ASSERT_TRUE(eventually([&] { return link.flags().size() >= 4; }, 10s));
    service.restart();
    ASSERT_TRUE(eventually([&] { return link.count(kStatusSyncEvent) == 2; }, 10s));
    auto flags = link.flags();
    EXPECT_EQ(flags.front(), false);
    EXPECT_EQ(flags[1], true);
    EXPECT_EQ(flags.back(), true);
    for (std::size_t i = 2; i + 1 < flags.size(); ++i) EXPECT_FALSE(flags[i]) << i;
    EXPECT_TRUE(link.send(command::GetPublicKey{}).has_value());
}

TEST(ConnectionState, TheStartUpAnnouncementNeverFollowsAConnection) {
    auto events = std::make_shared<RecordingEventSink>();
    ConnectionState state(events);
    state.set_connected(true);  // a first connection faster than the announcement task
    state.announce_disconnected();
    EXPECT_TRUE(state.daemon_connected());
    std::vector<bool> flags;
    for (auto& e : events->events()) flags.push_back(e.payload["connected"].get<bool>());
    EXPECT_EQ(flags, (std::vector<bool>{false, true}));

    ConnectionState usual(events);
    usual.announce_disconnected();
    usual.set_connected(true);
    usual.set_connected(true);  // also emitted when the value stays
    EXPECT_EQ(events->events().size(), 5u);
    EXPECT_TRUE(usual.daemon_connected());
}

bool settled(std::future<Reply>& reply) {
    return reply.wait_for(30s) == std::future_status::ready;
}

TEST(VpnClient, AServiceThatNeverAnswersHoldsTheLinkUntilTheConnectionFails) {
    // The heartbeat's limit is as short as can be: it must bound only heartbeats, and none is
    // due for a minute. The first status and the commands wait for their answer however long.
    std::atomic<bool> silent{true};
    FakeService service([&](int, const transport::Command& c) {
        return silent ? Action::silence() : testing::plain_answer(0, c);
    });
    TestLink link(service.socket(),
                  {.command_limit = 10s, .idle_period = 60s, .heartbeat_limit = 1ms});
    ASSERT_TRUE(eventually([&] { return service.commands().size() == 1; }, 10s));
    // The first status is on the wire: the link is up, and a command waits behind it.
    auto waiting = link.send_later(command::GetPublicKey{});
    EXPECT_TRUE(link.client()->daemon_connected());
    EXPECT_EQ(link.flags(), (std::vector<bool>{false, true}));

    // Only the end of the connection ends the wait; the queued command is sent on the next one.
    silent = false;
    service.stop();
    service.restart();
    auto reply = waiting.get();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(service.connections(), 2);
    EXPECT_EQ(link.count(kStatusSyncEvent), 1u);
    auto flags = link.flags();
    ASSERT_GE(flags.size(), 4u);
    EXPECT_EQ(std::vector<bool>(flags.begin(), flags.begin() + 3),
              (std::vector<bool>{false, true, false}));
    EXPECT_TRUE(flags.back());
    std::vector<std::string> second;
    for (auto& r : service.requests())
        if (r.connection == 1) second.push_back(r.command);
    EXPECT_EQ(second, (std::vector<std::string>{"GetStatus", "GetPublicKey"}));
}

TEST(VpnClient, AFirstStatusThatFailsEndsTheConnectionAtOnce) {
    // Heartbeats are far apart: only the failed first status can end the first connection.
    FakeService service([](int connection, const transport::Command& c) {
        if (connection == 0) return Action::close();
        return testing::plain_answer(connection, c);
    });
    TestLink link(service.socket(),
                  {.command_limit = 10s, .idle_period = 60s, .heartbeat_limit = 5s});
    ASSERT_TRUE(eventually([&] { return link.count(kStatusSyncEvent) == 1; }, 10s));
    EXPECT_EQ(service.connections(), 2);
    EXPECT_EQ(link.flags(), (std::vector<bool>{false, true, false, true}));
    EXPECT_TRUE(link.send(command::GetPublicKey{}).has_value());
}

TEST(VpnClient, ACallerWithoutRoomInTheQueueGivesUpAfterItsOwnLimit) {
    // The first status is answered, then nothing: the command on the wire holds the 32 behind
    // it in the queue, and one more caller finds no room.
    FakeService service([](int connection, const transport::Command& c) {
        if (connection == 0 && is(c, "GetStatus")) return testing::plain_answer(0, c);
        return Action::silence();
    });
    TestLink link(service.socket(),
                  {.command_limit = 1s, .idle_period = 10s, .heartbeat_limit = 5s});
    ASSERT_TRUE(eventually([&] { return link.count(kStatusSyncEvent) == 1; }, 10s));
    auto in_flight = link.send_later(command::GetPublicKey{});
    ASSERT_TRUE(eventually([&] { return service.commands().size() == 2; }, 10s));
    std::vector<std::future<Reply>> callers;
    for (std::size_t i = 0; i < kQueueCapacity + 1; ++i)
        callers.push_back(link.send_later(command::GetDnsFilters{}));
    callers.push_back(std::move(in_flight));
    for (auto& caller : callers) {
        ASSERT_TRUE(settled(caller));
        auto reply = caller.get();
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), "Command timed out");
    }
    auto sent = service.commands();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "GetDnsFilters"), 0);
}

TEST(VpnClient, ACallerWhoseCommandLeftTheQueueIsNeverToldItTimedOut) {
    // One command on the wire is never answered; 32 are queued behind it and a 33rd caller
    // waits for room. Their strand is kept busy while every limit passes, then the connection
    // fails and the next one takes the queue. The caller waiting for room learns of its limit
    // only after its command has gone to the service: it must get the answer, never "Command
    // timed out" for a command that was sent.
    FakeService service([](int connection, const transport::Command& c) {
        if (connection == 0 && is(c, "GetPublicKey")) return Action::silence();
        return testing::plain_answer(connection, c);
    });
    TestLink link(service.socket(),
                  {.command_limit = 1s, .idle_period = 60s, .heartbeat_limit = 5s});
    ASSERT_TRUE(eventually([&] { return link.count(kStatusSyncEvent) == 1; }, 10s));
    auto on_the_wire = link.send_later(command::GetPublicKey{});
    ASSERT_TRUE(eventually([&] { return service.commands().size() == 2; }, 10s));

    const auto strand = runtime::new_strand(link.runtime().executor());
    std::vector<std::future<Reply>> queued;
    for (std::uint32_t i = 0; i < kQueueCapacity; ++i)
        queued.push_back(link.send_later_on(strand, command::GetLogs{i}));
    auto last = link.send_later_on(strand, command::Connect{});
    // The strand is freed however the test ends: the runtime joins its threads at the end.
    std::promise<void> release;
    std::shared_ptr<void> busy_strand(nullptr, [&release](void*) { release.set_value(); });
    asio::post(strand, [busy = release.get_future()] { busy.wait(); });
    std::this_thread::sleep_for(1500ms);  // every limit passes while the strand is busy

    service.stop();
    service.restart();
    ASSERT_TRUE(eventually(
        [&] {
            auto sent = service.commands();
            return std::find(sent.begin(), sent.end(), "Connect") != sent.end();
        },
        10s));
    busy_strand.reset();
    ASSERT_TRUE(settled(last));
    auto reply = last.get();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, transport::Response::success());
    for (auto& caller : queued) ASSERT_TRUE(settled(caller));
    ASSERT_TRUE(settled(on_the_wire));
}

TEST(VpnClient, AQueuedCommandWhoseCallerGaveUpNeverReachesTheService) {
    FakeService service([](int, const transport::Command& c) {
        if (is(c, "GetPublicKey")) return Action::answer(transport::Response::success(), 700ms);
        return testing::plain_answer(0, c);
    });
    TestLink link(service.socket(),
                  {.command_limit = 300ms, .idle_period = 10s, .heartbeat_limit = 5s});
    ASSERT_TRUE(eventually([&] { return link.count(kStatusSyncEvent) == 1; }, 10s));
    auto slow = link.send_later(command::GetPublicKey{});
    ASSERT_TRUE(eventually([&] { return service.commands().size() == 2; }, 10s));
    auto connect = link.send(command::Connect{});  // queued behind the slow one
    ASSERT_FALSE(connect);
    EXPECT_EQ(connect.error(), "Command timed out");
    EXPECT_EQ(slow.get().error(), "Command timed out");
    // The slow answer arrives and is thrown away; the abandoned Connect is dropped unsent and
    // the next command goes through. (A command asked for while the link still takes in the
    // slow answer may time out on a busy machine; it is asked again.)
    ASSERT_TRUE(eventually([&] { return service.answers() == 2; }, 10s));
    auto version = link.send(command::GetDaemonVersion{});
    for (int attempt = 1; attempt < 20 && !version; ++attempt)
        version = link.send(command::GetDaemonVersion{});
    EXPECT_TRUE(version.has_value()) << version.error();
    auto sent = service.commands();
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ((std::vector<std::string>(sent.begin(), sent.begin() + 2)),
              (std::vector<std::string>{"GetStatus", "GetPublicKey"}));
    for (std::size_t i = 2; i < sent.size(); ++i) EXPECT_EQ(sent[i], "GetDaemonVersion") << i;
}

TEST(VpnClient, QueuedCommandsSurviveAReconnect) {
    FakeService service([](int connection, const transport::Command& c) {
        if (connection == 0 && !is(c, "GetStatus")) return Action::close(300ms);
        return testing::plain_answer(connection, c);
    });
    TestLink link(service.socket());
    ASSERT_TRUE(eventually([&] { return link.count(kStatusSyncEvent) == 1; }, 10s));
    std::vector<std::future<Reply>> replies;
    replies.push_back(link.send_later(command::GetPublicKey{}));
    ASSERT_TRUE(eventually([&] { return service.commands().size() == 2; }, 10s));
    replies.push_back(link.send_later(command::GetDnsFilters{}));
    replies.push_back(link.send_later(command::GetState{}));
    replies.push_back(link.send_later(command::GetSessionToken{}));

    ASSERT_EQ(replies[0].get().error(), "Command failed: Connection lost");
    for (std::size_t i = 1; i < replies.size(); ++i) EXPECT_TRUE(replies[i].get().has_value()) << i;
    std::vector<std::string> second;
    for (auto& r : service.requests())
        if (r.connection == 1) second.push_back(r.command);
    ASSERT_EQ(second.size(), 4u);
    EXPECT_EQ(second[0], "GetStatus");
    std::sort(second.begin() + 1, second.end());  // the three callers raced for the queue
    EXPECT_EQ(second, (std::vector<std::string>{"GetStatus", "GetDnsFilters", "GetSessionToken",
                                                "GetState"}));
    EXPECT_EQ(link.flags(), (std::vector<bool>{false, true, false, true}));
}

TEST(VpnClient, AnErrorAnsweredHeartbeatKeepsTheLinkAndASilentOneEndsIt) {
    // Answered heartbeats have all the time a loaded machine may need; a silent one cannot be
    // answered in time however short its limit is.
    {
        FakeService service([](int, const transport::Command& c) {
            if (!is(c, "GetStatus")) return testing::plain_answer(0, c);
            return Action::answer(transport::Response::error("no status today"));
        });
        TestLink link(service.socket(),
                      {.command_limit = 10s, .idle_period = 100ms, .heartbeat_limit = 10s});
        ASSERT_TRUE(eventually([&] { return service.commands().size() >= 4; }, 10s));
        EXPECT_EQ(service.connections(), 1);
        EXPECT_TRUE(link.client()->daemon_connected());
        EXPECT_EQ(link.count(kStatusSyncEvent), 0u) << "an error answer is no status";
    }
    {
        // Each connection's first status is answered, its heartbeats are not.
        std::vector<int> statuses;
        FakeService service([&](int connection, const transport::Command& c) {
            statuses.resize(std::max<std::size_t>(statuses.size(), connection + 1));
            if (is(c, "GetStatus") && statuses[connection]++ > 0) return Action::silence();
            return testing::plain_answer(connection, c);
        });
        TestLink link(service.socket(),
                      {.command_limit = 10s, .idle_period = 100ms, .heartbeat_limit = 1ms});
        ASSERT_TRUE(eventually([&] { return service.connections() >= 2; }, 10s));
        auto flags = link.flags();
        ASSERT_GE(flags.size(), 3u);
        EXPECT_EQ(std::vector<bool>(flags.begin(), flags.begin() + 3),
                  (std::vector<bool>{false, true, false}));
        EXPECT_GE(link.count(kStatusSyncEvent), 1u);
    }
}

}  // namespace
}  // namespace qorb::app::vpn
