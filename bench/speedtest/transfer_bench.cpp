// Measures one transfer the way a speed-test run does and prints the rate in Mbit/s, so that
// run.sh can set it beside the rate the server was limited to.
//
//   speedtest_transfer_bench download URL STREAMS DURATION_S WARMUP_S
//   speedtest_transfer_bench download paced:BYTES_PER_S STREAMS DURATION_S WARMUP_S
//   speedtest_transfer_bench upload SINK_BYTES_PER_S STREAMS DURATION_S WARMUP_S
//
// For an upload the program serves its own sink on loopback, reading each connection at most
// SINK_BYTES_PER_S (0: as fast as it can); "paced:" downloads come from its own server, which
// sends each connection an endless body at exactly that rate.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/http/client.hpp"
#include "platform/http/testing/fixture_server.hpp"
#include "runtime/runtime.hpp"
#include "speedtest/transfer.hpp"

using namespace qorb;

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr,
                     "usage: %s download URL STREAMS DURATION WARMUP\n"
                     "       %s upload SINK_BYTES_PER_S STREAMS DURATION WARMUP\n",
                     argv[0], argv[0]);
        return 2;
    }
    const std::string kind = argv[1];
    const bool download = kind == "download";
    speedtest::SpeedtestConfig config{
        .ping_count = 1,
        .connect_timeout_ms = 10000,
        .test_duration_secs = static_cast<std::uint32_t>(std::stoul(argv[4])),
        .warmup_secs = static_cast<std::uint32_t>(std::stoul(argv[5])),
        .stream_count = static_cast<std::uint32_t>(std::stoul(argv[3])),
        .progress_interval_ms = 250};

    std::unique_ptr<http::testing::FixtureServer> sink;
    std::string url = argv[2];
    if (!download) {
        sink = std::make_unique<http::testing::FixtureServer>();
        sink->route("/upload", http::testing::Route{.sink_rate = std::stod(argv[2])});
        url = sink->url("/upload");
    } else if (url.starts_with("paced:")) {
        sink = std::make_unique<http::testing::FixtureServer>();
        sink->route("/download", http::testing::Route{.endless_rate = std::stod(url.substr(6))});
        url = sink->url("/download");
    }

    runtime::Runtime rt;
    http::ClientOptions options;
    options.connect_timeout = std::chrono::milliseconds(config.connect_timeout_ms);
    options.unsent_limit = speedtest::kUnsentLimitBytes;
    auto client = http::Client::create(rt.context(), options);
    if (!client) {
        std::fprintf(stderr, "HTTP client error: %s\n", client.error().c_str());
        return 1;
    }
    auto task = speedtest::measure_transfer(
        download ? speedtest::TransferKind::Download : speedtest::TransferKind::Upload, *client,
        url, config, speedtest::CancellationToken{}, speedtest::ProgressSink{},
        speedtest::SpeedtestProgress{});
    auto rate =
        asio::co_spawn(qorb::runtime::new_strand(rt.executor()), std::move(task), asio::use_future)
            .get();
    if (!rate) {
        std::fprintf(stderr, "%s\n", rate.error().c_str());
        return 1;
    }
    std::printf("%u\n", *rate);
    return 0;
}
