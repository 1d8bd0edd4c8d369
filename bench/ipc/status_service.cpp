/*
 * Gives the IPC benchmarks a service to talk to: either the path passed with --socket, or an
 * IpcServer bound in a per-process temporary directory. The in-process server runs on a new strand
 * of the caller's runtime and answers every command with the same full status. The StatusService
 * owns that server and removes the directory when it is destroyed. The shared measuring helpers
 * are kept here too: timing from a start point, median and p99 of a sample, a loop of timed
 * GetStatus requests, and the printed row.
 */
#include "bench/ipc/status_service.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "transport/server.hpp"

namespace qorb::bench {
namespace {

// The command is ignored: any request, GetStatus or not, gets the same status answer.
asio::awaitable<transport::Response> answer(transport::Command) {
    co_return full_status();
}

}  // namespace

struct StatusService::Server {
    transport::IpcServer server;
};

// Built anew on each call; every answer carries the same filled-in fields.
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

// Only exactly `program --socket PATH` selects an external service, and then nothing is bound or
// started. Any argument count other than one or three is a usage error.
std::expected<std::unique_ptr<StatusService>, std::string> StatusService::from_args(
    runtime::Runtime& rt, int argc, char** argv, std::string_view name) {
    std::unique_ptr<StatusService> service(new StatusService);
    if (argc == 3 && std::string_view(argv[1]) == "--socket") {
        service->socket_ = argv[2];
        return service;
    }
    // The process id in the directory name keeps two benchmarks running at once from sharing a
    // socket.
    if (argc != 1) return std::unexpected(fmt::format("usage: {} [--socket PATH]", argv[0]));
    service->dir_ =
        std::filesystem::temp_directory_path() / fmt::format("qorb-bench-{}-{}", name, ::getpid());
    service->socket_ = service->dir_ / "daemon.sock";
    std::filesystem::create_directories(service->dir_);
    auto bound = transport::IpcServer::bind(rt.executor(), service->socket_);
    if (!bound) return std::unexpected(fmt::format("bind: {}", bound.error().message()));
    service->server_ = std::make_unique<Server>(Server{std::move(*bound)});
    transport::CommandHandler handler = answer;
    asio::co_spawn(qorb::runtime::new_strand(rt.executor()),
                   service->server_->server.run(std::move(handler)), asio::detached);
    return service;
}

// dir_ is set only for the in-process server, so an external service's socket is never removed.
StatusService::~StatusService() {
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

std::string StatusService::describe() const {
    return server_ ? std::string("an in-process server") : socket_.string();
}

double micros_since(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// The vector is taken by value, so sorting leaves the caller's sample untouched; an empty sample
// gives default figures. The index is q*(n-1) truncated: for 5000 samples the median is element
// 2499 and p99 is element 4949 of the sorted copy.
Figures figures(std::vector<double> micros) {
    if (micros.empty()) return {};
    std::sort(micros.begin(), micros.end());
    auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
    return {at(0.5), at(0.99), micros.size()};
}

asio::awaitable<std::vector<double>> raw_round_trips(transport::TransportClient& client, int warmup,
                                                     int count) {
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(count));
    // The timing spans the whole awaited send_request. A failed request throws instead of being
    // recorded, and warm-up rounds are timed but dropped.
    for (int i = 0; i < warmup + count; ++i) {
        auto start = Clock::now();
        transport::Command command = transport::command::GetStatus{};
        auto answer = co_await client.send_request(std::move(command));
        auto took = micros_since(start);
        if (!answer) throw std::runtime_error(answer.error().message());
        if (i >= warmup) micros.push_back(took);
    }
    co_return micros;
}

void print_row(std::string_view name, const Figures& f, double per_second) {
    fmt::print("{:<34} requests {:>7}  median {:>8.1f} us  p99 {:>8.1f} us  {:>8.0f} req/s\n", name,
               f.count, f.median, f.p99, per_second);
}

}  // namespace qorb::bench
