// The queue's room on the product's own limits, in real time (about 16 s): 32 commands wait
// behind the one in flight, and the 33rd caller waits for room without a limit of its own; its
// 10 s count only from the moment its command is queued.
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

bool ready(std::future<Reply>& f) {
    return f.wait_for(0s) == std::future_status::ready;
}

TEST(VpnClientQueue, ACallerBeyondTheRoomWaitsForItAndItsLimitStartsWhenItIsQueued) {
    // The command in flight is answered after 15 s: its own caller has given up by then, and
    // so have the 32 behind it, whose commands are never sent.
    FakeService service([](int, const transport::Command& c) {
        if (std::holds_alternative<command::GetPublicKey>(c))
            return Action::answer(transport::Response::success(transport::data::PublicKey{"pk"}),
                                  15s);
        return testing::plain_answer(0, c);
    });
    TestLink link(service.socket());
    ASSERT_TRUE(eventually([&] { return link.count(kStatusSyncEvent) == 1; }, 30s));
    auto in_flight = link.send_later(command::GetPublicKey{});
    ASSERT_TRUE(eventually([&] { return service.commands().size() == 2; }, 30s));

    std::vector<std::future<Reply>> callers;
    for (std::size_t i = 0; i < kQueueCapacity + 1; ++i)
        callers.push_back(link.send_later(command::GetDnsFilters{}));
    // After 10 s the 32 queued fail; the one without room is still waiting.
    ASSERT_TRUE(eventually(
        [&] { return std::count_if(callers.begin(), callers.end(), ready) == kQueueCapacity; },
        14s));

    // The late answer frees a place: the waiting command is queued then, sent and answered,
    // well within the 10 s that began only now.
    std::size_t answered = 0, timed_out = 0;
    for (auto& caller : callers) {
        auto reply = caller.get();
        if (reply) ++answered;
        if (!reply && reply.error() == "Command timed out") ++timed_out;
    }
    EXPECT_EQ(answered, 1u);
    EXPECT_EQ(timed_out, kQueueCapacity);
    auto late = in_flight.get();
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "Command timed out");
    auto sent = service.commands();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "GetDnsFilters"), 1) << "abandoned ones sent";

    // The queue is whole again: a full round of callers at once is served.
    std::vector<std::future<Reply>> next;
    for (std::size_t i = 0; i < kQueueCapacity + 1; ++i)
        next.push_back(link.send_later(command::GetState{}));
    for (auto& caller : next) EXPECT_TRUE(caller.get().has_value());
}

}  // namespace
}  // namespace qorb::app::vpn
