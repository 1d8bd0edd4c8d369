// A polite client's GetStatus round trips beside crowds of processes: 300 that reconnect (each
// connects, asks for the status five times 100 ms apart, and goes) and 300 that pipeline (each
// writes requests without pause while a thread of its own reads the answers). The polite
// client asks every 20 ms on one connection; its median, p99 and slowest round trip, and the
// times its connection was closed, are the figures of each crowd.
//
// Every crowd process holds one connection and runs as this benchmark's user: the server ranks
// them all with the polite client, one slot each, a tie among them all, and a crowd of 300
// fills its table of 256. The polite client is answered once before its crowd comes, as the
// application is. The machine's load is printed beside each row: the crowd's processes share
// the CPUs with the service, and the p99 follows the load.
//
// The service is in-process, or a running one with --socket PATH (status_service.hpp).
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/ipc/status_service.hpp"
#include "transport/frame.hpp"

namespace {

using namespace qorb;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bench::Clock;

constexpr int kCrowd = 300;
constexpr auto kDuration = 20s;
constexpr auto kPoliteEvery = 20ms;

std::vector<std::uint8_t> status_requests(int count) {
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < count; ++i)
        transport::encode_frame(
            {transport::new_request_id(), transport::command::GetStatus{}, transport::now_millis()},
            bytes);
    return bytes;
}

int connect_to(const fs::path& socket) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    timeval limit{5, 0};  // a missing answer counts as a closed connection
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return fd;
}

bool write_all(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool read_exact(int fd, std::uint8_t* into, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::recv(fd, into + got, size - got, 0);
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// One answer frame, read whole and not decoded.
bool read_answer(int fd) {
    std::uint8_t length[transport::kLengthFieldSize];
    if (!read_exact(fd, length, sizeof length)) return false;
    std::uint32_t size = 0;
    std::memcpy(&size, length, sizeof size);
    if (size > transport::kMaxMessageSize) return false;
    std::vector<std::uint8_t> body(size);
    return read_exact(fd, body.data(), body.size());
}

void reconnecting(const fs::path& socket, Clock::time_point end) {
    const auto request = status_requests(1);
    while (Clock::now() < end) {
        int fd = connect_to(socket);
        for (int i = 0; fd >= 0 && i < 5 && write_all(fd, request) && read_answer(fd); ++i)
            std::this_thread::sleep_for(100ms);
        if (fd >= 0) ::close(fd);
        std::this_thread::sleep_for(10ms);
    }
}

void pipelining(const fs::path& socket, Clock::time_point end) {
    const auto batch = status_requests(16);
    while (Clock::now() < end) {
        int fd = connect_to(socket);
        if (fd < 0) {
            std::this_thread::sleep_for(10ms);
            continue;
        }
        std::atomic<bool> closed{false};
        std::thread reader([&] {
            std::uint8_t buffer[65536];
            while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
            }
            closed = true;
        });
        while (!closed && Clock::now() < end && write_all(fd, batch)) {
        }
        ::shutdown(fd, SHUT_RDWR);
        reader.join();
        ::close(fd);
        std::this_thread::sleep_for(10ms);
    }
}

// Processes running `body` until `end`, ended by their pids when the value goes.
class Crowd {
  public:
    Crowd(int count, const std::function<void()>& body) {
        std::fflush(nullptr);
        for (int i = 0; i < count; ++i) {
            pid_t pid = ::fork();
            if (pid == 0) {
                body();
                ::_exit(0);
            }
            if (pid > 0) pids_.push_back(pid);
        }
    }
    ~Crowd() {
        for (pid_t pid : pids_) ::kill(pid, SIGKILL);
        for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    }

  private:
    std::vector<pid_t> pids_;
};

using CrowdBody = void (*)(const fs::path&, Clock::time_point);

CrowdBody crowd_body(std::string_view kind) {
    if (kind == "reconnect") return reconnecting;
    if (kind == "pipeline") return pipelining;
    return nullptr;
}

// --crowd KIND SOCKET MILLISECONDS: this program started anew as the crowd's first process,
// small and with one thread, so that forking the others costs little; a fork of the
// benchmark itself copies its runtime's mappings each time.
int run_crowd(char** argv) {
    const auto body = crowd_body(argv[2]);
    if (!body) return 2;
    const fs::path socket = argv[3];
    const auto end = Clock::now() + std::chrono::milliseconds(std::atoll(argv[4]));
    {
        Crowd crowd(kCrowd, [&] { body(socket, end); });
        std::this_thread::sleep_until(end);
    }
    return 0;
}

// The crowd of `kind` started beside this process until `end`, waited for by its pid when the
// value goes.
class CrowdLeader {
  public:
    CrowdLeader(std::string_view kind, const fs::path& socket, Clock::time_point end) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        std::vector<std::string> args = {"/proc/self/exe", "--crowd", std::string(kind),
                                         socket.string(), std::to_string(ms.count())};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    }
    ~CrowdLeader() {
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }

  private:
    pid_t pid_ = -1;
};

