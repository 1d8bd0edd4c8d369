// The speed-test commands against loopback providers, and the latency probe's rows.
#include "app/src/speedtest/speedtest_commands.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>

#include "platform/http/testing/fixture_server.hpp"
#include "runtime/runtime.hpp"
#include "runtime/testing/waits.hpp"
#include "speedtest/tests/harness.hpp"

namespace qorb::app::speedtest {
namespace {

using namespace std::chrono_literals;
using http::testing::FixtureServer;
using http::testing::Route;
using nlohmann::json;
using runtime::testing::eventually;

// Each test gets its own runtime, fixture server, recording sink and RunningTest, so the tests
// never share the process-wide slot.
class SpeedtestCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        server_.route("/ping", Route{});
        server_.route("/down", Route{.endless_rate = 2'000'000});
        server_.route("/up", Route{.sink_rate = 2'000'000});
    }

    // One provider on the fixture server (or on a closed port); transfers last `seconds`.
    std::string config(bool reachable, int seconds) const {
        // The unreachable variant points every URL at a port from closed_port(), so each request
        // fails.
        const std::string base =
            reachable ? server_.url("") : fmt::format("http://127.0.0.1:{}", closed_);
        json provider = {{"name", reachable ? "here" : "nowhere"},
                         {"ping_url", base + "/ping"},
                         {"download_url", base + "/down"},
                         {"upload_url", base + "/up"}};
        // The config goes out as a serialized string, because speedtest_start reads `config` as a
        // string and parses it itself.
        return json{{"providers", {provider}},    {"ping_count", 1},
                    {"connect_timeout_ms", 2000}, {"test_duration_secs", seconds},
                    {"warmup_secs", 0},           {"stream_count", 1},
                    {"progress_interval_ms", 100}}
            .dump();
    }

    // Starts the named command's coroutine on rt_ and returns a future for its outcome. An unknown
    // name throws instead of returning.
    std::future<Outcome> call(std::string_view name, json args) {
        for (auto& c : commands_)
            if (c.name == name)
                return qorb::runtime::testing::start(
                    rt_, c.run(CommandCall{std::string(name), std::move(args)}));
        throw std::logic_error("no command");
    }
    static std::string seen(std::future<Outcome>& f) {
        // The 30 s bound turns a hung command into the text "no answer" instead of blocking the
        // test.
        if (f.wait_for(30s) != std::future_status::ready) return "no answer";
        auto outcome = f.get();
        // A success reads as its JSON dump, so an empty Json result reads "null". A failure
        // carries the "rejected: " prefix.
        return outcome ? outcome->dump() : "rejected: " + outcome.error();
    }
    std::vector<std::string> phases() const {
        std::vector<std::string> out;
        for (auto& e : events_->events()) {
            // Every recorded event must be a progress event; only its "phase" field is kept.
            EXPECT_EQ(e.name, "speedtest-progress");
            out.push_back(e.payload["phase"].get<std::string>());
        }
        return out;
    }
    std::size_t downloads() const {
        std::size_t n = 0;
        // The comparison adds 1 for each download event and 0 otherwise.
        for (auto& p : phases()) n += p == "download";
        return n;
    }

    runtime::Runtime rt_{4};
    FixtureServer server_;
    std::uint16_t closed_ = qorb::speedtest::testkit::closed_port();
    std::shared_ptr<RecordingEventSink> events_ = std::make_shared<RecordingEventSink>();
    // Members initialise in declaration order, so events_ and slot_ exist before commands_
    // captures them.
    RunningTest slot_;
    std::vector<NamedCommand> commands_ = speedtest_commands(events_, slot_);
};

TEST_F(SpeedtestCommands, CancelStopsTheRunningTestAndDoesNothingWithoutOne) {
    auto idle = call("speedtest_cancel", json::object());
    // Cancelling with no test running still answers null.
    EXPECT_EQ(seen(idle), "null");
    auto running = call("speedtest_start", {{"config", config(true, 60)}});
    // Waits for the first download event so the cancel below hits a test that is actually running.
    ASSERT_TRUE(eventually([&] { return downloads() > 0; }, 10s));
    auto cancel = call("speedtest_cancel", json::object());
    EXPECT_EQ(seen(cancel), "null");
    EXPECT_EQ(seen(running), "null");
    // The last phase not being "done" shows the test ended through the cancel rather than by
    // finishing.
    EXPECT_NE(phases().back(), "done");
    auto again = call("speedtest_cancel", json::object());
    EXPECT_EQ(seen(again), "null");
}

TEST_F(SpeedtestCommands, ASecondTestCancelsTheFirstAndStaysCancellable) {
    auto first = call("speedtest_start", {{"config", config(true, 60)}});
    ASSERT_TRUE(eventually([&] { return downloads() > 0; }, 10s));
    auto second = call("speedtest_start", {{"config", config(true, 60)}});
    // The first start was made in the slot's place; the second start cancels its token, so it
    // answers null.
    EXPECT_EQ(seen(first), "null") << "the first test ends through the second's start";
    // The first run's end must not have taken the second one's token out of the slot.
    auto cancel = call("speedtest_cancel", json::object());
    EXPECT_EQ(seen(cancel), "null");
    EXPECT_EQ(seen(second), "null") << "the second test could no longer be cancelled";
}

