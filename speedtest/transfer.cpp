#include "speedtest/transfer.hpp"

#include <fmt/format.h>

#include <asio/experimental/concurrent_channel.hpp>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "common/log.hpp"
#include "runtime/runtime.hpp"
#include "speedtest/rate_window.hpp"

namespace qorb::speedtest {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kTarget = "qorb::speedtest::transfer";
constexpr auto kTick = 10ms;
constexpr auto kBodyStall = 5s;
constexpr auto kUploadHeadLimit = 30s;

// What one measurement's streams share with its supervisor.
struct Streams {
    Streams(CancellationToken run_token, CancellationToken stop_token)
        : run(std::move(run_token)), stop(std::move(stop_token)) {}

    // Bytes moved: download bytes as received; upload bytes as handed to the connection
    // before the stop, taken back when their request is refused or fails.
    std::atomic<std::uint64_t> bytes{0};
    // The run's own token (the user's cancellation) and the measurement's stop, its child.
    CancellationToken run;
    CancellationToken stop;

    void add_error(std::string text) {
        std::lock_guard lock(mu);
        errors.push_back(std::move(text));
    }
    std::optional<std::string> first_error() {
        std::lock_guard lock(mu);
        if (errors.empty()) return std::nullopt;
        return errors.front();
    }

  private:
    std::mutex mu;
    std::vector<std::string> errors;
};

std::uint64_t unix_nanos() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

// One GET whose body is counted piece by piece until the stop, its end, a break or a stall.
asio::awaitable<void> download_stream(std::shared_ptr<http::Client> client, std::string url,
                                      std::uint32_t connect_timeout_ms,
                                      std::shared_ptr<Streams> streams) {
    auto accepted = std::make_shared<std::atomic<bool>>(false);
    http::Request request;
    request.url = with_marker(url, unix_nanos());
    request.head_timeout = std::chrono::milliseconds(connect_timeout_ms);
    request.idle_timeout = kBodyStall;
    request.on_head = [accepted](const http::Head& head) {
        accepted->store(head.success());
        return true;
    };
    request.on_data = [accepted, streams](std::string_view piece) {
        if (streams->stop.cancelled()) return false;
        if (accepted->load(std::memory_order_relaxed))
            streams->bytes.fetch_add(piece.size(), std::memory_order_relaxed);
        return true;
    };
    auto transfer = client->start(std::move(request));
    // The stop ends the request at once, also while its head is still awaited: a head that
    // comes later brings no byte into the window, and waiting for it would only delay the
    // result. The end, a break or a stall of the body just ends the stream.
    auto stop_link = streams->stop.on_cancel([transfer] { transfer->cancel(); });

    auto head = co_await transfer->head();
    if (!head) {
        // Ended by the stop before it had a head: nothing failed.
        if (head.error().kind == http::Error::Kind::Cancelled && streams->stop.cancelled())
            co_return;
        streams->add_error(head.error().kind == http::Error::Kind::HeadTimeout
                               ? std::string("Connection timeout")
                               : head.error().message);
        transfer->cancel();
        co_return;
    }
    if (!head->success()) {
        streams->add_error(fmt::format("HTTP {}", head->status));
        transfer->cancel();
        co_return;
    }
    co_await transfer->finish();
}

// Repeated POSTs of the shared body until the stop token is cancelled or a request fails.
//
// A request waits for its answer's head as long as the head limit allows, also past the end
// of the test, unless the run is cancelled. The answer's body is read and dropped: none of it
// is kept, and the stop ends the reading, however long or slow that body is.
asio::awaitable<void> upload_stream(std::shared_ptr<http::Client> client, std::string url,
                                    std::shared_ptr<const std::string> body,
                                    std::shared_ptr<Streams> streams) {
    for (std::uint64_t number = 1;; ++number) {
        if (streams->stop.cancelled()) co_return;
        // Bytes count as they are sent, so that the warm-up mark and the window's end see
        // what was really sent by then; bytes sent after the stop are outside the window.
        auto counted = std::make_shared<std::atomic<std::uint64_t>>(0);
        http::Request request;
        request.method = http::Method::Post;
        request.url = with_marker(url, number);
        request.headers = {{"Content-Type", "application/octet-stream"}};
        request.body = body;
        request.head_timeout = kUploadHeadLimit;
        request.on_sent = [counted, streams](std::size_t n) {
            if (!streams->stop.cancelled()) {
                streams->bytes.fetch_add(n, std::memory_order_relaxed);
                counted->fetch_add(n, std::memory_order_relaxed);
            }
            return true;
        };
        request.on_data = [](std::string_view) { return true; };
        auto transfer = client->start(std::move(request));

        std::optional<CancellationToken::Subscription> cancel_link =
            streams->run.on_cancel([transfer] { transfer->cancel(); });
        auto head = co_await transfer->head();
        // Cancelled by the user: what was sent so far stays counted, and that is no failure.
        if (!head && head.error().kind == http::Error::Kind::Cancelled && streams->run.cancelled())
            co_return;
        std::optional<std::string> failure;
        if (!head)
            failure = head.error().kind == http::Error::Kind::HeadTimeout
                          ? std::string("Upload timeout")
                          : head.error().message;
        else if (!head->success())
            failure = fmt::format("HTTP {}", head->status);
        if (failure) {
            transfer->cancel();
            co_await transfer->finish();  // no callback runs after this
            streams->bytes.fetch_sub(counted->load(), std::memory_order_relaxed);
            streams->add_error(std::move(*failure));
            co_return;
        }
        cancel_link = streams->stop.on_cancel([transfer] { transfer->cancel(); });
        co_await transfer->finish();
    }
}

void on_stream_end(
    std::shared_ptr<asio::experimental::concurrent_channel<void(asio::error_code, std::size_t)>>
        ended,
    std::size_t index, std::exception_ptr error) {
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            log::debug(kTarget, "Stream {} ended abnormally: {}", index, e.what());
        } catch (...) {
        }
    }
    ended->try_send(asio::error_code{}, index);
}

}  // namespace

