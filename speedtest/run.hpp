#pragma once
// One complete speed test: latency, download and upload against the configured providers,
// reported step by step as progress events.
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

// Tries the providers in order until one answers the latency measurement and delivers download
// data, then measures the upload against the first provider with an upload address. Every
// outcome the front-end must learn about (total failure, cancellation) arrives as events; the
// only error is "HTTP client error: {}".
asio::awaitable<std::expected<void, std::string>> run_speedtest(ProgressSink sink,
                                                                SpeedtestConfig config,
                                                                CancellationToken token);

// Median of up to `ping_count` response-head times of `ping_url`, in whole milliseconds.
asio::awaitable<std::expected<std::uint32_t, std::string>> measure_ping(
    std::shared_ptr<http::Client> client, Provider provider, SpeedtestConfig config,
    CancellationToken token);

}  // namespace qorb::speedtest
