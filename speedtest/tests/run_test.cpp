/*
 * Tests run_speedtest against a local fixture server and a closed port. Each provider is pinged,
 * then downloaded from, then uploaded to, and the run falls back to the next provider when one
 * fails. Progress events are recorded and compared as "shapes" with every number masked, plus a
 * few exact error texts and carried-over values. Separate tests cover cancellation at chosen
 * events and measure_ping's failure texts and median.
 */
#include "speedtest/run.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/http/testing/fixture_server.hpp"
#include "platform/http/testing/full_backlog_listener.hpp"
#include "speedtest/tests/harness.hpp"

namespace qorb::speedtest {
namespace {

using namespace std::chrono_literals;
using http::Millis;
using http::testing::FixtureServer;
using http::testing::Route;
using testkit::EventLog;

// The event with every number replaced by "#": what the front-end can rely on.
std::string shape(const SpeedtestProgress& p) {
    // Only top-level number values are masked, so timing-dependent rates and pings do not break
    // comparisons while the field set stays checked.
    auto json = to_json(p);
    for (auto& [key, value] : json.items())
        if (value.is_number()) value = "#";
    return json.dump();
}

// Shapes with runs of equal neighbours collapsed to one.
std::vector<std::string> collapsed_shapes(const std::vector<SpeedtestProgress>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        auto s = shape(e);
        // Collapsing is needed because how many in-progress events of each shape arrive depends on
        // timing.
        if (out.empty() || out.back() != s) out.push_back(std::move(s));
    }
    return out;
}

// One server and one runtime are shared by all cases of a test. Routes added later in a test join
// the four set up here, and /busy answers HTTP 503, which the outcomes test expects as "HTTP 503".
class RunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server_.route("/ping", Route{});
        server_.route("/down", Route{.endless_rate = 4'000'000});
        server_.route("/up", Route{.sink_rate = 8'000'000});
        server_.route("/busy", Route{.statuses = {503}});
    }

    // With upload set to false the provider has no upload address, and the run then skips its
    // upload phase (see the "no upload address" case).
    Provider working(std::string name, bool upload = true) const {
        return Provider{name, server_.url("/ping"), server_.url("/down"),
                        upload ? std::optional(server_.url("/up")) : std::nullopt};
    }
    // Every address points at closed_port_, so all three phases of this provider fail with a
    // refused connection.
    Provider unreachable(std::string name) const {
        const std::string base = fmt::format("http://127.0.0.1:{}", closed_port_);
        return Provider{name, base + "/ping", base + "/down", base + "/up"};
    }
    // Two pings, a one-second test, no warm-up and a 200 ms interval keep each run short.
    SpeedtestConfig config(std::vector<Provider> providers) const {
        return SpeedtestConfig{.providers = std::move(providers),
                               .ping_count = 2,
                               .connect_timeout_ms = 1000,
                               .test_duration_secs = 1,
                               .warmup_secs = 0,
                               .stream_count = 2,
                               .progress_interval_ms = 200};
    }

    // The run is expected to succeed even when every provider fails, because failures are reported
    // as error events rather than as an error result.
    std::vector<SpeedtestProgress> run(SpeedtestConfig cfg, CancellationToken token = {}) {
        auto result = testkit::run_on(rt_, run_speedtest(events_.sink(), std::move(cfg), token));
        EXPECT_TRUE(result.has_value()) << result.error();
        return events_.events();
    }

    // Four threads drive the coroutines. closed_port_ is probed once, when the fixture is
    // constructed.
    runtime::Runtime rt_{4};
    FixtureServer server_;
    EventLog events_;
    std::uint16_t closed_port_ = testkit::closed_port();
};

