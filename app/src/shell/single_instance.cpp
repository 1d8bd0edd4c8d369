#include "app/src/shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "common/descriptors.hpp"

namespace qorb::app::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kMaxMessage = 64 * 1024;
// A launch writes its whole message at once; one still unfinished after this is dropped.
constexpr auto kReadLimit = 5s;
// Launches the listener reads at once; a further one displaces one of them.
constexpr std::size_t kMaxReading = 16;
// A later launch keeps trying this long, while the first is still binding its socket or has
// not yet taken the launch, or is ending and holds the lock until it has gone.
constexpr auto kHandOverLimit = 20s;
constexpr auto kRetryPause = 100ms;
constexpr std::chrono::seconds kSendLimit{1};
// The first instance's word that its main loop took the launch.
constexpr char kTaken = '!';

std::string errno_text(std::string_view what) {
    return std::string(what) + ": " + std::strerror(errno);
}

std::expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof address.sun_path) return std::unexpected("socket path too long");
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = common::send_quietly(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Until `deadline`: true once the first instance has said that it took the launch; false when
// it closed the connection without a word, or said nothing in time.
bool taken(int fd, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= 0ms) return false;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char word = 0;
        const ssize_t n = ::recv(fd, &word, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        return n == 1 && word == kTaken;
    }
}

void set_non_blocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Why a hand-over did not happen; `foreign` when the socket is not this user's.
struct NotHandedOver {
    std::string text;
    bool foreign = false;
};

// The lock taken (true), held by another (false), or the error.
std::expected<bool, std::string> try_lock(int lock_fd) {
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    return std::unexpected(errno_text("flock"));
}

// Handed over (false), not handed over (why), or the lock came free meanwhile: the instance
// that held it has ended, and this launch is the first now (true).
std::expected<bool, NotHandedOver> hand_over(int lock_fd, const std::filesystem::path& socket_path,
                                             const std::vector<std::string>& args,
                                             const std::string& cwd) {
    auto address = socket_address(socket_path);
    if (!address) return std::unexpected(NotHandedOver{address.error()});
    const std::string message = nlohmann::json{{"args", args}, {"cwd", cwd}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
    const auto deadline = Clock::now() + kHandOverLimit;
    std::string why = "the first instance does not listen";
    for (bool first_try = true;; first_try = false) {
        // An instance that is ending no longer takes launches but holds the lock until it has
        // gone; a launch then is the next first instance, not one handed to a window that
        // will not come.
        if (!first_try) {
            auto locked = try_lock(lock_fd);
            if (!locked) return std::unexpected(NotHandedOver{locked.error()});
            if (*locked) return true;
            if (Clock::now() >= deadline) return std::unexpected(NotHandedOver{why});
            std::this_thread::sleep_for(kRetryPause);
        }
        const int fd = common::open_socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0) return std::unexpected(NotHandedOver{errno_text("socket")});
        // A listener whose backlog is full holds a connect, and one that reads nothing a
        // write: each only this long before the next try.
        const timeval send_limit{.tv_sec = kSendLimit.count(), .tv_usec = 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
            ::close(fd);
            continue;
        }
        // Arguments and working directory go only to this user's own first instance.
        const auto peer = common::read_peer_credentials(fd);
        if (!peer || peer->uid != ::getuid()) {
            ::close(fd);
            return std::unexpected(
                NotHandedOver{peer ? "the socket is held by user " + std::to_string(peer->uid) +
                                         ", not by this user"
                                   : "the socket's owner is unknown: " + peer.error(),
                              true});
        }
        // The end of the message is the end of what this side sends.
        const bool handed =
            write_all(fd, message) && ::shutdown(fd, SHUT_WR) == 0 && taken(fd, deadline);
        ::close(fd);
        if (handed) return false;
        why = "the running instance did not take the launch";
    }
}

// One launch being read: its connection, its process and what it has sent so far.
struct Reading {
    int fd = -1;
    std::uint32_t peer = 0;
    Clock::time_point deadline;
    std::string message;
};

enum class ReadOutcome { More, Whole, Failed };