std::string with_marker(const std::string& url, std::uint64_t value) {
    return fmt::format("{}{}_t={}", url, url.find('?') == std::string::npos ? '?' : '&', value);
}

asio::awaitable<std::expected<std::uint32_t, std::string>> measure_transfer(
    TransferKind kind, std::shared_ptr<http::Client> client, std::string url,
    SpeedtestConfig config, CancellationToken run_token, ProgressSink sink,
    SpeedtestProgress progress) {
    const bool download = kind == TransferKind::Download;
    auto ex = co_await asio::this_coro::executor;
    auto streams = std::make_shared<Streams>(run_token, run_token.child());
    std::shared_ptr<const std::string> body;
    if (!download) body = std::make_shared<const std::string>(kUploadBodyBytes, '\0');
    const auto start = Clock::now();

    const std::size_t count = std::max<std::uint32_t>(config.stream_count, 1);
    using Ended = asio::experimental::concurrent_channel<void(asio::error_code, std::size_t)>;
    auto ended = std::make_shared<Ended>(ex, count);
    for (std::size_t i = 0; i < count; ++i) {
        asio::awaitable<void> task =
            download ? download_stream(client, url, config.connect_timeout_ms, streams)
                     : upload_stream(client, url, body, streams);
        auto done = [ended, i](std::exception_ptr e) { on_stream_end(ended, i, e); };
        // Streams run side by side, each a task of its own.
        asio::co_spawn(runtime::new_strand(ex), std::move(task), std::move(done));
    }

    const auto duration = std::chrono::seconds(config.test_duration_secs);
    RateWindow window(std::chrono::seconds(config.warmup_secs),
                      std::chrono::milliseconds(config.progress_interval_ms));
    asio::steady_timer tick(ex);
    for (;;) {
        tick.expires_after(kTick);
        co_await tick.async_wait(asio::use_awaitable);
        if (run_token.cancelled()) break;
        const auto elapsed = Clock::now() - start;
        if (elapsed >= duration) break;
        const auto rate = window.tick(elapsed, streams->bytes.load(std::memory_order_relaxed));
        if (!rate) continue;
        SpeedtestProgress copy = progress;
        (download ? copy.download_mbps : copy.upload_mbps) = *rate;
        emit_progress(sink, std::move(copy));
    }
    const auto stopped_at = Clock::now();
    streams->stop.cancel();
    for (std::size_t i = 0; i < count; ++i) co_await ended->async_receive(asio::use_awaitable);

    const std::uint64_t total = streams->bytes.load();
    if (total == 0) {
        const auto first = streams->first_error();
        if (download)
            co_return std::unexpected(
                fmt::format("Download failed: {}", first.value_or("No data received")));
        co_return std::unexpected(fmt::format("Upload failed: {}", first.value_or("No data sent")));
    }
    // The window ends at the stop, after which no byte is counted.
    co_return window.final_rate(stopped_at - start, total);
}

}  // namespace qorb::speedtest
