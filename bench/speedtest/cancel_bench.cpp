// How long an upload measurement takes to end once the user cancels the run, whatever the
// provider is doing at that moment: still taking in the request body, holding back its answer
// (which may take up to the 30-second head limit), or sending an endless answer. The target is
// well under a second in every case.
//
//   build/bench/speedtest/speedtest_cancel_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/http/client.hpp"
#include "platform/http/testing/fixture_server.hpp"
#include "runtime/runtime.hpp"
#include "speedtest/transfer.hpp"

using namespace qorb;
using namespace std::chrono_literals;

namespace {

void cancel_upload(benchmark::State& state, http::testing::Route route) {
    runtime::Runtime rt(4);
    http::testing::FixtureServer server;
    server.route("/upload", route);
    const speedtest::SpeedtestConfig config{.connect_timeout_ms = 10000,
                                            .test_duration_secs = 60,
                                            .stream_count = 4,
                                            .progress_interval_ms = 250};
    for (auto _ : state) {
        auto client = http::Client::create(
            rt.context(), {.connect_timeout = 10s, .unsent_limit = speedtest::kUnsentLimitBytes});
        if (!client) return state.SkipWithError(client.error().c_str());
        speedtest::CancellationToken token;
        auto done = asio::co_spawn(
            qorb::runtime::new_strand(rt.executor()),
            speedtest::measure_transfer(speedtest::TransferKind::Upload, *client,
                                        server.url("/upload"), config, token, {}, {}),
            asio::use_future);
        std::this_thread::sleep_for(1s);  // the streams are under way
        const auto cancelled = std::chrono::steady_clock::now();
        token.cancel();
        if (done.wait_for(60s) != std::future_status::ready)
            return state.SkipWithError("the measurement did not end within 60 s");
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - cancelled).count());
    }
}

void BM_CancelUploadWhileSending(benchmark::State& state) {
    cancel_upload(state, {.sink_rate = 1'000'000});
}
void BM_CancelUploadAwaitingItsAnswer(benchmark::State& state) {
    cancel_upload(state, {.never_answer = true});
}
void BM_CancelUploadReadingAnEndlessAnswer(benchmark::State& state) {
    cancel_upload(state, {.endless_rate = 10'000'000});
}

}  // namespace

BENCHMARK(BM_CancelUploadWhileSending)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CancelUploadAwaitingItsAnswer)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CancelUploadReadingAnEndlessAnswer)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
