// What the application's queue costs: GetStatus round trips through VpnClient::send_command
// (queue, connection task, one-shot reply) next to raw round trips of a TransportClient on its
// own connection, both against the same service in the same run. The queue's cost is the
// difference of the medians; with 32 callers at once the queue serialises them, so each waits
// for the ones before it.
//
//   bench_vpn_client                  an in-process server that answers a full status at once
//   bench_vpn_client --socket PATH    a running service (bench/vpn_client/run.sh starts the
//                                     real qorb-daemon in the sandbox)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <vector>

#include "app/src/core/events.hpp"
#include "app/src/vpn/vpn_client.hpp"
#include "runtime/runtime.hpp"
#include "transport/client.hpp"
#include "transport/server.hpp"

namespace {

using namespace qorb;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kWarmup = 2000;
constexpr int kSequential = 30000;
constexpr int kCallers = 32;
constexpr int kPerCaller = 2000;

struct NoEvents final : app::EventSink {
    void emit(std::string_view, const nlohmann::ordered_json&) override {}
};

transport::Response full_status() {
    transport::ConnectionStatus s;
    s.state = transport::VpnState::connected();
    s.connected_at = 1'700'000'000;
    s.endpoint = common::SocketAddr::parse("198.19.0.2:51820").value();
    s.tx_bytes = 123456789;
    s.rx_bytes = 987654321;
    s.handshake_count = 3;
    s.packet_loss_ratio = 0.001;
    return transport::Response::success(transport::data::Status{s});
}

asio::awaitable<transport::Response> answer(transport::Command) {
    co_return full_status();
}

double micros_since(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

asio::awaitable<std::vector<double>> raw_round_trips(fs::path socket, int count) {
    std::vector<double> out;
    auto client = co_await transport::TransportClient::connect(socket);
    if (!client) throw std::runtime_error(client.error().message());
    for (int i = 0; i < kWarmup + count; ++i) {
        auto start = Clock::now();
        transport::Command command = transport::command::GetStatus{};
        auto r = co_await client->send_request(std::move(command));
        if (!r) throw std::runtime_error(r.error().message());
        if (i >= kWarmup) out.push_back(micros_since(start));
    }
    co_return out;
}

asio::awaitable<std::vector<double>> queued_round_trips(std::shared_ptr<app::vpn::VpnClient> client,
                                                        int warmup, int count) {
    std::vector<double> out;
    for (int i = 0; i < warmup + count; ++i) {
        auto start = Clock::now();
        transport::Command command = transport::command::GetStatus{};
        auto r = co_await client->send_command(std::move(command));
        if (!r) throw std::runtime_error(r.error());
        if (i >= warmup) out.push_back(micros_since(start));
    }
    co_return out;
}

struct Figures {
    double median, p99;
    std::size_t count;
};

Figures figures(std::vector<double> micros) {
    std::sort(micros.begin(), micros.end());
    auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
    return {at(0.5), at(0.99), micros.size()};
}

void print(const char* name, const Figures& f, double seconds) {
    fmt::print("{:<34} requests {:>6}  median {:>7.1f} us  p99 {:>7.1f} us  {:>8.0f} req/s\n", name,
               f.count, f.median, f.p99, static_cast<double>(f.count) / seconds);
}

}  // namespace

int main(int argc, char** argv) {
    auto dir = fs::temp_directory_path() / fmt::format("qorb-bench-vpn-client-{}", ::getpid());
    fs::path socket = dir / "daemon.sock";
    const bool external = argc == 3 && std::string_view(argv[1]) == "--socket";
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

    auto link = app::vpn::make_vpn_link(rt.executor(), std::make_shared<NoEvents>());
    app::vpn::start_link_tasks(rt.executor(), link, socket);
    for (int i = 0; i < 500 && !link.client->daemon_connected(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!link.client->daemon_connected()) {
        fmt::print(stderr, "the link did not connect to {}\n", socket.string());
        return 1;
    }

    auto start = Clock::now();
    auto raw =
        asio::co_spawn(rt.executor(), raw_round_trips(socket, kSequential), asio::use_future).get();
    auto raw_f = figures(raw);
    print("raw IPC, 1 client", raw_f, micros_since(start) / 1e6);

    start = Clock::now();
    auto queued =
        asio::co_spawn(rt.executor(), queued_round_trips(link.client, kWarmup, kSequential),
                       asio::use_future)
            .get();
    auto queued_f = figures(queued);
    print("through the queue, 1 caller", queued_f, micros_since(start) / 1e6);

    start = Clock::now();
    std::vector<std::future<std::vector<double>>> callers;
    for (int i = 0; i < kCallers; ++i)
        callers.push_back(asio::co_spawn(
            rt.executor(), queued_round_trips(link.client, kWarmup / kCallers, kPerCaller),
            asio::use_future));
    std::vector<double> all;
    for (auto& c : callers) {
        auto v = c.get();
        all.insert(all.end(), v.begin(), v.end());
    }
    print("through the queue, 32 callers", figures(all), micros_since(start) / 1e6);

    fmt::print("the queue adds {:.1f} us at the median (target: under 50 us)\n",
               queued_f.median - raw_f.median);
    rt.stop();
    if (!external) fs::remove_all(dir);
    return 0;
}
