/*
 * Drives one speed test as a coroutine on the caller's executor. One HTTP client serves every
 * request, a single progress record gathers the results and is sent again after each change, and
 * the token is checked between steps. Providers are tried in order for ping and then download
 * until one succeeds; the upload then walks the provider list from its start on its own.
 * Cancellation ends the run with success and no closing event.
 */
#include "speedtest/run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <vector>

#include "speedtest/transfer.hpp"

namespace qorb::speedtest {

namespace {

using Clock = std::chrono::steady_clock;

std::uint32_t whole_millis(Clock::duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    // Negative durations become 0 and anything past the u32 range saturates, so the result always
    // fits the event's field.
    if (ms < 0) return 0;
    if (static_cast<std::uint64_t>(ms) > std::numeric_limits<std::uint32_t>::max())
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(ms);
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

}  // namespace

asio::awaitable<std::expected<std::uint32_t, std::string>> measure_ping(
    std::shared_ptr<http::Client> client, Provider provider, SpeedtestConfig config,
    CancellationToken token) {
    std::vector<Clock::duration> samples;
    std::string last_error;
    for (std::uint32_t i = 0; i < config.ping_count; ++i) {
        // Cancellation keeps the samples taken so far; if there are none, the result is the
        // failure below.
        if (token.cancelled()) break;
        const auto start = Clock::now();
        http::Request request;
        request.url = provider.ping_url;
        request.head_timeout = std::chrono::milliseconds(config.connect_timeout_ms);
        auto transfer = client->start(std::move(request));
        auto head = co_await transfer->head();
        const auto took = Clock::now() - start;
        // Only the head is timed; the body is never read.
        transfer->cancel();
        if (!head)
            last_error = head.error().kind == http::Error::Kind::HeadTimeout
                             ? std::string("Timeout")
                             : head.error().message;
        else if (!head->success())
            last_error = fmt::format("HTTP {}", head->status);
        else
            samples.push_back(took);
    }
    // An empty last_error means no request completed, as with ping_count 0 or a cancellation
    // before the first ping.
    if (samples.empty())
        co_return std::unexpected(
            fmt::format("Ping failed: {}", last_error.empty() ? "No response" : last_error));
    std::sort(samples.begin(), samples.end());
    // For an even count this takes the upper middle: samples of 10, 12, 15 and 30 ms give index 2,
    // hence 15.
    co_return whole_millis(samples[samples.size() / 2]);
}

asio::awaitable<std::expected<void, std::string>> run_speedtest(ProgressSink sink,
                                                                SpeedtestConfig config,
                                                                CancellationToken token) {
    http::ClientOptions options;
    options.connect_timeout = std::chrono::milliseconds(config.connect_timeout_ms);
    options.unsent_limit = kUnsentLimitBytes;
    auto ex = co_await asio::this_coro::executor;
    auto created =
        http::Client::create(asio::query(ex, asio::execution::context), std::move(options));
    if (!created) co_return std::unexpected(fmt::format("HTTP client error: {}", created.error()));
    std::shared_ptr<http::Client> client = std::move(*created);

    SpeedtestProgress progress;
    // The first event carries phase "ping" and no provider yet.
    emit_progress(sink, progress);
    std::vector<std::string> failures;
    bool provider_done = false;

    const std::size_t provider_count = config.providers.size();
    for (std::size_t index = 0; index < provider_count && !provider_done; ++index) {
        const Provider provider = config.providers[index];
        if (token.cancelled()) co_return std::expected<void, std::string>{};
        progress.provider = provider.name;
        progress.phase = "ping";
        emit_progress(sink, progress);

        std::string failure;
        // Arguments are bound outside the co_await expression: g++ 12 may destroy temporaries
        // inside one twice.
        auto ping_task = measure_ping(client, provider, config, token);
        auto ping = co_await std::move(ping_task);
        if (!ping) {
            failure = ping.error();
        } else {
            progress.ping_ms = *ping;
            emit_progress(sink, progress);
            // A cancellation during the ping is recorded as this provider's failure, so if no
            // provider remains the run sends an error event containing "Cancelled".
            if (token.cancelled()) {
                failure = "Cancelled";
            } else {
                progress.phase = "download";
                emit_progress(sink, progress);
                auto download =
                    measure_transfer(TransferKind::Download, client, provider.download_url, config,
                                     token, sink, progress);
                auto rate = co_await std::move(download);
                if (rate) {
                    progress.download_mbps = *rate;
                    emit_progress(sink, progress);
                    provider_done = true;
                    // provider_done ends the loop through its condition, so the failure
                    // bookkeeping below is skipped.
                    continue;
                }
                failure = rate.error();
            }
        }
        failures.push_back(fmt::format("{}: {}", provider.name, failure));
        // The failed provider's results are cleared so the next attempt's events do not carry
        // them.
        progress.ping_ms.reset();
        progress.download_mbps.reset();
        // retrying is announced only when another provider follows, and it stays set through that
        // provider's events until the upload phase clears it.
        if (index + 1 < provider_count) {
            progress.retrying = true;
            progress.phase = "ping";
            emit_progress(sink, progress);
        }
    }

    if (!provider_done) {
        progress.phase = "error";
        // failures is empty only when no provider was configured, because every other way out of
        // the loop without success either adds a failure or returns early.
        progress.error = failures.empty()
                             ? std::string("All speedtest servers unreachable")
                             : fmt::format("All providers failed. {}", join(failures, "; "));
        emit_progress(sink, progress);
        co_return std::expected<void, std::string>{};
    }

    if (token.cancelled()) co_return std::expected<void, std::string>{};
    progress.retrying.reset();
    // The upload starts again from the first provider, not from the one that delivered the
    // download, and the first success ends the walk. If none succeeds, "done" is sent without
    // upload_mbps.
    for (const Provider& provider : config.providers) {
        if (token.cancelled()) co_return std::expected<void, std::string>{};
        if (!provider.upload_url) continue;
        progress.phase = "upload";
        emit_progress(sink, progress);
        // A failed upload is dropped: the walk goes on with the next provider.
        auto upload = measure_transfer(TransferKind::Upload, client, *provider.upload_url, config,
                                       token, sink, progress);
        auto rate = co_await std::move(upload);
        if (rate) {
            progress.upload_mbps = *rate;
            emit_progress(sink, progress);
            break;
        }
    }

    progress.phase = "done";
    progress.retrying.reset();
    emit_progress(sink, progress);
    co_return std::expected<void, std::string>{};
}

}  // namespace qorb::speedtest
