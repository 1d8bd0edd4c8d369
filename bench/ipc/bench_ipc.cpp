// Round-trip latency and throughput of GetStatus over the IPC socket, from one client and from
// 16 concurrent clients. The server runs on a runtime like the service's; each client is a
// TransportClient on its own thread, as the application's connection task is.
//
// The handler answers a fully populated status at once, so the figures are the transport's:
// framing, encoding, the socket and the task hand-offs.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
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

void report(const char* name, std::vector<double> micros, double seconds) {
    std::sort(micros.begin(), micros.end());
    auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
    fmt::print("{:<28} requests {:>7}  median {:>7.1f} us  p99 {:>7.1f} us  {:>9.0f} req/s\n", name,
               micros.size(), at(0.5), at(0.99), static_cast<double>(micros.size()) / seconds);
}

}  // namespace

int main() {
    auto dir = fs::temp_directory_path() / fmt::format("qorb-bench-ipc-{}", ::getpid());
    fs::create_directories(dir);
    auto socket = dir / "daemon.sock";

    runtime::Runtime rt;
    auto server = transport::IpcServer::bind(rt.executor(), socket);
    if (!server) {
        fmt::print(stderr, "bind: {}\n", server.error().message());
        return 1;
    }
    transport::CommandHandler handler = answer;
    asio::co_spawn(rt.context(), server->run(std::move(handler)), asio::detached);

    {
        auto start = Clock::now();
        auto micros = client_run(socket, kWarmup, kSingleRequests);
        report("1 client", std::move(micros),
               std::chrono::duration<double>(Clock::now() - start).count());
    }
    {
        std::vector<std::vector<double>> per(kConcurrentClients);
        std::vector<std::thread> threads;
        auto start = Clock::now();
        for (int i = 0; i < kConcurrentClients; ++i)
            threads.emplace_back([&, i] {
                per[static_cast<std::size_t>(i)] = client_run(socket, kWarmup, kPerClientRequests);
            });
        for (auto& t : threads) t.join();
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        std::vector<double> all;
        for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
        report("16 concurrent clients", std::move(all), seconds);
    }
    rt.stop();
    fs::remove_all(dir);
    return 0;
}
