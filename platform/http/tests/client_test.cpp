/*
 * Drives the HTTP client against the in-process fixture server and checks both what the client
 * returns and what the server logged: query encoding, status sequences, redirects, uploads, each
 * kind of time-out, streamed bodies that are held and resumed, aborts from callbacks, refused URLs
 * and headers, and shutdown. Every coroutine runs on a four-thread runtime while the test thread
 * blocks on a future for its result. One test outside the fixture tears down its own runtime while
 * a worker is still stuck in a callback.
 */
#include "platform/http/client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/http/testing/fixture_server.hpp"
#include "platform/http/testing/full_backlog_listener.hpp"
#include "runtime/runtime.hpp"

namespace qorb::http {
namespace {

using namespace std::chrono_literals;
using testing::FixtureServer;
using testing::Route;

class HttpClientTest : public ::testing::Test {
  protected:
    // Blocks the calling thread until the coroutine has finished on the runtime; future.get()
    // rethrows anything the coroutine threw.
    template <class T>
    T run(asio::awaitable<T> task) {
        auto future = asio::co_spawn(runtime_.executor(), std::move(task), asio::use_future);
        return future.get();
    }

    // Records a failed create with EXPECT, because ASSERT cannot be used in a function that
    // returns a value.
    std::shared_ptr<Client> make_client(ClientOptions options = {}) {
        auto client = Client::create(runtime_.context(), std::move(options));
        EXPECT_TRUE(client.has_value());
        return *client;
    }

    // Declared before the server, so the server is destroyed first.
    runtime::Runtime runtime_{4};
    FixtureServer server_;
};

// Takes the shared pointer by value so the client stays alive for the coroutine's whole run; the
// two helpers below do the same for a transfer.
asio::awaitable<std::expected<Response, Error>> fetch(std::shared_ptr<Client> client, Request r) {
    co_return co_await client->fetch(std::move(r));
}

asio::awaitable<std::expected<Head, Error>> head_only(std::shared_ptr<Transfer> t) {
    co_return co_await t->head();
}

asio::awaitable<std::expected<Response, Error>> finish(std::shared_ptr<Transfer> t) {
    co_return co_await t->finish();
}

TEST_F(HttpClientTest, GetSendsQueryHeadersAndUserAgentAndReadsTheWholeBody) {
    server_.route("/info", Route{.body = "hello", .headers = {{"X-Kind", "fixture"}}});
    auto client = make_client({.user_agent = "qorb-test/1"});
    // The query pairs are appended to the query already in the URL with '&', encoded: "x y"
    // becomes "x%20y" and "&" becomes "%26", giving "/info?a=1&b=x%20y&c=%26".
    Request request{.url = server_.url("/info?a=1"),
                    .query = {{"b", "x y"}, {"c", "&"}},
                    .headers = {{"X-Trace", "7"}}};
    auto response = run(fetch(client, std::move(request)));
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->head.status, 200);
    EXPECT_EQ(response->head.reason, "OK");
    EXPECT_EQ(response->head.header("x-kind"), "fixture");
    EXPECT_EQ(response->body, "hello");

    const auto log = server_.requests("/info");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].target, "/info?a=1&b=x%20y&c=%26");
    EXPECT_EQ(log[0].header("X-Trace"), "7");
    EXPECT_EQ(log[0].header("User-Agent"), "qorb-test/1");
}

TEST_F(HttpClientTest, StatusSequenceIsReportedWithStandardReasons) {
    // Four requests against three statuses: the last status repeats, so the fourth request also
    // gets 200.
    server_.route("/flaky", Route{.statuses = {503, 503, 200}});
    auto client = make_client();
    std::vector<std::pair<int, std::string>> seen;
    for (int i = 0; i < 4; ++i) {
        auto response = run(fetch(client, Request{.url = server_.url("/flaky")}));
        ASSERT_TRUE(response.has_value()) << response.error().message;
        seen.emplace_back(response->head.status, response->head.reason);
    }
    const std::vector<std::pair<int, std::string>> expected{
        {503, "Service Unavailable"}, {503, "Service Unavailable"}, {200, "OK"}, {200, "OK"}};
    EXPECT_EQ(seen, expected);
}