// Fallback test: provider A is refused and has no upload address, then provider B completes all
// three phases.
TEST_F(RunTest, FallsBackToTheSecondProviderWithTheReferenceEventSequence) {
    Provider a = unreachable("A");
    a.upload_url.reset();
    const auto events = run(config({a, working("B")}));
    // The retrying flag appears once A has failed and stays on B's ping and download events, but
    // is absent from the upload and done events.
    const std::vector<std::string> expected{
        R"({"phase":"ping"})",
        R"({"phase":"ping","provider":"A"})",
        R"({"phase":"ping","provider":"A","retrying":true})",
        R"({"phase":"ping","provider":"B","retrying":true})",
        R"({"phase":"ping","ping_ms":"#","provider":"B","retrying":true})",
        R"({"phase":"download","ping_ms":"#","provider":"B","retrying":true})",
        R"({"phase":"download","ping_ms":"#","download_mbps":"#","provider":"B","retrying":true})",
        R"({"phase":"upload","ping_ms":"#","download_mbps":"#","provider":"B"})",
        R"({"phase":"upload","ping_ms":"#","download_mbps":"#","upload_mbps":"#","provider":"B"})",
        R"({"phase":"done","ping_ms":"#","download_mbps":"#","upload_mbps":"#","provider":"B"})",
    };
    EXPECT_EQ(collapsed_shapes(events), expected);

    // Results carry over unchanged into every later event.
    const auto& done = events.back();
    // The final event must carry all three results, each above zero for the rates.
    ASSERT_TRUE(done.download_mbps && done.upload_mbps && done.ping_ms);
    EXPECT_GT(*done.download_mbps, 0u);
    EXPECT_GT(*done.upload_mbps, 0u);
    // B's ping stays the same on every event that has one, and download_mbps is frozen once the
    // upload phase begins.
    for (const auto& e : events) {
        if (e.provider == "B" && e.ping_ms) {
            EXPECT_EQ(e.ping_ms, done.ping_ms);
        }
        if (e.phase == "upload" || e.phase == "done") {
            EXPECT_EQ(e.download_mbps, done.download_mbps);
        }
    }
    // The last upload progress event already holds the final upload rate that done repeats.
    EXPECT_EQ(events[events.size() - 2].upload_mbps, done.upload_mbps);
}

