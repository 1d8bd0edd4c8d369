// Round-trip latency and throughput of GetStatus over the IPC socket, from one client and from
// 16 concurrent clients. The server runs on a runtime like the service's; each client is a
// TransportClient on its own thread, as the application's connection task is.
//
// The service is in-process, or a running one with --socket PATH (status_service.hpp).
//
// Requests per second are measured requests over the time spent in them (the slowest client's
// for the concurrent run), warm-up excluded.
#include <fmt/format.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "bench/ipc/status_service.hpp"
#include "transport/client.hpp"

namespace {

using namespace qorb;
namespace fs = std::filesystem;

constexpr int kWarmup = 2000;
constexpr int kSingleRequests = 50000;
constexpr int kConcurrentClients = 16;
constexpr int kPerClientRequests = 10000;

// One client's run on its own io_context: `count` sequential round trips, each timed.
std::vector<double> client_run(const fs::path& socket, int warmup, int count) {
    asio::io_context io;
    auto task = [](fs::path path, int warmup, int count) -> asio::awaitable<std::vector<double>> {
        auto client = co_await transport::TransportClient::connect(path);
        if (!client) throw std::runtime_error(client.error().message());
        co_return co_await bench::raw_round_trips(*client, warmup, count);
    };
    auto done = asio::co_spawn(io, task(socket, warmup, count), asio::use_future);
    io.run();
    return done.get();
}

void report(const char* name, const std::vector<std::vector<double>>& per_client) {
    std::vector<double> micros;
    double busiest = 0;
    for (const auto& v : per_client) {
        micros.insert(micros.end(), v.begin(), v.end());
        double sum = 0;
        for (double m : v) sum += m;
        busiest = std::max(busiest, sum);
    }
    bench::print_row(name, bench::figures(micros),
                     static_cast<double>(micros.size()) * 1e6 / busiest);
}

}  // namespace

int main(int argc, char** argv) {
    runtime::Runtime rt;
    auto service = bench::StatusService::from_args(rt, argc, argv, "ipc");
    if (!service) {
        fmt::print(stderr, "{}\n", service.error());
        return 1;
    }
    const fs::path socket = (*service)->socket();
    fmt::print("GetStatus round trips over {}\n", (*service)->describe());

    report("1 client", {client_run(socket, kWarmup, kSingleRequests)});

    std::vector<std::vector<double>> per(kConcurrentClients);
    std::vector<std::thread> threads;
    for (int i = 0; i < kConcurrentClients; ++i)
        threads.emplace_back([&, i] {
            per[static_cast<std::size_t>(i)] = client_run(socket, kWarmup, kPerClientRequests);
        });
    for (auto& t : threads) t.join();
    report("16 concurrent clients", per);

    rt.stop();
    return 0;
}