// on_head sees only the head that ends the chain, so the 302 on the way is never reported.
TEST_F(HttpClientTest, RedirectsAreFollowedAndOnlyTheFinalHeadIsReported) {
    server_.route(
        "/old",
        Route{.statuses = {302}, .body = "moved", .headers = {{"Location", server_.url("/new")}}});
    server_.route("/new", Route{.body = "here"});
    std::vector<int> heads;
    auto response = run(
        fetch(make_client(), Request{.url = server_.url("/old"), .on_head = [&](const Head& head) {
                                         heads.push_back(head.status);
                                         return true;
                                     }}));
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->head.status, 200);
    EXPECT_EQ(response->body, "here");
    EXPECT_EQ(heads, std::vector<int>{200});

    // With no redirects allowed, the 302 itself is the response, together with its body.
    auto unfollowed =
        run(fetch(make_client({.max_redirects = 0}), Request{.url = server_.url("/old")}));
    ASSERT_TRUE(unfollowed.has_value()) << unfollowed.error().message;
    EXPECT_EQ(unfollowed->head.status, 302);
    EXPECT_EQ(unfollowed->head.reason, "Found");
    EXPECT_EQ(unfollowed->body, "moved");
}

TEST_F(HttpClientTest, PostSendsTheSharedBodyPieceByPieceWithoutExpect) {
    server_.route("/up", Route{.body = "ok"});
    auto client = make_client();
    // A million bytes is more than one piece, so on_sent must be called several times and its
    // counts must add up to the whole body.
    auto body = std::make_shared<const std::string>(1'000'000, '\0');
    std::atomic<std::size_t> sent{0};
    std::atomic<int> pieces{0};
    Request request{.method = Method::Post,
                    .url = server_.url("/up"),
                    .headers = {{"Content-Type", "application/octet-stream"}},
                    .body = body,
                    .on_sent = [&](std::size_t n) {
                        sent += n;
                        ++pieces;
                        return true;
                    }};
    auto response = run(fetch(client, std::move(request)));
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->body, "ok");
    EXPECT_EQ(sent.load(), body->size());
    EXPECT_GT(pieces.load(), 1);

    const auto log = server_.requests("/up");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "POST");
    EXPECT_EQ(log[0].body_bytes, body->size());
    EXPECT_EQ(log[0].header("Content-Type"), "application/octet-stream");
    // The server logged no Expect header, so the body went out without waiting for a 100 Continue.
    EXPECT_EQ(log[0].header("Expect"), std::nullopt);
}

// A zero budget must fail at once; libcurl alone would read it as "no limit" and wait forever
// on a server that never answers.
TEST_F(HttpClientTest, ZeroTimeOutsFailAtOnce) {
    server_.route("/silent", Route{.never_answer = true});
    struct Case {
        const char* name;
        ClientOptions options;
        Request limits;
        Error::Kind kind;
    };
    // The request's own zero connect limit wins over the client's 5 s; only a zero head limit is
    // reported as HeadTimeout, every other zero limit as Failed.
    const std::vector<Case> cases{
        {"head", {}, {.head_timeout = 0ms}, Error::Kind::HeadTimeout},
        {"connect", {.connect_timeout = 0ms}, {}, Error::Kind::Failed},
        {"request connect", {.connect_timeout = 5s}, {.connect_timeout = 0ms}, Error::Kind::Failed},
        {"client total", {.timeout = 0ms}, {}, Error::Kind::Failed},
        {"request total", {}, {.timeout = 0ms}, Error::Kind::Failed},
    };
    for (const auto& c : cases) {
        auto client = make_client(c.options);
        const auto start = std::chrono::steady_clock::now();
        Request request = c.limits;
        request.url = server_.url("/silent");
        auto response = run(fetch(client, std::move(request)));
        ASSERT_FALSE(response.has_value()) << c.name;
        EXPECT_EQ(response.error().kind, c.kind) << c.name;
        EXPECT_FALSE(response.error().message.empty()) << c.name;
        // Far below the fixture's silence, which never ends: "at once" under any load.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.name;
    }
}

