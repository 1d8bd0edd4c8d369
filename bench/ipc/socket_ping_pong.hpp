#pragma once
// The floor under every IPC round trip: the same bytes bounced between two processes over a
// Unix stream socket, with no framing, no coroutines and no runtime on either side. A round
// trip through the transport is judged by how many of these it costs.
//
// Left to itself the kernel tends to run such a strict ping-pong on one CPU, where each hand-over
// is a plain switch; the application and the service's threads are not held to one CPU. The
// pair can therefore also be pinned to two CPUs, where every hand-over wakes the other CPU.
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <vector>

namespace qorb::bench {

class SocketPingPong {
  public:
    // Forks a child that answers every `out_bytes` it reads with `back_bytes`. With
    // `two_cpus`, the child runs on one CPU of this process's set and round_trips() on another.
    SocketPingPong(std::size_t out_bytes, std::size_t back_bytes, bool two_cpus = false);
    ~SocketPingPong();
    SocketPingPong(const SocketPingPong&) = delete;
    SocketPingPong& operator=(const SocketPingPong&) = delete;

    // `count` round trips in a row, each timed in microseconds, after `warmup` untimed.
    std::vector<double> round_trips(int warmup, int count);

  private:
    std::optional<int> own_cpu_;  // set when pinned
    std::size_t out_bytes_;
    std::size_t back_bytes_;
    int fd_ = -1;
    pid_t child_ = -1;
};

}  // namespace qorb::bench
