// The time limits of the page's requests against a loopback server whose head comes late and a
// listener that never answers, with the defaults made small: where the page gives a
// connectTimeout, that is the limit, however it compares with the defaults.
#include "platform/webview/plugins/http_page.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <variant>
#include <vector>

#include "platform/http/testing/fixture_server.hpp"
#include "platform/http/testing/full_backlog_listener.hpp"
#include "runtime/testing/waits.hpp"

namespace qorb::webview::plugins {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

asio::awaitable<std::expected<http::Response, http::Error>> fetch(
    std::shared_ptr<http::Client> client, http::Request request) {
    co_return co_await client->fetch(std::move(request));
}

TEST(PageRequestLimits, ThePagesConnectTimeoutTakesThePlaceOfTheDefaults) {
    runtime::Runtime rt{4};
    http::testing::FixtureServer server;
    server.route("/late", {.body = "late but whole", .head_delay = 1500ms});
    http::testing::FullBacklogListener unanswered;
    const PageLimits defaults{.connect = 300ms, .total = 600ms};
    auto client = *http::Client::create(rt.context());

    struct Case {
        const char* name;
        std::string url;
        json connect_timeout;  // null: the page gives none; milliseconds as the page parses them
        // The body, or the error's kind.
        std::variant<std::string, http::Error::Kind> outcome;
        http::Millis at_least;
    };
    const std::vector<Case> cases{
        {"late head, the page waits longer than the total", server.url("/late"), 10'000u,
         "late but whole", 1500ms},
        {"late head, the page's limit", server.url("/late"), 500u, http::Error::Kind::HeadTimeout,
         500ms},
        {"late head, default total", server.url("/late"), nullptr, http::Error::Kind::Failed,
         600ms},
        {"no connection, the page waits longer than the connect default", unanswered.url("/"),
         1200u, http::Error::Kind::HeadTimeout, 1200ms},
        {"no connection, default connect", unanswered.url("/"), nullptr, http::Error::Kind::Failed,
         300ms},
    };
    for (const auto& c : cases) {
        json config{{"method", "GET"}, {"url", c.url}};
        if (!c.connect_timeout.is_null()) config["connectTimeout"] = c.connect_timeout;
        const Call call{"plugin:http|fetch", {{"clientConfig", config}}, "qorb://localhost"};
        const auto start = std::chrono::steady_clock::now();
        auto response = runtime::testing::run(rt, fetch(client, page_request(call, defaults)));
        const auto took = std::chrono::steady_clock::now() - start;
        if (const auto* body = std::get_if<std::string>(&c.outcome)) {
            ASSERT_TRUE(response.has_value()) << c.name << ": " << response.error().message;
            EXPECT_EQ(response->body, *body) << c.name;
        } else {
            ASSERT_FALSE(response.has_value()) << c.name;
            EXPECT_EQ(response.error().kind, std::get<http::Error::Kind>(c.outcome))
                << c.name << ": " << response.error().message;
        }
        // Millisecond clocks may round a limit down by a little.
        EXPECT_GE(took, c.at_least - 20ms) << c.name;
    }
}

// Whatever number the page sends: one the clock cannot count from now (about 9.2e12 ms and
// more) is no limit, so the late head arrives; zero times out at once; what is no count of
// milliseconds leaves the defaults in force.
TEST(PageRequestLimits, AConnectTimeoutTheClockCannotCountIsNoLimit) {
    runtime::Runtime rt{4};
    http::testing::FixtureServer server;
    server.route("/late", {.body = "late but whole", .head_delay = 300ms});
    const PageLimits defaults{.connect = 100ms, .total = 150ms};
    auto client = *http::Client::create(rt.context());

    struct Case {
        const char* name;
        json connect_timeout;
        std::variant<std::string, http::Error::Kind> outcome;
    };
    const std::vector<Case> cases{
        {"0", 0u, http::Error::Kind::HeadTimeout},
        {"negative: the defaults", -1, http::Error::Kind::Failed},
        {"2^53 - 1", (std::uint64_t{1} << 53) - 1, "late but whole"},
        {"10^13", std::uint64_t{10'000'000'000'000}, "late but whole"},
        {"2^63", std::uint64_t{1} << 63, "late but whole"},
        {"2^64 - 1", ~std::uint64_t{0}, "late but whole"},
    };
    for (const auto& c : cases) {
        const json config{
            {"method", "GET"}, {"url", server.url("/late")}, {"connectTimeout", c.connect_timeout}};
        const Call call{"plugin:http|fetch", {{"clientConfig", config}}, "qorb://localhost"};
        auto response = runtime::testing::run(rt, fetch(client, page_request(call, defaults)));
        if (const auto* body = std::get_if<std::string>(&c.outcome)) {
            EXPECT_EQ(response ? response->body : "error: " + response.error().message, *body)
                << c.name;
        } else {
            EXPECT_TRUE(!response &&
                        response.error().kind == std::get<http::Error::Kind>(c.outcome))
                << c.name << ": " << (response ? "answered" : response.error().message);
        }
    }
}

}  // namespace
}  // namespace qorb::webview::plugins