// Covers runs where no provider completes, or where one completes without an upload result. For
// each case only the tail of the event sequence and the order of parts in the error text are
// checked.
TEST_F(RunTest, OutcomesWithoutACompleteProvider) {
    struct Case {
        const char* name;
        std::vector<Provider> providers;
        std::vector<std::string> last_shapes;  // the final events' shapes
        std::vector<std::string> error_parts;  // in this order inside the error text
    };
    // busy pings fine but its download answers 503, while no_upload downloads fine but uploads to
    // /busy.
    Provider busy = working("B");
    busy.download_url = server_.url("/busy");
    Provider no_upload = working("U");
    no_upload.upload_url = server_.url("/busy");
    // A failed upload still ends in done, but without upload_mbps even though earlier upload
    // events had one. An empty list fails with a fixed message and no provider, and retrying shows
    // only when more than one provider was tried.
    const std::vector<Case> cases{
        {"empty list",
         {},
         {R"({"phase":"ping"})",
          R"({"phase":"error","error":"All speedtest servers unreachable"})"},
         {}},
        {"single failing provider",
         {unreachable("A")},
         {R"({"phase":"ping","provider":"A"})", R"({"phase":"error","provider":"A","error":"#"})"},
         {"All providers failed. A: Ping failed: "}},
        {"three failing providers",
         {unreachable("A"), busy, unreachable("C")},
         {R"({"phase":"ping","provider":"C","retrying":true})",
          R"({"phase":"error","provider":"C","error":"#","retrying":true})"},
         {"All providers failed. A: Ping failed: ", "; B: Download failed: HTTP 503",
          "; C: Ping failed: "}},
        {"only upload fails",
         {no_upload},
         {R"({"phase":"upload","ping_ms":"#","download_mbps":"#","upload_mbps":"#","provider":"U"})",
          R"({"phase":"done","ping_ms":"#","download_mbps":"#","provider":"U"})"},
         {}},
        {"no upload address",
         {working("N", false)},
         {R"({"phase":"download","ping_ms":"#","download_mbps":"#","provider":"N"})",
          R"({"phase":"done","ping_ms":"#","download_mbps":"#","provider":"N"})"},
         {}},
    };
    for (const auto& c : cases) {
        EventLog log;
        auto result = testkit::run_on(rt_, run_speedtest(log.sink(), config(c.providers), {}));
        ASSERT_TRUE(result.has_value()) << c.name;
        auto events = log.events();
        // Each expected part must appear after the previous match, because find starts at the last
        // position. The error is then masked to "#" because the system's refusal wording varies.
        for (auto& e : events)
            if (e.error && !c.error_parts.empty()) {
                std::size_t at = 0;
                for (const auto& part : c.error_parts) {
                    at = e.error->find(part, at);
                    EXPECT_NE(at, std::string::npos) << c.name << ": " << *e.error;
                }
                e.error = "#";
            }
        auto shapes = collapsed_shapes(events);
        ASSERT_GE(shapes.size(), c.last_shapes.size()) << c.name;
        // Keeps only the last last_shapes.size() shapes for comparison.
        shapes.erase(shapes.begin(), shapes.end() - c.last_shapes.size());
        EXPECT_EQ(shapes, c.last_shapes) << c.name;
    }
}

// Cancels at chosen points of a run and checks that it ends quickly with a normal result and the
// expected events.
TEST_F(RunTest, CancellationAtEachPoint) {
    // The 300 ms head delay keeps a ping sample in flight long enough for the canceller thread to
    // act.
    server_.route("/slow-ping", Route{.head_delay = 300ms});
    Provider slow = working("S");
    slow.ping_url = server_.url("/slow-ping");
    // A 20 s test with a 10 s warm-up: the 10 s limit checked below only holds if cancelling cuts
    // the download short.
    auto long_test = config({working("A"), working("B")});
    long_test.test_duration_secs = 20;
    long_test.warmup_secs = 10;

    struct Case {
        const char* name;
        SpeedtestConfig cfg;
        // Cancels when this returns true for an event; nullptr: cancelled before the run.
        std::function<bool(const SpeedtestProgress&)> when;
        std::vector<std::string> expected;  // collapsed shapes of the whole run
    };
    // Matches the first ping event of the named provider, the one sent before any sample has
    // completed.
    auto ping_of = [](const char* provider) {
        return [provider](const SpeedtestProgress& e) {
            return e.phase == "ping" && e.provider == provider && !e.ping_ms;
        };
    };
    // Cancelling at A's ping start fails A with retrying but never starts B. Cancelling during
    // download ends after the download progress with no error, upload or done events. The upload
    // case has no expected shapes because it is checked separately below.
    const std::vector<Case> cases{
        {"before the first provider", config({working("A")}), nullptr, {R"({"phase":"ping"})"}},
        {"before the first sample",
         config({working("A"), working("B")}),
         ping_of("A"),
         {R"({"phase":"ping"})", R"({"phase":"ping","provider":"A"})",
          R"({"phase":"ping","provider":"A","retrying":true})"}},
        {"during the download",
         long_test,
         [](const SpeedtestProgress& e) { return e.phase == "download" && e.download_mbps; },
         {R"({"phase":"ping"})", R"({"phase":"ping","provider":"A"})",
          R"({"phase":"ping","ping_ms":"#","provider":"A"})",
          R"({"phase":"download","ping_ms":"#","provider":"A"})",
          R"({"phase":"download","ping_ms":"#","download_mbps":"#","provider":"A"})"}},
        {"during the upload",
         config({working("A"), working("B")}),
         [](const SpeedtestProgress& e) { return e.phase == "upload" && e.upload_mbps; },
         {}},
    };
    for (const auto& c : cases) {
        EventLog log;
        CancellationToken token;
        // A case with no trigger starts already cancelled, so only the opening ping event appears.
        if (!c.when) token.cancel();
        std::atomic<bool> fired{false};
        // The copied token shares state with the one passed to the run. exchange lets only the
        // first matching event trigger the cancel.
        log.on_event = [&, token](const SpeedtestProgress& e) {
            if (c.when && c.when(e) && !fired.exchange(true)) token.cancel();
        };
        const auto start = std::chrono::steady_clock::now();
        auto result = testkit::run_on(rt_, run_speedtest(log.sink(), c.cfg, token));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.name;
        ASSERT_TRUE(result.has_value()) << c.name;
        const auto events = log.events();
        // Cancelling during upload still ends in done carrying an upload rate equal to that of the
        // last upload event.
        if (std::string(c.name) == "during the upload") {
            ASSERT_GE(events.size(), 2u);
            EXPECT_EQ(events.back().phase, "done");
            EXPECT_TRUE(events.back().upload_mbps.has_value());
            EXPECT_EQ(events[events.size() - 2].upload_mbps, events.back().upload_mbps);
            continue;
        }
        EXPECT_EQ(collapsed_shapes(events), c.expected) << c.name;
    }

    // A sample under way finishes and is reported; the provider then fails as cancelled.
    EventLog log;
    CancellationToken token;
    // Polls for up to 500 × 2 ms for the first request to /slow-ping, then cancels; the jthread
    // joins when the test ends.
    std::jthread canceller([&] {
        for (int i = 0; i < 500 && server_.requests("/slow-ping").empty(); ++i)
            std::this_thread::sleep_for(2ms);
        token.cancel();
    });
    auto cfg = config({slow, working("B")});
    // Three samples are asked for, but only one ever reaches the server.
    cfg.ping_count = 3;
    auto result = testkit::run_on(rt_, run_speedtest(log.sink(), cfg, token));
    ASSERT_TRUE(result.has_value());
    const std::vector<std::string> expected{
        R"({"phase":"ping"})",
        R"({"phase":"ping","provider":"S"})",
        R"({"phase":"ping","ping_ms":"#","provider":"S"})",
        R"({"phase":"ping","provider":"S","retrying":true})",
    };
    EXPECT_EQ(collapsed_shapes(log.events()), expected);
    // The in-flight sample completes and is reported, no further sample is sent, and B is never
    // started.
    EXPECT_EQ(server_.requests("/slow-ping").size(), 1u);
}

// Calls measure_ping directly to check its exact failure texts, its time limits and its median.
TEST_F(RunTest, PingFailuresAndMedian) {
    server_.route("/flaky", Route{.statuses = {503, 503, 200}});
    server_.route("/missing", Route{.statuses = {404}});
    server_.route("/silent", Route{.never_answer = true});
    http::testing::FullBacklogListener unanswered;
    struct Case {
        const char* name;
        std::string url;
        std::uint32_t count;
        std::uint32_t connect_ms;
        std::string error;  // empty: a sample is expected
    };
    // The cases run in order and share /flaky's status sequence, so the third request is the first
    // to get 200. Zero samples gives "No response", and a zero timeout gives "Timeout".
    const std::vector<Case> cases{
        {"no samples asked", server_.url("/ping"), 0, 1000, "Ping failed: No response"},
        {"not found", server_.url("/missing"), 2, 1000, "Ping failed: HTTP 404"},
        {"busy twice", server_.url("/flaky"), 2, 1000, "Ping failed: HTTP 503"},
        {"busy twice, then fine", server_.url("/flaky"), 1, 1000, ""},
        {"no head in time", server_.url("/silent"), 1, 200, "Ping failed: Timeout"},
        {"zero time-out", server_.url("/silent"), 2, 0, "Ping failed: Timeout"},
        {"connection never answered", unanswered.url("/ping"), 1, 200, "Ping failed: Timeout"},
    };
    // A default client for the refused-connection and median checks that follow the loop.
    auto client = http::Client::create(rt_.context());
    ASSERT_TRUE(client.has_value());
    for (const auto& c : cases) {
        // The run's own client: its connection limit is the same as the sample's.
        auto run_client =
            http::Client::create(rt_.context(), {.connect_timeout = Millis(c.connect_ms)});
        ASSERT_TRUE(run_client.has_value());
        // Only ping_count and connect_timeout_ms matter to measure_ping here; the other fields
        // keep their defaults.
        SpeedtestConfig cfg{.ping_count = c.count, .connect_timeout_ms = c.connect_ms};
        Provider provider{"P", c.url, c.url, std::nullopt};
        const auto start = std::chrono::steady_clock::now();
        auto ping = testkit::run_on(rt_, measure_ping(*run_client, provider, cfg, {}));
        // A sample that ignored its limit would wait for ever on the silent routes.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.name;
        if (c.error.empty()) {
            EXPECT_TRUE(ping.has_value()) << c.name << ": " << ping.error();
        } else {
            ASSERT_FALSE(ping.has_value()) << c.name;
            EXPECT_EQ(ping.error(), c.error) << c.name;
        }
    }

    // A refused connection reports the system's reason after the "Ping failed: " prefix instead of
    // "Timeout".
    auto refused = testkit::run_on(
        rt_, measure_ping(*client, unreachable("A"),
                          SpeedtestConfig{.ping_count = 1, .connect_timeout_ms = 1000}, {}));
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("Ping failed: ")) << refused.error();
    EXPECT_NE(refused.error(), "Ping failed: Timeout");

    // With two samples the upper middle one is the median.
    server_.route("/uneven", Route{.head_delays = {20ms, 120ms}});
    // The head delays are 20 ms and 120 ms, so the upper middle sample is at least 120 ms; the
    // 1000 ms bound rules out a sample that ran into the connect timeout.
    SpeedtestConfig cfg{.ping_count = 2, .connect_timeout_ms = 1000};
    Provider provider{"P", server_.url("/uneven"), "", std::nullopt};
    auto median = testkit::run_on(rt_, measure_ping(*client, provider, cfg, {}));
    ASSERT_TRUE(median.has_value()) << median.error();
    EXPECT_GE(*median, 120u);
    EXPECT_LT(*median, 1000u);
}

}  // namespace
}  // namespace qorb::speedtest
