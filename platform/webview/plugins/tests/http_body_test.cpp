// The page's response bodies against a loopback server: a body the page does not read costs no
// more than its queue, many unread bodies together no more than their pool, a page that reads
// steadily gets every byte, and closing frees the queue.
#include "platform/webview/plugins/http_body.hpp"

#include <gtest/gtest.h>

#include "common/testing/resident_memory.hpp"
#include "platform/http/testing/fixture_server.hpp"
#include "platform/webview/plugins/http_request.hpp"
#include "runtime/testing/waits.hpp"

namespace qorb::webview::plugins {
namespace {

using namespace std::chrono_literals;
using qorb::testing::peak_resident_kib;
using qorb::testing::reset_peak_resident;
using qorb::testing::resident_kib;
using runtime::testing::eventually;

constexpr std::uint64_t kMiB = 1024 * 1024;
// The most the HTTP client hands over at once.
constexpr std::uint64_t kLargestPiece = 128 * 1024;

class PageBodyTest : public ::testing::Test {
  protected:
    PageBodyTest() {
        server_.route("/big", {.generated_length = 256 * kMiB});
        server_.route("/medium", {.generated_length = 64 * kMiB});
        server_.route("/small", {.generated_length = 8 * kMiB});
    }

    // A page request's transfer, its body taken into `body`.
    std::shared_ptr<http::Transfer> send(const std::shared_ptr<PageBody>& body, std::string path) {
        auto transfer =
            client_->start({.url = server_.url(path), .on_data = PageBody::receiver(body)});
        body->attach(transfer);
        runtime::testing::start(rt_, ended(transfer, body));
        return transfer;
    }
    static asio::awaitable<void> ended(std::shared_ptr<http::Transfer> transfer,
                                       std::shared_ptr<PageBody> body) {
        auto end = co_await transfer->finish();
        body->finish(end ? std::nullopt : std::optional<std::string>(end.error().message));
    }

    // Reads to the end: the number of bytes, or the error text.
    static asio::awaitable<std::expected<std::uint64_t, std::string>> read_all(
        std::shared_ptr<PageBody> body) {
        std::uint64_t total = 0;
        for (;;) {
            auto piece = co_await body->read();
            if (!piece) co_return std::unexpected(piece.error());
            if (piece->empty()) co_return total;
            total += piece->size();
        }
    }

    runtime::Runtime rt_{4};
    http::testing::FixtureServer server_;
    std::shared_ptr<http::Client> client_ = *http::Client::create(rt_.context());
    std::shared_ptr<BodyPool> pool_ = std::make_shared<BodyPool>();
};

TEST_F(PageBodyTest, AnUnreadBodyHoldsTheServerBackAtTheQueueLimit) {
    reset_peak_resident();
    const long before = resident_kib();
    auto body = std::make_shared<PageBody>(rt_.executor(), pool_);
    auto transfer = send(body, "/big");
    ASSERT_TRUE(eventually([&] { return body->queued_bytes() >= kPageBodyLimit; }, 10s));
    // Time for a queue without a limit to take the whole 256 MiB.
    std::this_thread::sleep_for(2s);
    EXPECT_LT(body->queued_bytes(), kPageBodyLimit + kMiB);
    if (qorb::testing::kResidentSizeTellsUse) {
        EXPECT_LT(peak_resident_kib() - before, 64 * 1024);
    }

    // Closing drops the queue and ends the transfer; reads then answer the end.
    body->close();
    EXPECT_EQ(body->queued_bytes(), 0u);
    auto end = runtime::testing::run(rt_, transfer->finish());
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error().kind, http::Error::Kind::Cancelled);
    EXPECT_EQ(runtime::testing::run(rt_, body->read()), std::string());
}

TEST_F(PageBodyTest, ASteadyReaderGetsEveryByteThroughManyHoldsAndResumes) {
    reset_peak_resident();
    const long before = resident_kib();
    // A small queue: the transfer is held and resumed at nearly every piece.
    auto body = std::make_shared<PageBody>(rt_.executor(), pool_, 256 * 1024);
    send(body, "/medium");
    EXPECT_EQ(runtime::testing::run(rt_, read_all(body)), 64 * kMiB);
    if (qorb::testing::kResidentSizeTellsUse) {
        EXPECT_LT(peak_resident_kib() - before, 64 * 1024);
    }
}

// A small pool, so that a few unread bodies fill it long before their own queues are full.
TEST_F(PageBodyTest, UnreadBodiesTogetherHoldNoMoreThanTheirPool) {
    constexpr std::uint64_t kPool = kMiB;
    constexpr std::uint64_t kBodies = 8;
    auto pool = std::make_shared<BodyPool>(kPool);
    std::vector<std::shared_ptr<PageBody>> unread;
    for (std::uint64_t i = 0; i < kBodies; ++i) {
        unread.push_back(std::make_shared<PageBody>(rt_.executor(), pool));
        send(unread.back(), "/big");
    }
    ASSERT_TRUE(eventually([&] { return pool->queued_bytes() >= kPool; }, 10s));
    // Time for each body to fill its own 4 MiB queue, were the pool not holding it.
    std::this_thread::sleep_for(2s);
    // Past the limit by at most the piece each body was given as the pool filled.
    EXPECT_LE(pool->queued_bytes(), kPool + kBodies * kLargestPiece);
    std::uint64_t sum = 0;
    for (const auto& body : unread) sum += body->queued_bytes();
    EXPECT_EQ(sum, pool->queued_bytes());

    // A body the page reads gets every byte while the pool stays full of the others'.
    auto read = std::make_shared<PageBody>(rt_.executor(), pool);
    send(read, "/small");
    EXPECT_EQ(runtime::testing::run(rt_, read_all(read)), 8 * kMiB);
    EXPECT_GE(pool->queued_bytes(), kPool);

    // Closing the others gives their bytes back.
    for (const auto& body : unread) body->close();
    EXPECT_EQ(pool->queued_bytes(), 0u);
}

}  // namespace
}  // namespace qorb::webview::plugins
