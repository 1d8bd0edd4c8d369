#include "app/src/shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "common/descriptors.hpp"

namespace qorb::app::shell {
namespace {

using namespace std::chrono_literals;
constexpr std::size_t kMaxMessage = 64 * 1024;
// A later launch keeps trying this long while the first is still binding its socket, or has
// stopped hearing launches and is ending.
constexpr int kConnectAttempts = 50;
constexpr auto kConnectPause = 200ms;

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

// Reads one whole message (until the peer closes), bounded in size and time.
std::optional<std::string> read_message(int fd) {
    std::string message;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return message;
        message.append(buffer, static_cast<std::size_t>(n));
        if (message.size() > kMaxMessage) return std::nullopt;
    }
    return std::nullopt;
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
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        // An instance that is ending no longer hears launches but holds the lock until it has
        // gone; a launch then is the next first instance, not one handed to a window that
        // will not come.
        if (attempt > 0) {
            auto locked = try_lock(lock_fd);
            if (!locked) return std::unexpected(NotHandedOver{locked.error()});
            if (*locked) return true;
        }
        const int fd = common::open_socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0) return std::unexpected(NotHandedOver{errno_text("socket")});
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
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
            const bool sent = write_all(fd, message);
            ::close(fd);
            if (sent) return false;
            return std::unexpected(NotHandedOver{"the first instance closed the connection"});
        }
        ::close(fd);
        std::this_thread::sleep_for(kConnectPause);
    }
    return std::unexpected(NotHandedOver{"the first instance does not listen"});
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
    if (common::open_pipe(instance->stop_pipe_) != 0) return std::unexpected(errno_text("pipe"));
    instance->listener_ = std::thread([raw = instance.get()] { raw->listen_loop(); });
    return instance;
}

void SingleInstance::listen_loop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        const int fd = common::accept_connection(listen_fd_);
        if (fd < 0) continue;
        const auto peer = common::read_peer_credentials(fd);
        const bool same_user = peer && peer->uid == ::getuid();
        auto message = same_user ? read_message(fd) : std::nullopt;
        ::close(fd);
        if (!message) continue;
        const auto json = nlohmann::json::parse(*message, nullptr, false);
        std::vector<std::string> args;
        std::string cwd;
        if (json.is_object()) {
            if (auto it = json.find("args"); it != json.end() && it->is_array())
                for (const auto& a : *it)
                    if (a.is_string()) args.push_back(a.get<std::string>());
            if (auto it = json.find("cwd"); it != json.end() && it->is_string())
                cwd = it->get<std::string>();
        }
        if (on_second_) on_second_(std::move(args), std::move(cwd));
    }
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
