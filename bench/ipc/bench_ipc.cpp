// Round-trip latency and throughput of GetStatus over the IPC socket, from one client and from
// 16 concurrent clients. The server runs on a runtime like the service's; each client is a
// TransportClient on its own thread, as the application's connection task is.
//
// By default the server is in-process with a handler that answers a fully populated status at
// once, so the figures are the transport's: framing, encoding, the socket and the task
// hand-offs. With --socket PATH the clients talk to a running service instead (its real
// handler, which reads the state and the tunnel's cells).
//
// Requests per second are measured requests over the time spent in them (the slowest client's
// for the concurrent run), warm-up excluded.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "transport/client.hpp"
#include "transport/server.hpp"

namespace {

using namespace qorb;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kWarmup = 2000;
constexpr int kSingleRequests = 50000;
constexpr int kConcurrentClients = 16;
constexpr int kPerClientRequests = 10000;

transport::Response full_status() {
    transport::ConnectionStatus s;
    s.state = transport::VpnState::connected();
    s.connected_at = 1'700'000'000;
    s.endpoint = common::SocketAddr::parse("198.19.0.2:51820").value();
    s.last_handshake = 1'700'000'100;
    s.tx_bytes = 123456789;
    s.rx_bytes = 987654321;
    s.tx_bandwidth = 1'000'000;
    s.rx_bandwidth = 2'000'000;
    s.handshake_count = 3;
    s.time_since_last_handshake_secs = 12;
    s.estimated_rtt_ms = 4;
    s.packet_loss_ratio = 0.001;
    s.connection_duration_secs = 100;
    return transport::Response::success(transport::data::Status{s});
}

asio::awaitable<transport::Response> answer(transport::Command) {
    co_return full_status();
}

// One client's run on its own io_context: `count` sequential round trips, each timed.
std::vector<double> client_run(const fs::path& socket, int warmup, int count) {
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(count));
    asio::io_context io;
    auto task = [](fs::path path, int warmup, int count,
                   std::vector<double>* out) -> asio::awaitable<void> {
        auto client = co_await transport::TransportClient::connect(path);
        if (!client) throw std::runtime_error(client.error().message());
        for (int i = 0; i < warmup + count; ++i) {
            auto start = Clock::now();
            transport::Command command = transport::command::GetStatus{};
            auto r = co_await client->send_request(std::move(command));
            auto took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
            if (!r) throw std::runtime_error(r.error().message());
            if (i >= warmup) out->push_back(took);
        }
    };
    asio::co_spawn(io, task(socket, warmup, count, &micros), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io.run();
    return micros;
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
    std::sort(micros.begin(), micros.end());
    auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
    fmt::print("{:<24} requests {:>7}  median {:>7.1f} us  p99 {:>7.1f} us  {:>9.0f} req/s\n", name,
               micros.size(), at(0.5), at(0.99),
               static_cast<double>(micros.size()) * 1e6 / busiest);
}

}  // namespace

int main(int argc, char** argv) {
    auto dir = fs::temp_directory_path() / fmt::format("qorb-bench-ipc-{}", ::getpid());
    fs::path socket = dir / "daemon.sock";
    bool external = argc == 3 && std::string_view(argv[1]) == "--socket";
    if (external) socket = argv[2];

    runtime::Runtime rt;
    std::optional<transport::IpcServer> server;
    if (!external) {
        fs::create_directories(dir);
        auto bound = transport::IpcServer::bind(rt.executor(), socket);
        if (!bound) {
            fmt::print(stderr, "bind: {}\n", bound.error().message());
            return 1;
        }
        server.emplace(std::move(*bound));
        transport::CommandHandler handler = answer;
        asio::co_spawn(rt.context(), server->run(std::move(handler)), asio::detached);
    }
    fmt::print("GetStatus round trips over {}\n",
               external ? socket.string() : "an in-process server");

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
    if (!external) fs::remove_all(dir);
    return 0;
}