// Takes what the connection has now, without waiting for more.
ReadOutcome read_some(Reading& reading) {
    char buffer[4096];
    const ssize_t n = ::recv(reading.fd, buffer, sizeof buffer, 0);
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? ReadOutcome::More
                                                                         : ReadOutcome::Failed;
    if (n == 0) return ReadOutcome::Whole;
    reading.message.append(buffer, static_cast<std::size_t>(n));
    return reading.message.size() > kMaxMessage ? ReadOutcome::Failed : ReadOutcome::More;
}

// The launch a whole message asks for; none when it is not one. A launch takes the connection.
std::optional<SingleInstance::Launch> parse_launch(Reading& reading) {
    const auto json = nlohmann::json::parse(reading.message, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    std::vector<std::string> args;
    std::string cwd;
    if (auto it = json.find("args"); it != json.end() && it->is_array())
        for (const auto& a : *it)
            if (a.is_string()) args.push_back(a.get<std::string>());
    if (auto it = json.find("cwd"); it != json.end() && it->is_string())
        cwd = it->get<std::string>();
    return SingleInstance::Launch(std::exchange(reading.fd, -1), std::move(args), std::move(cwd));
}

}  // namespace

std::expected<void, std::string> private_dir_check(const std::filesystem::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(errno_text("lstat " + dir.string()));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(dir.string() + " is not a directory");
    if (st.st_uid != ::getuid())
        return std::unexpected(dir.string() + " belongs to user " + std::to_string(st.st_uid) +
                               ", not to this user");
    if ((st.st_mode & 077) != 0) return std::unexpected(dir.string() + " is open to other users");
    return {};
}

std::expected<std::filesystem::path, std::string> user_runtime_dir(
    const char* xdg_runtime_dir, const std::filesystem::path& fallback_parent) {
    if (xdg_runtime_dir && xdg_runtime_dir[0] == '/') {
        const std::filesystem::path dir(xdg_runtime_dir);
        auto checked = private_dir_check(dir);
        if (checked) return dir;
        std::fprintf(stderr, "qorb: not using $XDG_RUNTIME_DIR for the single-instance check: %s\n",
                     checked.error().c_str());
    }
    const std::filesystem::path dir = fallback_parent / ("qorb-" + std::to_string(::getuid()));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(errno_text("mkdir " + dir.string()));
    // Anyone can create names in /tmp: use the directory only when it is ours alone.
    auto checked = private_dir_check(dir);
    if (!checked) return std::unexpected(checked.error());
    return dir;
}

std::expected<std::unique_ptr<SingleInstance>, std::string> SingleInstance::acquire(
    const std::filesystem::path& dir, const std::vector<std::string>& args, const std::string& cwd,
    OnSecond on_second) {
    const auto lock_path = dir / "net.qorb.app.lock";
    const auto socket_path = dir / "net.qorb.app.sock";
    const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) return std::unexpected(errno_text("open " + lock_path.string()));
    auto locked = try_lock(lock_fd);
    if (locked && !*locked) {
        auto handed = hand_over(lock_fd, socket_path, args, cwd);
        if (handed && *handed) {
            locked = true;
        } else {
            ::close(lock_fd);
            // Another user's instance is no instance of this user's: this launch runs on alone.
            if (!handed && handed.error().foreign)
                return std::unexpected("not handing over: " + handed.error().text);
            if (!handed)
                std::fprintf(stderr, "qorb: could not reach the running instance: %s\n",
                             handed.error().text.c_str());
            return nullptr;
        }
    }
    if (!locked) {
        ::close(lock_fd);
        return std::unexpected(locked.error());
    }

    std::unique_ptr<SingleInstance> instance(new SingleInstance);
    instance->lock_fd_ = lock_fd;
    instance->socket_path_ = socket_path;
    instance->on_second_ = std::move(on_second);
    auto address = socket_address(socket_path);
    if (!address) return std::unexpected(address.error());
    // Holding the lock makes any socket file left here a stale one.
    ::unlink(socket_path.c_str());
    instance->listen_fd_ = common::open_socket(AF_UNIX, SOCK_STREAM, 0);
    if (instance->listen_fd_ < 0) return std::unexpected(errno_text("socket"));
    if (::bind(instance->listen_fd_, reinterpret_cast<const sockaddr*>(&*address),
               sizeof *address) != 0 ||
        ::listen(instance->listen_fd_, 8) != 0)
        return std::unexpected(errno_text("bind " + socket_path.string()));
    ::chmod(socket_path.c_str(), 0600);
    // A connection that goes before it is accepted must not leave the listener in accept().
    set_non_blocking(instance->listen_fd_);
    if (common::open_pipe(instance->stop_pipe_) != 0) return std::unexpected(errno_text("pipe"));
    instance->listener_ = std::thread([raw = instance.get()] { raw->listen_loop(); });
    return instance;
}