// The longest limit of each kind is no limit: neither the engine's own deadlines nor
// libcurl's time-outs take it for one that has passed.
TEST_F(HttpClientTest, TheLongestTimeOutsAreNoLimits) {
    // The head comes 300 ms late: a maximum limit taken as already passed would fail before it
    // arrives.
    server_.route("/late", Route{.body = "late but whole", .head_delay = 300ms});
    auto client = make_client({.connect_timeout = Millis::max(), .timeout = Millis::max()});
    auto response = run(fetch(client, Request{.url = server_.url("/late"),
                                              .connect_timeout = Millis::max(),
                                              .head_timeout = Millis::max(),
                                              .timeout = Millis::max(),
                                              .idle_timeout = Millis::max()}));
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->body, "late but whole");
}

// Also when the connection itself is never answered and the client's connection limit is the
// same as the head limit: it is still the head limit that ran out.
TEST_F(HttpClientTest, HeadTimeOutEndsARequestWhoseHeadComesLate) {
    server_.route("/late", Route{.head_delay = 3s});
    server_.route("/silent", Route{.never_answer = true});
    // Three targets: a head that comes after 3 s, a request that is never answered, and a
    // connection that is never answered; the last one puts the 200 ms connection limit in a race
    // with the equal head limit.
    testing::FullBacklogListener unanswered;
    auto client = make_client({.connect_timeout = 200ms});
    for (const std::string& url :
         {server_.url("/late"), server_.url("/silent"), unanswered.url("/")}) {
        const auto start = std::chrono::steady_clock::now();
        auto response = run(fetch(client, Request{.url = url, .head_timeout = 200ms}));
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(response.has_value()) << url;
        EXPECT_EQ(response.error().kind, Error::Kind::HeadTimeout)
            << url << ": " << response.error().message;
        // The late head (3 s) would have been a success: the time-out came first.
        EXPECT_GE(took, 190ms) << url;
        EXPECT_LT(took, 10s) << url;
    }
}

TEST_F(HttpClientTest, StreamedBodyArrivesAfterTheHeadAndStopsOnCancel) {
    // Rate 0 sends as fast as the connection takes it, so a megabyte arrives quickly.
    server_.route("/endless", Route{.endless_rate = 0});
    auto client = make_client();
    std::atomic<std::uint64_t> received{0};
    auto transfer = client->start(
        Request{.url = server_.url("/endless"), .on_data = [&](std::string_view piece) {
                    received += piece.size();
                    return true;
                }});
    auto head = run(head_only(transfer));
    ASSERT_TRUE(head.has_value()) << head.error().message;
    EXPECT_EQ(head->status, 200);
    // Waits at most 1000 × 10 ms = 10 s for the first megabyte.
    for (int i = 0; i < 1000 && received < 1'000'000; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GE(received.load(), 1'000'000u);
    transfer->cancel();
    auto end = run(finish(transfer));
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error().kind, Error::Kind::Cancelled);
}

TEST_F(HttpClientTest, AHeldBodyStopsArrivingUntilResumedAndTimeOutsStillEnd) {
    server_.route("/endless", Route{.endless_rate = 0});
    auto client = make_client();
    std::atomic<std::uint64_t> received{0};
    std::shared_ptr<Transfer> transfer;
    // The callback can run before start has returned the transfer, so it blocks on this shared
    // future until set_value publishes the pointer.
    std::promise<std::shared_ptr<Transfer>> known;
    auto known_future = known.get_future().share();
    // Held from inside the callback, as a reader with a full queue does.
    transfer = client->start(Request{.url = server_.url("/endless"),
                                     .idle_timeout = 300ms,
                                     .on_data = [&, known_future](std::string_view piece) {
                                         // Once 4,000,000 bytes have arrived, the body is held
                                         // from inside the callback itself.
                                         if ((received += piece.size()) >= 4'000'000)
                                             known_future.get()->hold_body();
                                         return true;
                                     }});
    known.set_value(transfer);
    // Polls every 200 ms, at most 100 times (20 s), until at least 4 MB has arrived and the count
    // has stayed the same across one sleep.
    const auto wait_until_still = [&] {
        std::uint64_t before = 0;
        for (int i = 0; i < 100 && (received < 4'000'000 || received != before); ++i) {
            before = received;
            std::this_thread::sleep_for(200ms);
        }
        return received.load();
    };
    const std::uint64_t held = wait_until_still();
    EXPECT_GE(held, 4'000'000u);
    // Bytes already on the way when the hold took effect may still arrive, but less than another
    // megabyte.
    EXPECT_LT(held, 5'000'000u);
    // Longer than the idle time-out: a held body is not a stalled one.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(received.load(), held);

    // Resumed, it flows again (and stops at the next 4 MB, being held again from the callback).
    received = 0;
    transfer->resume_body();
    EXPECT_GE(wait_until_still(), 4'000'000u);
    transfer->cancel();
    auto end = run(finish(transfer));
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error().kind, Error::Kind::Cancelled);

    // The whole-request limit ends a held request.
    auto limited = make_client({.timeout = 1000ms});
    auto held_transfer = limited->start(
        Request{.url = server_.url("/endless"), .on_data = [](std::string_view) { return true; }});
    held_transfer->hold_body();
    end = run(finish(held_transfer));
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error().kind, Error::Kind::Failed);
    EXPECT_TRUE(end.error().message.starts_with("Operation timed out")) << end.error().message;
}

