// An upload endpoint that takes the body but never answers: each stream gives up after the
// 30-second limit on the response head, and the measurement fails with that reason.
#include <gtest/gtest.h>

#include "platform/http/testing/fixture_server.hpp"
#include "speedtest/tests/harness.hpp"
#include "speedtest/transfer.hpp"

namespace qorb::speedtest {
namespace {

TEST(UploadTimeout, SilentEndpointFailsWithUploadTimeout) {
    runtime::Runtime rt(4);
    http::testing::FixtureServer server;
    server.route("/u", http::testing::Route{.never_answer = true});
    auto client = http::Client::create(rt.context(), {.unsent_limit = kUnsentLimitBytes});
    ASSERT_TRUE(client.has_value());
    const SpeedtestConfig config{.connect_timeout_ms = 1000,
                                 .test_duration_secs = 1,
                                 .stream_count = 2,
                                 .progress_interval_ms = 100};
    const auto start = std::chrono::steady_clock::now();
    auto rate = testkit::run_on(
        rt, measure_transfer(TransferKind::Upload, *client, server.url("/u"), config, {}, {}, {}));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(rate.has_value());
    EXPECT_EQ(rate.error(), "Upload failed: Upload timeout");
    EXPECT_GE(took, std::chrono::seconds(30));
    EXPECT_LT(took, std::chrono::seconds(40));
}

}  // namespace
}  // namespace qorb::speedtest