TEST_F(SpeedtestCommands, AnInvalidConfigurationLeavesARunningTestAlone) {
    auto running = call("speedtest_start", {{"config", config(true, 60)}});
    ASSERT_TRUE(eventually([&] { return downloads() > 0; }, 10s));
    // "{}" is valid JSON without providers, so parse_config fails, and its message must name the
    // missing field.
    auto invalid = call("speedtest_start", {{"config", "{}"}});
    const auto text = seen(invalid);
    EXPECT_TRUE(text.starts_with("rejected: Invalid config: ")) << text;
    EXPECT_NE(text.find("providers"), std::string::npos) << text;
    // Still pending after 1 s shows the rejected start never reached the slot.
    EXPECT_EQ(running.wait_for(1s), std::future_status::timeout) << "the test goes on";
    auto cancel = call("speedtest_cancel", json::object());
    EXPECT_EQ(seen(cancel), "null");
    EXPECT_EQ(seen(running), "null");

    struct Case {
        json args;
        std::string seen;
    };
    const std::string arg = "rejected: invalid args `config` for command `speedtest_start`: ";
    const std::vector<Case> cases{
        {json::object(), arg + "missing required key"},
        {{{"config", 5}},
         arg + "[json.exception.type_error.302] type must be string, but is number"},
        {{{"config", "not json"}}, ""},
    };
    for (const auto& c : cases) {
        auto f = call("speedtest_start", c.args);
        auto got = seen(f);
        if (c.seen.empty())
            EXPECT_TRUE(got.starts_with("rejected: Invalid config: ")) << got;
        else
            EXPECT_EQ(got, c.seen);
    }
}

TEST_F(SpeedtestCommands, EveryProviderFailingIsASuccessWhoseLastEventIsAnError) {
    // A closed port and a 1 s duration: every provider fails, yet the command answers null and the
    // failure appears only as the final error event.
    auto run = call("speedtest_start", {{"config", config(false, 1)}});
    EXPECT_EQ(seen(run), "null");
    auto events = events_->events();
    ASSERT_FALSE(events.empty());
    // The first event carries nothing but the ping phase.
    EXPECT_EQ(events.front().payload.dump(), R"({"phase":"ping"})");
    EXPECT_EQ(events.back().payload["phase"], "error");
    EXPECT_TRUE(events.back().payload["error"].get<std::string>().starts_with(
        "All providers failed. nowhere: Ping failed: "))
        << events.back().payload.dump();
}

TEST(TcpPingCommand, AnswersTimeOrFailureAndRefusesBadArguments) {
    runtime::Runtime rt(4);
    asio::io_context io;
    // Binding port 0 lets the system choose a port. The acceptor listens from construction, so
    // connects to it complete without an accept call.
    asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
    const int open = listener.local_endpoint().port();
    const int closed = qorb::speedtest::testkit::closed_port();
    auto commands = speedtest_commands(nullptr);
    auto ping = [&](json args) {
        auto outcome = runtime::testing::run(rt, commands[2].run(CommandCall{"tcp_ping", args}));
        return outcome ? outcome->dump() : "rejected: " + outcome.error();
    };
    // The template is chosen at run time, so it goes through fmt::runtime.
    const std::string bad = "rejected: invalid args `{}` for command `tcp_ping`: {}";
    struct Case {
        json args;
        std::string seen;  // "#": a number of milliseconds
    };
    const std::vector<Case> cases{
        {{{"host", "127.0.0.1"}, {"port", open}, {"timeoutMs", 5000}}, "#"},
        {{{"host", "127.0.0.1"}, {"port", closed}, {"timeoutMs", 5000}},
         "rejected: Connection failed: Connection refused"},
        {{{"host", "127.0.0.1"}, {"port", open}, {"timeoutMs", 0}},
         "rejected: Connection timed out"},
        {{{"port", open}, {"timeoutMs", 5000}},
         fmt::format(fmt::runtime(bad), "host", "missing required key")},
        {{{"host", "127.0.0.1"}, {"port", 65536}, {"timeoutMs", 5000}},
         fmt::format(fmt::runtime(bad), "port", "integer out of range")},
        {{{"host", "127.0.0.1"}, {"port", open}, {"timeoutMs", -1}},
         fmt::format(fmt::runtime(bad), "timeoutMs", "integer out of range")},
        {{{"host", "127.0.0.1"}, {"port", open}},
         fmt::format(fmt::runtime(bad), "timeoutMs", "missing required key")},
    };
    ASSERT_EQ(commands[2].name, "tcp_ping");
    for (const auto& c : cases) {
        auto got = ping(c.args);
        // "#" accepts only an all-digit dump, that is, a non-negative whole number of
        // milliseconds.
        if (c.seen == "#")
            EXPECT_TRUE(!got.empty() && std::isdigit(static_cast<unsigned char>(got[0])) &&
                        got.find_first_not_of("0123456789") == std::string::npos)
                << got;
        else
            EXPECT_EQ(got, c.seen) << c.args.dump();
    }
}

}  // namespace
}  // namespace qorb::app::speedtest
