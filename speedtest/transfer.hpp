#pragma once
// Download and upload measurement over parallel streams, with a warm-up period excluded from
// the measured window and in-progress rate events.
#include <asio.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "platform/http/client.hpp"
#include "speedtest/cancellation.hpp"
#include "speedtest/config.hpp"
#include "speedtest/progress.hpp"

namespace qorb::speedtest {

enum class TransferKind { Download, Upload };

inline constexpr std::size_t kUploadBodyBytes = 4'000'000;
// Unsent bytes a connection may queue in the kernel: upload bytes are counted as handed to the
// connection, so this bounds how far the count can run ahead of the bytes on their way.
inline constexpr int kUnsentLimitBytes = 128 * 1024;

// `url` with the query item "_t={value}" added ("&" when it already has a query, else "?").
std::string with_marker(const std::string& url, std::uint64_t value);

// Runs max(stream_count, 1) streams of the kind against `url` for `test_duration_secs` (or
// until `run_token` is cancelled), emitting copies of `progress` with the current rate, and
// returns the rate over the window after the warm-up, or a failure text.
asio::awaitable<std::expected<std::uint32_t, std::string>> measure_transfer(
    TransferKind kind, std::shared_ptr<http::Client> client, std::string url,
    SpeedtestConfig config, CancellationToken run_token, ProgressSink sink,
    SpeedtestProgress progress);

}  // namespace qorb::speedtest
