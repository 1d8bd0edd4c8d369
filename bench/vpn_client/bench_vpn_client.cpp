// What the application's queue costs: GetStatus round trips through VpnClient::send_command
// (queue, connection task, reply slot) next to raw round trips of a TransportClient on its own
// connection, against the same service in the same run. The two take turns in rounds, so a
// machine whose load drifts weighs on both alike; the queue's cost is the difference of their
// medians. With 32 callers at once the queue serialises them, so each waits for the ones
// before it.
//
//   bench_vpn_client                  an in-process server that answers a full status at once
//   bench_vpn_client --socket PATH    a running service (bench/vpn_client/run.sh starts the
//                                     real qorb-daemon in the sandbox)
#include <fmt/format.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "app/src/core/events.hpp"
#include "app/src/vpn/vpn_client.hpp"
#include "bench/ipc/status_service.hpp"

namespace {

using namespace qorb;
using bench::Clock;

constexpr int kWarmup = 2000;
constexpr int kRounds = 10;
constexpr int kPerRound = 3000;
constexpr int kCallers = 32;
constexpr int kPerCaller = 2000;
constexpr double kTargetMicros = 50;

struct NoEvents final : app::EventSink {
    void emit(std::string_view, const nlohmann::ordered_json&) override {}
};

asio::awaitable<std::vector<double>> queued_round_trips(std::shared_ptr<app::vpn::VpnClient> client,
                                                        int warmup, int count) {
    std::vector<double> out;
    out.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < warmup + count; ++i) {
        auto start = Clock::now();
        transport::Command command = transport::command::GetStatus{};
        auto r = co_await client->send_command(std::move(command));
        auto took = bench::micros_since(start);
        if (!r) throw std::runtime_error(r.error());
        if (i >= warmup) out.push_back(took);
    }
    co_return out;
}

// Timed round trips of one kind, added to `all`; gives the seconds they took.
template <class Task>
double measure(runtime::Runtime& rt, Task task, std::vector<double>& all) {
    auto start = Clock::now();
    auto micros =
        asio::co_spawn(qorb::runtime::new_strand(rt.executor()), std::move(task), asio::use_future)
            .get();
    all.insert(all.end(), micros.begin(), micros.end());
    return bench::micros_since(start) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    runtime::Runtime rt;
    auto service = bench::StatusService::from_args(rt, argc, argv, "vpn-client");
    if (!service) {
        fmt::print(stderr, "{}\n", service.error());
        return 1;
    }
    const auto socket = (*service)->socket();
    fmt::print("GetStatus round trips over {}, {} rounds of raw and queued in turn\n",
               (*service)->describe(), kRounds);

    auto link = app::vpn::make_vpn_link(rt.executor(), std::make_shared<NoEvents>());
    app::vpn::start_link_tasks(rt.executor(), link, socket);
    for (int i = 0; i < 500 && !link.client->daemon_connected(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!link.client->daemon_connected()) {
        fmt::print(stderr, "the link did not connect to {}\n", socket.string());
        return 1;
    }
    auto connect = [](std::filesystem::path path)
        -> asio::awaitable<std::shared_ptr<transport::TransportClient>> {
        auto client = co_await transport::TransportClient::connect(path);
        if (!client) throw std::runtime_error(client.error().message());
        co_return std::make_shared<transport::TransportClient>(std::move(*client));
    };
    auto raw_client =
        asio::co_spawn(qorb::runtime::new_strand(rt.executor()), connect(socket), asio::use_future)
            .get();

    std::vector<double> raw, queued;
    double raw_seconds = 0, queued_seconds = 0;
    for (int round = 0; round < kRounds; ++round) {
        const int warmup = round == 0 ? kWarmup : 0;
        raw_seconds += measure(rt, bench::raw_round_trips(*raw_client, warmup, kPerRound), raw);
        queued_seconds += measure(rt, queued_round_trips(link.client, warmup, kPerRound), queued);
    }
    const auto raw_f = bench::figures(raw);
    const auto queued_f = bench::figures(queued);
    bench::print_row("raw IPC, 1 client", raw_f, static_cast<double>(raw_f.count) / raw_seconds);
    bench::print_row("through the queue, 1 caller", queued_f,
                     static_cast<double>(queued_f.count) / queued_seconds);

    auto start = Clock::now();
    std::vector<std::future<std::vector<double>>> callers;
    for (int i = 0; i < kCallers; ++i)
        callers.push_back(asio::co_spawn(
            qorb::runtime::new_strand(rt.executor()),
            queued_round_trips(link.client, kWarmup / kCallers, kPerCaller), asio::use_future));
    std::vector<double> all;
    for (auto& c : callers) {
        auto v = c.get();
        all.insert(all.end(), v.begin(), v.end());
    }
    const double seconds = bench::micros_since(start) / 1e6;
    bench::print_row("through the queue, 32 callers", bench::figures(all),
                     static_cast<double>(all.size()) / seconds);

    const double added = queued_f.median - raw_f.median;
    fmt::print("the queue adds {:.1f} us at the median (target: under {:.0f} us: {})\n", added,
               kTargetMicros, added < kTargetMicros ? "met" : "NOT met");
    rt.stop();
    return 0;
}