TEST_F(HttpClientTest, CallbacksReturningFalseAbortTheRequest) {
    server_.route("/endless", Route{.endless_rate = 0});
    // The sink reads 100,000 bytes per second, so the 4 MB upload would take about 40 s if the
    // false from on_sent did not abort it.
    server_.route("/sink", Route{.sink_rate = 100'000});
    auto client = make_client();
    auto download = client->start(
        Request{.url = server_.url("/endless"), .on_data = [](std::string_view) { return false; }});
    auto upload =
        client->start(Request{.method = Method::Post,
                              .url = server_.url("/sink"),
                              .body = std::make_shared<const std::string>(4'000'000, '\0'),
                              .on_sent = [](std::size_t) { return false; }});
    // Both transfers end as Cancelled, whichever callback returned false.
    for (auto& transfer : {download, upload}) {
        auto end = run(finish(transfer));
        ASSERT_FALSE(end.has_value());
        EXPECT_EQ(end.error().kind, Error::Kind::Cancelled);
    }
}

TEST_F(HttpClientTest, RefusedAndForbiddenAddressesFailWithADescription) {
    auto client = make_client({.connect_timeout = 2000ms});
    // A port that was just free is closed: the connection is refused.
    asio::io_context io;
    // Binds port 0 to get a free port, then closes it so that a connection to it is refused.
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto closed_port = probe.local_endpoint().port();
    probe.close();
    for (const std::string& url :
         {fmt::format("http://127.0.0.1:{}/", closed_port), std::string("file:///etc/hostname"),
          std::string("ftp://127.0.0.1/")}) {
        auto response = run(fetch(client, Request{.url = url}));
        ASSERT_FALSE(response.has_value()) << url;
        EXPECT_EQ(response.error().kind, Error::Kind::Failed) << url;
        EXPECT_FALSE(response.error().message.empty()) << url;
    }
}

// Texts that libcurl would cut at a NUL or split at a line break never reach the server.
TEST_F(HttpClientTest, UrlsAndHeadersThatWouldBeCutOrSplitAreRefused) {
    server_.route("/ok", Route{});
    // A NUL inside the URL, CR LF inside a header value, LF inside a header name and a NUL inside
    // a header value; the empty request log at the end shows that none of them reached the server.
    const std::vector<Request> cases{
        {.url = server_.url("/ok") + std::string("\0/other", 7)},
        {.url = server_.url("/ok"), .headers = {{"X-Trace", "1\r\nX-Injected: yes"}}},
        {.url = server_.url("/ok"), .headers = {{"X-Trace\nX-Injected", "yes"}}},
        {.url = server_.url("/ok"), .headers = {{"X-Trace", std::string("1\0", 2)}}},
    };
    auto client = make_client();
    for (const auto& request : cases) {
        auto response = run(fetch(client, request));
        ASSERT_FALSE(response.has_value()) << request.url;
        EXPECT_EQ(response.error().kind, Error::Kind::Failed);
        EXPECT_FALSE(response.error().message.empty());
    }
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HttpClientTest, DestroyingTheClientEndsRequestsInFlight) {
    server_.route("/silent", Route{.never_answer = true});
    auto client = make_client();
    auto transfer = client->start(Request{.url = server_.url("/silent")});
    std::this_thread::sleep_for(50ms);
    // Drops the test's reference to the client while the transfer is still held; its end is
    // Cancelled.
    client.reset();
    auto end = run(finish(transfer));
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error().kind, Error::Kind::Cancelled);
}

// While the client is still held: its requests end, and a later one ends at once.
TEST_F(HttpClientTest, ShuttingTheClientDownEndsItsRequestsAndRefusesLaterOnes) {
    server_.route("/silent", Route{.never_answer = true});
    auto client = make_client();
    auto in_flight = client->start(Request{.url = server_.url("/silent")});
    std::this_thread::sleep_for(50ms);
    client->shutdown();
    // Started after shutdown, so it ends as Cancelled without being sent.
    auto later = client->start(Request{.url = server_.url("/silent")});
    for (const auto& transfer : {in_flight, later}) {
        auto end = run(finish(transfer));
        ASSERT_FALSE(end.has_value());
        EXPECT_EQ(end.error().kind, Error::Kind::Cancelled);
    }
    // The request in flight may or may not have reached the server within 50 ms, so at most one
    // request is logged.
    EXPECT_LE(server_.requests("/silent").size(), 1u);
}

// Discards the result; spawned detached so that the runtime has a coroutine pending when it is
// stopped.
asio::awaitable<void> await_the_end(std::shared_ptr<Transfer> t) {
    co_await t->finish();
}

// A worker held past the end's bound (here by a callback that does not return, which a
// callback must never do) holds the runtime's end no longer than the bound. The end leaves it,
// and once it goes on it calls no callback and completes nothing into the runtime that has
// gone (AddressSanitizer would report that as a use after free).
TEST(HttpClientEnd, AWorkerHeldPastTheBoundIsLeftAndPostsNothing) {
    // Outside the fixture, because the runtime has to be destroyed partway through the test.
    FixtureServer server;
    server.route("/endless", Route{.endless_rate = 0});
    auto rt = std::make_unique<runtime::Runtime>(2);
    auto client = Client::create(rt->context());
    ASSERT_TRUE(client.has_value());
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> calls{0};
    auto transfer = (*client)->start(
        Request{.url = server.url("/endless"), .on_data = [&, released](std::string_view) {
                    // Only the first call blocks, and it waits until the late thread releases it.
                    if (++calls == 1) {
                        entered.set_value();
                        released.wait();
                    }
                    return true;
                }});
    asio::co_spawn(rt->executor(), await_the_end(transfer), asio::detached);
    // From here on, a runtime worker is known to be stuck inside the callback.
    entered.get_future().wait();
    // The callback is let go once the end has returned, or after 3 s by an end that waits for
    // it (rather than never).
    std::promise<void> end_returned;
    // Releases the callback once the runtime has been destroyed, or after 3 s if the end never
    // returns.
    std::thread late([&release, returned = end_returned.get_future()] {
        returned.wait_for(3s);
        release.set_value();
    });

    rt->stop();
    const auto start = std::chrono::steady_clock::now();
    // The stuck worker keeps the end from completing, so it returns false after the 200 ms bound,
    // well within 2 s.
    EXPECT_FALSE(rt->end_owned(200ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // Destroys the runtime while the worker is still inside the callback.
    rt.reset();
    end_returned.set_value();
    late.join();
    // The worker goes on with body bytes waiting, and ends its request.
    std::this_thread::sleep_for(300ms);
    // After it is released, no further data callback is made even though body bytes are waiting.
    EXPECT_EQ(calls, 1);
    // client is the expected returned by create, so this releases the client it holds.
    client->reset();
}

TEST(HttpReasonPhrase, KnownAndUnknownCodes) {
    EXPECT_EQ(reason_phrase(200), "OK");
    EXPECT_EQ(reason_phrase(404), "Not Found");
    EXPECT_EQ(reason_phrase(503), "Service Unavailable");
    // A code with no standard reason gets an empty phrase.
    EXPECT_EQ(reason_phrase(299), "");
}

}  // namespace
}  // namespace qorb::http