std::size_t connection_to_drop(std::span<const std::uint32_t> peers) {
    std::map<std::uint32_t, std::size_t> held;
    std::size_t most = 0;
    for (auto peer : peers) most = std::max(most, ++held[peer]);
    for (std::size_t i = 0; i < peers.size(); ++i)
        if (held[peers[i]] == most) return i;
    return 0;
}

SingleInstance::Launch::Launch(int fd, std::vector<std::string> args, std::string cwd)
    : fd_(fd), args_(std::move(args)), cwd_(std::move(cwd)) {}

SingleInstance::Launch::Launch(Launch&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      args_(std::move(other.args_)),
      cwd_(std::move(other.cwd_)) {}

SingleInstance::Launch::~Launch() {
    if (fd_ >= 0) ::close(fd_);
}

void SingleInstance::Launch::acknowledge() {
    if (fd_ < 0) return;
    // One byte into a connection this side never wrote to: it cannot block.
    [[maybe_unused]] const ssize_t n = common::send_quietly(fd_, &kTaken, 1);
    ::close(fd_);
    fd_ = -1;
}

void SingleInstance::listen_loop() {
    std::vector<Reading> reading;
    const auto drop = [&reading](std::size_t i) {
        ::close(reading[i].fd);
        reading.erase(reading.begin() + static_cast<std::ptrdiff_t>(i));
    };
    std::vector<pollfd> fds;
    for (;;) {
        const auto now = Clock::now();
        auto next = Clock::time_point::max();
        for (std::size_t i = reading.size(); i-- > 0;) {
            if (reading[i].deadline <= now)
                drop(i);
            else
                next = std::min(next, reading[i].deadline);
        }
        const int timeout =
            reading.empty() ? -1
                            : static_cast<int>(
                                  std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
        fds.assign({{stop_pipe_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}});
        for (const auto& r : reading) fds.push_back({r.fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents) break;
        // From the back, so that the entries still to visit keep their places.
        for (std::size_t i = reading.size(); i-- > 0;) {
            if (!fds[i + 2].revents) continue;
            const auto outcome = read_some(reading[i]);
            if (outcome == ReadOutcome::More) continue;
            if (outcome == ReadOutcome::Failed) {
                drop(i);
                continue;
            }
            auto launch = parse_launch(reading[i]);
            if (!launch) {
                drop(i);
                continue;
            }
            reading.erase(reading.begin() + static_cast<std::ptrdiff_t>(i));
            if (on_second_) on_second_(std::move(*launch));
        }
        if (!(fds[1].revents & POLLIN)) continue;
        const int fd = common::accept_connection(listen_fd_);
        if (fd < 0) continue;
        const auto peer = common::read_peer_credentials(fd);
        if (!peer || peer->uid != ::getuid()) {
            ::close(fd);
            continue;
        }
        set_non_blocking(fd);
        if (reading.size() == kMaxReading) {
            std::vector<std::uint32_t> peers;
            for (const auto& r : reading) peers.push_back(r.peer);
            peers.push_back(peer->pid);
            const std::size_t gives_way = connection_to_drop(peers);
            if (gives_way == reading.size()) {
                ::close(fd);
                continue;
            }
            drop(gives_way);
        }
        reading.push_back({fd, peer->pid, Clock::now() + kReadLimit, {}});
    }
    for (const auto& r : reading) ::close(r.fd);
}

void SingleInstance::stop_listening() {
    // The name goes first: a launch from now on finds no socket and waits for the lock.
    if (listen_fd_ >= 0) ::unlink(socket_path_.c_str());
    if (stop_pipe_[1] >= 0) {
        const char stop = 1;
        [[maybe_unused]] const ssize_t n = ::write(stop_pipe_[1], &stop, 1);
    }
    if (listener_.joinable()) listener_.join();
    for (int* fd : {&listen_fd_, &stop_pipe_[0], &stop_pipe_[1]}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

SingleInstance::~SingleInstance() {
    stop_listening();
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace qorb::app::shell
