// The queue's room and the wire's limit on the product's own limits, in real time (about 12 s):
// a service that takes a command and never answers ends the connection after 5 s, and the 32
// commands queued behind it and the caller that found no room all give up after their 10 s,
// unsent; once the service answers again the queue is whole.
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

TEST(VpnClientQueue, ACallerBeyondTheRoomGivesUpAfterItsLimitAndTheStalledLinkIsDropped) {
    std::atomic<bool> silent{false};
    FakeService service([&](int connection, const transport::Command& c) {
        return silent ? Action::silence() : testing::plain_answer(connection, c);
    });
    TestLink link(service.socket());
    ASSERT_TRUE(eventually([&] { return link.count(kStatusSyncEvent) == 1; }, 30s));
    silent = true;
    auto in_flight = link.send_later(command::GetPublicKey{});
    ASSERT_TRUE(eventually([&] { return service.commands().size() == 2; }, 30s));
    std::vector<std::future<Reply>> callers;
    for (std::size_t i = 0; i < kQueueCapacity + 1; ++i)
        callers.push_back(link.send_later(command::GetDnsFilters{}));

    ASSERT_TRUE(eventually([&] { return service.connections() >= 2; }, 30s));
    callers.push_back(std::move(in_flight));
    for (auto& caller : callers) {
        ASSERT_EQ(caller.wait_for(30s), std::future_status::ready);
        auto reply = caller.get();
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), "Command timed out");
    }
    auto sent = service.commands();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "GetDnsFilters"), 0) << "abandoned ones sent";

    // The service answers again: the link is back, and a full round of callers is served.
    silent = false;
    ASSERT_TRUE(eventually([&] { return link.count(kStatusSyncEvent) == 2; }, 30s));
    std::vector<std::future<Reply>> next;
    for (std::size_t i = 0; i < kQueueCapacity + 1; ++i)
        next.push_back(link.send_later(command::GetState{}));
    for (auto& caller : next) EXPECT_TRUE(caller.get().has_value());
}

}  // namespace
}  // namespace qorb::app::vpn
