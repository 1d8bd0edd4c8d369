#pragma once
// What the IPC benchmarks share: the service their GetStatus round trips go to, the raw round
// trip, and how their latencies are summed up.
//
// Without arguments the service is an in-process IpcServer on the benchmark's runtime whose
// handler answers a fully populated status at once, so the figures are the transport's
// (framing, encoding, the socket, the task hand-overs). With `--socket PATH` it is a running
// service (its real handler, which reads the state and the tunnel's cells).
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "transport/client.hpp"
#include "transport/messages.hpp"

namespace qorb::bench {

// A status with every field set, as a connected tunnel reports it.
transport::Response full_status();

class StatusService {
  public:
    // From the benchmark's arguments (none, or --socket PATH); `name` names its temporary
    // directory. The error is the text to print.
    static std::expected<std::unique_ptr<StatusService>, std::string> from_args(
        runtime::Runtime& rt, int argc, char** argv, std::string_view name);
    ~StatusService();

    const std::filesystem::path& socket() const { return socket_; }
    // "an in-process server" or the running service's socket.
    std::string describe() const;

  private:
    StatusService() = default;
    struct Server;
    std::unique_ptr<Server> server_;  // the in-process one
    std::filesystem::path dir_;
    std::filesystem::path socket_;
};

using Clock = std::chrono::steady_clock;
double micros_since(Clock::time_point start);

// Median and 99th percentile of a set of round trips, in microseconds.
struct Figures {
    double median = 0;
    double p99 = 0;
    std::size_t count = 0;
};
Figures figures(std::vector<double> micros);

// `count` GetStatus round trips in a row on one connection, each timed, after `warmup` untimed.
asio::awaitable<std::vector<double>> raw_round_trips(transport::TransportClient& client, int warmup,
                                                     int count);

// One row of a benchmark's table: name, count, median, p99 and the rate.
void print_row(std::string_view name, const Figures& f, double per_second);

}  // namespace qorb::bench
