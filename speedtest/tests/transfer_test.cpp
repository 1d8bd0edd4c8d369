#include "speedtest/transfer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <optional>
#include <set>

#include "common/testing/resident_memory.hpp"
#include "platform/http/testing/fixture_server.hpp"
#include "platform/http/testing/full_backlog_listener.hpp"
#include "runtime/testing/waits.hpp"
#include "speedtest/tests/harness.hpp"

namespace qorb::speedtest {
namespace {

using namespace std::chrono_literals;
using http::testing::FixtureServer;
using http::testing::Route;
using qorb::testing::peak_resident_kib;
using qorb::testing::reset_peak_resident;
using qorb::testing::resident_kib;
using testkit::EventLog;

TEST(TransferUrl, MarkerJoinsAnExistingQuery) {
    EXPECT_EQ(with_marker("http://h/d", 1), "http://h/d?_t=1");
    EXPECT_EQ(with_marker("http://h/d?size=10", 42), "http://h/d?size=10&_t=42");
}

class TransferTest : public ::testing::Test {
  protected:
    SpeedtestConfig config(std::uint32_t streams = 1, std::uint32_t connect_ms = 1000) const {
        return SpeedtestConfig{.ping_count = 1,
                               .connect_timeout_ms = connect_ms,
                               .test_duration_secs = 1,
                               .warmup_secs = 0,
                               .stream_count = streams,
                               .progress_interval_ms = 100};
    }

    std::expected<std::uint32_t, std::string> measure(TransferKind kind, std::string path,
                                                      SpeedtestConfig cfg,
                                                      CancellationToken token = {}) {
        return measure_at(kind, server_.url(path), cfg, token);
    }

    // With a client built as the run builds it.
    std::expected<std::uint32_t, std::string> measure_at(TransferKind kind, std::string url,
                                                         SpeedtestConfig cfg,
                                                         CancellationToken token = {}) {
        auto client = http::Client::create(rt_.context(),
                                           {.connect_timeout = http::Millis(cfg.connect_timeout_ms),
                                            .unsent_limit = kUnsentLimitBytes});
        EXPECT_TRUE(client.has_value());
        SpeedtestProgress progress{.phase = kind == TransferKind::Download ? "download" : "upload",
                                   .ping_ms = 3,
                                   .provider = "P"};
        return testkit::run_on(rt_, measure_transfer(kind, *client, std::move(url), cfg, token,
                                                     events_.sink(), progress));
    }

    // As measure(), but gives up waiting after `limit`: nothing when the measurement has not
    // ended by then.
    std::optional<std::expected<std::uint32_t, std::string>> measure_within(
        std::chrono::seconds limit, TransferKind kind, std::string path, SpeedtestConfig cfg,
        CancellationToken token = {}) {
        auto client = http::Client::create(rt_.context(),
                                           {.connect_timeout = http::Millis(cfg.connect_timeout_ms),
                                            .unsent_limit = kUnsentLimitBytes});
        EXPECT_TRUE(client.has_value());
        auto done = qorb::runtime::testing::start(
            rt_, measure_transfer(kind, *client, server_.url(path), cfg, token, events_.sink(),
                                  SpeedtestProgress{}));
        if (done.wait_for(limit) != std::future_status::ready) {
            token.cancel();
            return std::nullopt;
        }
        return done.get();
    }

