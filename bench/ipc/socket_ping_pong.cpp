/*
 * Forks a child that answers fixed-size requests over a socketpair, and times blocking
 * write-then-read round trips from the parent. When pinning is asked for, the constructor takes
 * two CPUs from the process's affinity set. The child pins itself to the second one for its whole
 * life. round_trips pins only the calling thread to the first one, and restores the thread's
 * former set on return. The destructor closes the parent's end, which makes the child's read fail
 * so it exits, and then reaps the child.
 */
#include "bench/ipc/socket_ping_pong.hpp"

#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "bench/ipc/status_service.hpp"

namespace qorb::bench {
namespace {

// Loops over short reads until the vector is full. End of file or an error gives false, so a
// partial message never counts as a round trip.
bool read_exact(int fd, std::vector<char>& into) {
    std::size_t got = 0;
    while (got < into.size()) {
        ssize_t n = ::read(fd, into.data() + got, into.size() - got);
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

bool write_all(int fd, const std::vector<char>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The first two CPUs this process may run on, if it may run on two.
std::optional<std::pair<int, int>> two_cpus_of_this_process() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu)
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    if (cpus.size() < 2) return std::nullopt;
    return std::pair{cpus[0], cpus[1]};
}

// Pins only the calling thread. The result of sched_setaffinity is ignored, so a refused pin
// leaves the thread where it was.
void run_on(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    ::sched_setaffinity(0, sizeof set, &set);
}

// The request's bytes are read but never examined; only their count matters. _exit skips the
// destructors and exit handlers the child inherited from the parent's copy.
[[noreturn]] void answer_until_closed(int fd, std::size_t out_bytes, std::size_t back_bytes) {
    std::vector<char> request(out_bytes);
    std::vector<char> answer(back_bytes, 'a');
    while (read_exact(fd, request) && write_all(fd, answer)) {
    }
    ::_exit(0);
}

}  // namespace

SocketPingPong::SocketPingPong(std::size_t out_bytes, std::size_t back_bytes, bool two_cpus)
    : out_bytes_(out_bytes), back_bytes_(back_bytes) {
    std::optional<std::pair<int, int>> cpus;
    if (two_cpus) {
        cpus = two_cpus_of_this_process();
        // Thrown before the socketpair and fork, so nothing is left to clean up.
        if (!cpus) throw std::runtime_error("this process may run on one CPU only");
        own_cpu_ = cpus->first;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        throw std::system_error(errno, std::generic_category(), "socketpair");
    child_ = ::fork();
    if (child_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
    // The child closes the parent's end, so once the parent closes fd_ no open end remains and the
    // child's read sees end of file.
    if (child_ == 0) {
        if (cpus) run_on(cpus->second);
        ::close(pair[0]);
        answer_until_closed(pair[1], out_bytes, back_bytes);
    }
    ::close(pair[1]);
    fd_ = pair[0];
}

// The order matters: waiting before closing would block forever on a child still waiting in read.
SocketPingPong::~SocketPingPong() {
    ::close(fd_);
    int status = 0;
    ::waitpid(child_, &status, 0);
}

std::vector<double> SocketPingPong::round_trips(int warmup, int count) {
    // Only this thread, and only while it bounces: the benchmark's other rows run unpinned.
    cpu_set_t before;
    ::sched_getaffinity(0, sizeof before, &before);
    if (own_cpu_) run_on(*own_cpu_);
    // Restore runs on every exit from round_trips, including the throw below, so a vanished child
    // never leaves the thread pinned.
    struct Restore {
        cpu_set_t& set;
        ~Restore() { ::sched_setaffinity(0, sizeof set, &set); }
    } restore{before};
    std::vector<char> request(out_bytes_, 'r');
    std::vector<char> answer(back_bytes_);
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(count));
    // With a warmup of 2000 and a count of 5000, this makes 7000 round trips; the first 2000 are
    // timed but dropped.
    for (int i = 0; i < warmup + count; ++i) {
        auto start = Clock::now();
        if (!write_all(fd_, request) || !read_exact(fd_, answer))
            throw std::runtime_error("the ping-pong child went away");
        auto took = micros_since(start);
        if (i >= warmup) micros.push_back(took);
    }
    return micros;
}

}  // namespace qorb::bench
