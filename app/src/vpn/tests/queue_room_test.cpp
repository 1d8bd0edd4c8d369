// The link on the product's own limits, in real time (about 25 s): a command answered after
// 7 s reaches its caller, whose limit is 10 s, on a link that stays up; a command on the wire
// for 15 s holds the 32 queued behind it and a caller waiting for room, who all give up after
// their 10 s, unsent, while the link stays up; the late answer is thrown away and the queue is
// whole again.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/src/vpn/tests/fake_service.hpp"
#include "app/src/vpn/tests/link_kit.hpp"
#include "app/src/vpn/vpn_client.hpp"

namespace qorb::app::vpn {
namespace {

using namespace std::chrono_literals;
using runtime::testing::eventually;
using testing::Action;
using testing::FakeService;
using testing::TestLink;
namespace command = transport::command;

TEST(VpnClientLimits, ACommandAnsweredAfterSevenSecondsReachesItsCallerOnALinkThatStaysUp) {
    FakeService service([](int connection, const transport::Command& c) {
        if (std::holds_alternative<command::Connect>(c))
            return Action::answer(transport::Response::success(), 7s);
        return testing::plain_answer(connection, c);
    });
    TestLink link(service.socket());
    ASSERT_TRUE(eventually([&] { return link.count(kStatusSyncEvent) == 1; }, 30s));
    auto connect = link.send(command::Connect{});
    ASSERT_TRUE(connect) << connect.error();
    EXPECT_EQ(*connect, transport::Response::success());
    EXPECT_TRUE(link.client()->daemon_connected());
    EXPECT_TRUE(link.send(command::GetPublicKey{}).has_value());
    EXPECT_EQ(service.connections(), 1);
    EXPECT_EQ(link.flags(), (std::vector<bool>{false, true}));
}

TEST(VpnClientLimits, CallersBehindACommandOnTheWireGiveUpUnsentAndTheLinkStaysUp) {
    FakeService service([](int connection, const transport::Command& c) {
        if (std::holds_alternative<command::GetPublicKey>(c))
            return Action::answer(transport::Response::success(transport::data::PublicKey{"pk"}),
                                  15s);
        return testing::plain_answer(connection, c);
    });
    TestLink link(service.socket());
    ASSERT_TRUE(eventually([&] { return link.count(kStatusSyncEvent) == 1; }, 30s));
    auto in_flight = link.send_later(command::GetPublicKey{});
    ASSERT_TRUE(eventually([&] { return service.commands().size() == 2; }, 30s));
    std::vector<std::future<Reply>> callers;
    for (std::size_t i = 0; i < kQueueCapacity + 1; ++i)
        callers.push_back(link.send_later(command::GetDnsFilters{}));

    callers.push_back(std::move(in_flight));
    for (auto& caller : callers) {
        ASSERT_EQ(caller.wait_for(30s), std::future_status::ready);
        auto reply = caller.get();
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), "Command timed out");
    }
    EXPECT_TRUE(link.client()->daemon_connected());

    // The late answer frees the link: every command behind it is dropped unsent, and a full
    // round of callers is served on the same connection.
    ASSERT_TRUE(eventually([&] { return service.answers() >= 2; }, 30s));
    std::vector<std::future<Reply>> next;
    for (std::size_t i = 0; i < kQueueCapacity + 1; ++i)
        next.push_back(link.send_later(command::GetState{}));
    for (auto& caller : next) EXPECT_TRUE(caller.get().has_value());
    auto sent = service.commands();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "GetDnsFilters"), 0) << "abandoned ones sent";
    EXPECT_EQ(service.connections(), 1);
}

}  // namespace
}  // namespace qorb::app::vpn
