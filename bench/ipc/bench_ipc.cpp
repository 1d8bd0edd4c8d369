// Round-trip latency and throughput of GetStatus over the IPC socket, from one client and from
// 16 concurrent clients, next to a raw ping-pong of the same bytes between two processes. The
// server runs on a runtime like the service's; each client is a TransportClient on its own
// thread, as the application's connection task is.
//
// The one client and the raw ping-pongs take turns in rounds, so a machine whose load drifts
// weighs on all alike; the ratio is what the transport costs over the socket itself.
//
// The service is in-process, or a running one with --socket PATH (status_service.hpp).
//
// Requests per second are measured requests over the time spent in them (the slowest client's
// for the concurrent run), warm-up excluded.
#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <thread>
#include <vector>

#include "bench/ipc/socket_ping_pong.hpp"
#include "bench/ipc/status_service.hpp"
#include "transport/client.hpp"
#include "transport/frame.hpp"

namespace {

using namespace qorb;
namespace fs = std::filesystem;

constexpr int kWarmup = 2000;
constexpr int kRounds = 10;
constexpr int kPerRound = 5000;
constexpr int kConcurrentClients = 16;
constexpr int kPerClientRequests = 10000;
constexpr double kTargetRatio = 2.0;

using Timings = std::vector<double>;

double total(const Timings& v) {
    return std::accumulate(v.begin(), v.end(), 0.0);
}

void report(const char* name, const std::vector<Timings>& per_client) {
    Timings micros;
    double busiest = 0;
    for (const auto& v : per_client) {
        micros.insert(micros.end(), v.begin(), v.end());
        busiest = std::max(busiest, total(v));
    }
    bench::print_row(name, bench::figures(micros),
                     static_cast<double>(micros.size()) * 1e6 / busiest);
}

// One client connection on its own io_context, run on the calling thread.
class Client {
  public:
    explicit Client(const fs::path& socket) { client_ = run(connect(socket)); }
    Timings round_trips(int warmup, int count) {
        return run(bench::raw_round_trips(*client_, warmup, count));
    }

  private:
    static asio::awaitable<std::optional<transport::TransportClient>> connect(fs::path path) {
        auto client = co_await transport::TransportClient::connect(path);
        if (!client) throw std::runtime_error(client.error().message());
        co_return std::move(*client);
    }
    template <class T>
    T run(asio::awaitable<T> task) {
        auto done = asio::co_spawn(io_, std::move(task), asio::use_future);
        io_.restart();
        io_.run();
        return done.get();
    }
    asio::io_context io_;
    std::optional<transport::TransportClient> client_;
};

// The sizes of a GetStatus request's frame and of its answer's.
std::pair<std::size_t, std::size_t> status_frame_sizes() {
    std::vector<std::uint8_t> request, answer;
    const auto id = transport::new_request_id();
    const auto now = transport::now_millis();
    transport::encode_frame({id, transport::command::GetStatus{}, now}, request);
    transport::encode_frame({id, bench::full_status(), now}, answer);
    return {request.size(), answer.size()};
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
    const auto [out_bytes, back_bytes] = status_frame_sizes();
    fmt::print("GetStatus round trips over {}; a raw ping-pong of {} bytes out and {} back\n",
               (*service)->describe(), out_bytes, back_bytes);

    bench::SocketPingPong ping_pong(out_bytes, back_bytes);
    bench::SocketPingPong pinned_ping_pong(out_bytes, back_bytes, true);
    Client client(socket);
    Timings raw, pinned, single;
    auto add = [](Timings& to, const Timings& more) {
        to.insert(to.end(), more.begin(), more.end());
    };
    for (int round = 0; round < kRounds; ++round) {
        const int warmup = round == 0 ? kWarmup : 0;
        add(raw, ping_pong.round_trips(warmup, kPerRound));
        add(pinned, pinned_ping_pong.round_trips(warmup, kPerRound));
        add(single, client.round_trips(warmup, kPerRound));
    }
    report("raw socket ping-pong, 2 processes", {raw});
    report("the same, pinned to two CPUs", {pinned});
    report("1 client", {single});
    const double median = bench::figures(single).median;
    const double ratio = median / bench::figures(raw).median;
    fmt::print(
        "1 client / raw ping-pong at the median: {:.2f} (target: at most {:.0f}: {}); "
        "/ pinned ping-pong: {:.2f}\n",
        ratio, kTargetRatio, ratio <= kTargetRatio ? "met" : "NOT met",
        median / bench::figures(pinned).median);

    std::vector<Timings> per(kConcurrentClients);
    std::vector<std::thread> threads;
    for (int i = 0; i < kConcurrentClients; ++i)
        threads.emplace_back([&, i] {
            per[static_cast<std::size_t>(i)] =
                Client(socket).round_trips(kWarmup, kPerClientRequests);
        });
    for (auto& t : threads) t.join();
    report("16 concurrent clients", per);

    rt.stop();
    return 0;
}