struct Polite {
    std::vector<double> micros;
    int closed = 0;
};

// Asks every kPoliteEvery until `end`, connecting anew (and counting it) when its connection
// is lost; `first` is set once it has been answered.
Polite polite_client(const fs::path& socket, Clock::time_point end, std::atomic<bool>& first) {
    Polite p;
    const auto request = status_requests(1);
    int fd = connect_to(socket);
    while (Clock::now() < end) {
        const auto start = Clock::now();
        if (fd < 0 || !write_all(fd, request) || !read_answer(fd)) {
            ++p.closed;
            if (fd >= 0) ::close(fd);
            std::this_thread::sleep_for(10ms);
            fd = connect_to(socket);
            continue;
        }
        p.micros.push_back(bench::micros_since(start));
        first = true;
        std::this_thread::sleep_until(start + kPoliteEvery);
    }
    if (fd >= 0) ::close(fd);
    return p;
}

// The polite client, answered once before a crowd of `kind` (none: alone) comes, as the
// application is, and then beside it.
void row(const char* name, const fs::path& socket, std::string_view kind) {
    const auto end = Clock::now() + kDuration;
    std::atomic<bool> answered{false};
    Polite p;
    std::thread polite([&] { p = polite_client(socket, end, answered); });
    while (!answered && Clock::now() < end) std::this_thread::sleep_for(1ms);
    {
        std::optional<CrowdLeader> crowd;
        if (!kind.empty()) crowd.emplace(kind, socket, end);
        polite.join();
    }
    const auto f = bench::figures(p.micros);
    double load[1] = {0};
    ::getloadavg(load, 1);
    fmt::print(
        "{:<28} requests {:>5}  median {:>8.1f} us  p99 {:>9.1f} us  max {:>9.1f} us  "
        "closed {:>3}  load {:.1f}\n",
        name, f.count, f.median, f.p99,
        p.micros.empty() ? 0.0 : *std::max_element(p.micros.begin(), p.micros.end()), p.closed,
        load[0]);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string_view(argv[1]) == "--crowd") return run_crowd(argv);
    runtime::Runtime rt;
    auto service = bench::StatusService::from_args(rt, argc, argv, "ipc-crowd");
    if (!service) {
        fmt::print(stderr, "{}\n", service.error());
        return 1;
    }
    const fs::path socket = (*service)->socket();
    fmt::print("A polite client's GetStatus every {} ms over {}, {} s per row\n",
               kPoliteEvery.count(), (*service)->describe(),
               std::chrono::duration_cast<std::chrono::seconds>(kDuration).count());
    row("alone", socket, {});
    row("beside 300 that reconnect", socket, "reconnect");
    row("beside 300 that pipeline", socket, "pipeline");
    rt.stop();
    return 0;
}
