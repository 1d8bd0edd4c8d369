// Transfers whose name lookup does not end: the name server never answers
// (testing/stalled_lookup.c, built into this program). However such a transfer ends, by its
// connection time-out, a cancel, its client's shutdown or its client going away, the end does
// not wait for the lookup, and the client's other transfers go on meanwhile and after.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "platform/http/client.hpp"
#include "platform/http/testing/fixture_server.hpp"
#include "runtime/runtime.hpp"

namespace qorb::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FixtureServer;
using testing::Route;

// Longer than any bound below: today's wait for the lookup would show as a failure.
constexpr const char* kStalled = "http://30000.stall.invalid/";
constexpr auto kBound = 5s;

asio::awaitable<std::expected<Response, Error>> finish(std::shared_ptr<Transfer> t) {
    co_return co_await t->finish();
}

class LookupTest : public ::testing::Test {
  protected:
    std::shared_ptr<Client> make_client() {
        auto client = Client::create(runtime_.context());
        EXPECT_TRUE(client.has_value());
        return *client;
    }

    std::expected<Response, Error> wait(std::shared_ptr<Transfer> transfer) {
        auto result =
            asio::co_spawn(runtime_.executor(), finish(std::move(transfer)), asio::use_future);
        if (result.wait_for(40s) != std::future_status::ready) {
            ADD_FAILURE() << "the transfer did not end";
            return std::unexpected(Error{Error::Kind::Failed, "did not end"});
        }
        return result.get();
    }

    // A loopback fetch on `client`, as started right after a stalled transfer has ended.
    void fetch_beside(const std::shared_ptr<Client>& client) {
        const auto start = Clock::now();
        auto response = wait(client->start(Request{.url = server_.url("/here")}));
        ASSERT_TRUE(response.has_value()) << response.error().message;
        EXPECT_EQ(response->body, "here");
        EXPECT_LT(Clock::now() - start, kBound);
    }

    runtime::Runtime runtime_{4};
    FixtureServer server_;
};

TEST_F(LookupTest, EndingATransferDuringItsLookupDoesNotWaitForTheLookup) {
    server_.route("/here", Route{.body = "here"});
    struct Case {
        const char* name;
        Request request;
        // Ends the transfer from outside, 200 ms in; empty: the transfer ends by itself.
        std::function<void(std::shared_ptr<Client>&, Transfer&)> end;
        Error::Kind kind;
        // When the client stays, a loopback fetch on it at this moment, once the stalled
        // transfer has been told to end and before its end is awaited.
        std::optional<std::chrono::milliseconds> beside_at;
    };
    const auto cancel = [](std::shared_ptr<Client>&, Transfer& t) { t.cancel(); };
    const auto shut_down = [](std::shared_ptr<Client>& client, Transfer&) { client->shutdown(); };
    const auto let_go = [](std::shared_ptr<Client>& client, Transfer&) { client.reset(); };
    Case cases[] = {
        {"the client's connection time-out",
         Request{.url = kStalled, .connect_timeout = 1000ms},
         {},
         Error::Kind::Failed,
         1500ms},
        {"a page's connectTimeout: the connection and head time-outs",
         Request{.url = kStalled, .connect_timeout = 1000ms, .head_timeout = 1000ms},
         {},
         Error::Kind::HeadTimeout,
         1500ms},
        {"a cancel", Request{.url = kStalled}, cancel, Error::Kind::Cancelled, 300ms},
        {"the client's shutdown", Request{.url = kStalled}, shut_down, Error::Kind::Cancelled, {}},
        {"the client going away", Request{.url = kStalled}, let_go, Error::Kind::Cancelled, {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = make_client();
        const auto start = Clock::now();
        auto transfer = client->start(c.request);
        std::this_thread::sleep_for(200ms);
        if (c.end) c.end(client, *transfer);
        if (c.beside_at) {
            std::this_thread::sleep_until(start + *c.beside_at);
            fetch_beside(client);
        }
        auto response = wait(transfer);
        const auto took = Clock::now() - start;
        ASSERT_FALSE(response.has_value());
        EXPECT_EQ(response.error().kind, c.kind) << response.error().message;
        EXPECT_LT(took, kBound);
        // A time-out is the time-out, not a lookup failing at once.
        if (!c.end) {
            EXPECT_GE(took, 900ms);
        }
    }
}

TEST_F(LookupTest, AStalledLookupDoesNotHoldTheClientsOtherTransfers) {
    server_.route("/here", Route{.body = "here"});
    auto client = make_client();
    auto stalled = client->start(Request{.url = kStalled});
    std::this_thread::sleep_for(200ms);
    fetch_beside(client);
    stalled->cancel();
    EXPECT_FALSE(wait(stalled).has_value());
}

// The lookup's thread, left to finish on its own, ends while the program goes on; under
// AddressSanitizer a use of what the transfer freed would show here.
TEST_F(LookupTest, ALookupThatOutlivesItsTransferEndsOnItsOwn) {
    server_.route("/here", Route{.body = "here"});
    auto client = make_client();
    auto transfer = client->start(Request{.url = "http://600.stall.invalid/"});
    std::this_thread::sleep_for(100ms);
    transfer->cancel();
    EXPECT_FALSE(wait(transfer).has_value());
    std::this_thread::sleep_for(800ms);
    fetch_beside(client);
}

}  // namespace
}  // namespace qorb::http