    runtime::Runtime rt_{4};
    FixtureServer server_;
    EventLog events_;
};

TEST_F(TransferTest, FailedDownloadsNameTheFirstStreamError) {
    server_.route("/busy", Route{.statuses = {503}});
    server_.route("/silent", Route{.never_answer = true});
    server_.route("/empty-stall", Route{.endless_rate = 0, .stall_after = 0});
    http::testing::FullBacklogListener unanswered;
    const std::string refused = fmt::format("http://127.0.0.1:{}/d", testkit::closed_port());
    struct Case {
        std::string url;
        std::string error;
    };
    const std::vector<Case> cases{
        {server_.url("/busy"), "Download failed: HTTP 503"},
        {server_.url("/silent"), "Download failed: Connection timeout"},
        {unanswered.url("/d"), "Download failed: Connection timeout"},
        {server_.url("/empty-stall"), "Download failed: No data received"},
    };
    for (const auto& c : cases) {
        auto rate = measure_at(TransferKind::Download, c.url, config(2, 300));
        ASSERT_FALSE(rate.has_value()) << c.url;
        EXPECT_EQ(rate.error(), c.error) << c.url;
    }

    auto client = http::Client::create(rt_.context());
    auto rate = testkit::run_on(
        rt_, measure_transfer(TransferKind::Download, *client, refused, config(), {}, {}, {}));
    ASSERT_FALSE(rate.has_value());
    EXPECT_TRUE(rate.error().starts_with("Download failed: ")) << rate.error();
    EXPECT_NE(rate.error(), "Download failed: No data received");
}

// A body that breaks off stops counting, and the rate is taken over the whole elapsed time
// (no progress tick falls in the test, so no warm-up mark either).
TEST_F(TransferTest, StalledBodyCountsWhatArrivedOverTheFullDuration) {
    server_.route("/stall", Route{.endless_rate = 0, .stall_after = 1'000'000});
    auto cfg = config(1);
    cfg.progress_interval_ms = 5000;
    auto rate = measure(TransferKind::Download, "/stall", cfg);
    ASSERT_TRUE(rate.has_value()) << rate.error();
    // 8 Mbit over a little more than the 1 s duration (more than 1.14 s only on a loaded host).
    EXPECT_GE(*rate, 6u);
    EXPECT_LE(*rate, 8u);
}

// A stream whose head comes only after the stop adds nothing to the measured window, and
// must not stretch it either: the stop ends a request still waiting for its head, so the
// result is in hand while that head has not even been sent.
TEST_F(TransferTest, ALateHeadIsNotWaitedFor) {
    server_.route("/late", Route{.head_delays = {http::Millis(0), http::Millis(120'000)},
                                 .endless_rate = 10'000'000});
    auto cfg = config(2, 180'000);  // the head is not given up on before it comes
    cfg.test_duration_secs = 2;
    auto rate = measure_within(60s, TransferKind::Download, "/late", cfg);
    ASSERT_TRUE(rate.has_value()) << "the measurement waited for the late head";
    ASSERT_TRUE(rate->has_value()) << rate->error();
    EXPECT_GT(**rate, 0u);
    EXPECT_TRUE(qorb::runtime::testing::eventually(
        [&] { return server_.requests("/late").size() == 2; }, 10s));
}

TEST_F(TransferTest, DownloadEmitsInProgressCopiesOfTheRecord) {
    server_.route("/d", Route{.endless_rate = 2'000'000});
    auto rate = measure(TransferKind::Download, "/d?size=1", config(2));
    ASSERT_TRUE(rate.has_value()) << rate.error();
    EXPECT_GT(*rate, 0u);

    const auto events = events_.events();
    ASSERT_FALSE(events.empty());
    for (const auto& e : events) {
        EXPECT_EQ(e.phase, "download");
        EXPECT_EQ(e.ping_ms, 3u);
        EXPECT_EQ(e.provider, "P");
        EXPECT_TRUE(e.download_mbps.has_value());
        EXPECT_FALSE(e.upload_mbps.has_value());
    }
    const auto log = server_.requests("/d");
    ASSERT_EQ(log.size(), 2u);  // one request per stream, never repeated
    for (const auto& r : log) EXPECT_TRUE(r.target.starts_with("/d?size=1&_t=")) << r.target;
}

TEST_F(TransferTest, UploadStreamsNumberTheirRequestsFromOne) {
    server_.route("/u", Route{.sink_rate = 20'000'000});
    for (std::uint32_t streams : {0u, 2u}) {
        auto rate = measure(TransferKind::Upload, "/u", config(streams));
        ASSERT_TRUE(rate.has_value()) << rate.error();
        EXPECT_GT(*rate, 0u);
    }
    const auto log = server_.requests("/u");
    std::multiset<std::string> firsts;
    for (const auto& r : log) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
        EXPECT_EQ(r.header("Content-Length"), "4000000");
        if (r.target == "/u?_t=1") firsts.insert(r.target);
    }
    // One stream for stream_count 0, then two streams: three first requests in all.
    EXPECT_EQ(firsts.size(), 3u);
    EXPECT_GT(log.size(), 3u);
}

TEST_F(TransferTest, RefusedUploadsFail) {
    server_.route("/busy", Route{.statuses = {503}});
    auto rate = measure(TransferKind::Upload, "/busy", config(2));
    ASSERT_FALSE(rate.has_value());
    EXPECT_EQ(rate.error(), "Upload failed: HTTP 503");
}

// Upload bytes count as they are sent: a slow receiver shows a rate before the first
// 4,000,000-byte request completes, and bytes sent after the stop stay out of the figure.
TEST_F(TransferTest, UploadCountsBytesAsTheyAreSent) {
    server_.route("/slow", Route{.sink_rate = 2'000'000});
    auto cfg = config(1);
    cfg.test_duration_secs = 2;
    cfg.warmup_secs = 1;
    auto rate = measure(TransferKind::Upload, "/slow", cfg);
    ASSERT_TRUE(rate.has_value()) << rate.error();
    const auto events = events_.events();
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                            [](const auto& e) { return e.upload_mbps.value_or(0) > 0; }));
    // Counting whole requests on completion reported 0 here, or 4,000,000 bytes at once (32);
    // the sink's 2,000,000 bytes a second give 16, less when the machine is busy.
    EXPECT_GT(*rate, 0u);
    EXPECT_LE(*rate, 20u);
}

// The answer to an upload can be long, slow or endless: none of it is kept, and the stop
// ends its reading like everything else of the measurement.
TEST_F(TransferTest, UploadAnswersAreDroppedAndEndAtTheStop) {
    // Taken in slowly, so that the request is still sending within the measured window.
    server_.route("/u", Route{.endless_rate = 40'000'000, .sink_rate = 2'000'000});
    auto cfg = config(1);
    cfg.test_duration_secs = 4;
    reset_peak_resident();
    const long before = resident_kib();
    auto rate = measure_within(20s, TransferKind::Upload, "/u", cfg);
    ASSERT_TRUE(rate.has_value()) << "the measurement did not end at its stop";
    ASSERT_TRUE(rate->has_value()) << rate->error();
    EXPECT_GT(**rate, 0u);
    // One stream, one request: its answer still arrived when the stop ended it.
    EXPECT_EQ(server_.requests("/u").size(), 1u);
    // Keeping the answer would have cost 40 MB a second.
    EXPECT_LT(peak_resident_kib() - before, 64 * 1024);
}

// The user's cancellation does not wait for answers that may take up to their 30-second limit;
// what was sent until then is the result.
TEST_F(TransferTest, CancellingTheRunEndsUploadsWaitingForTheirAnswer) {
    server_.route("/silent", Route{.never_answer = true, .sink_rate = 2'000'000});
    auto cfg = config(2);
    cfg.test_duration_secs = 60;
    CancellationToken token;
    auto events = std::make_shared<std::atomic<int>>(0);
    events_.on_event = [token, events](const SpeedtestProgress&) {
        if (++*events == 5) token.cancel();
    };
    auto rate = measure_within(20s, TransferKind::Upload, "/silent", cfg, token);
    ASSERT_TRUE(rate.has_value()) << "cancellation waited for the answers' time limit";
    ASSERT_TRUE(rate->has_value()) << rate->error();
    EXPECT_GT(**rate, 0u);
    EXPECT_EQ(server_.requests("/silent").size(), 2u);
}

TEST_F(TransferTest, CancellingTheRunStopsTheMeasurementWithWhatArrived) {
    server_.route("/d", Route{.endless_rate = 5'000'000});
    auto cfg = config(2);
    cfg.test_duration_secs = 30;
    cfg.warmup_secs = 10;
    CancellationToken token;
    // Once data has arrived: an event may come before the first byte.
    events_.on_event = [token](const SpeedtestProgress& p) {
        if (p.download_mbps.value_or(0) > 0) token.cancel();
    };
    const auto start = std::chrono::steady_clock::now();
    auto rate = measure(TransferKind::Download, "/d", cfg, token);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "the test ran to its duration";
    ASSERT_TRUE(rate.has_value()) << rate.error();
    EXPECT_GT(*rate, 0u);
}

}  // namespace
}  // namespace qorb::speedtest
