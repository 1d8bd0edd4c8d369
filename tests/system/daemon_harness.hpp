#pragma once
// Shared kit of the service's system tests: the real qorb-daemon binary run inside
// tests/tools/qorb-sandbox (a private mount namespace whose fixed service paths are folders of
// a temporary root), optionally inside a network namespace; qorbctl against its socket; and a
// raw socket peer that writes frames by hand.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/process.hpp"
#include "platform/process/tools.hpp"
#include "tests/lib/netns.hpp"
#include "tests/lib/sandbox.hpp"
#include "tests/lib/users.hpp"
#include "transport/frame.hpp"
#include "transport/message_codec.hpp"

namespace qorb::systest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The service's system tests need root, unshare and the built programs; without them they
// skip, and under CI=true they fail.
#define QORB_REQUIRE_DAEMON(...)                                      \
    do {                                                              \
        QORB_REQUIRE_SYSTEM("unshare" __VA_OPT__(, ) __VA_ARGS__);    \
        if (auto qorb_missing_ = ::qorb::systest::missing_binary()) { \
            if (::qorb::testkit::ci_mode()) FAIL() << *qorb_missing_; \
            GTEST_SKIP() << *qorb_missing_;                           \
        }                                                             \
    } while (0)

inline fs::path build_dir() {
    return QORB_BUILD_DIR;
}
inline fs::path daemon_binary() {
    return build_dir() / "daemon/qorb-daemon";
}
inline fs::path qorbctl_binary() {
    return build_dir() / "tests/tools/qorbctl";
}
inline fs::path sandbox_script() {
    return testkit::sandbox_script();
}

inline std::optional<std::string> missing_binary() {
    for (const auto& p : {daemon_binary(), qorbctl_binary()})
        if (!fs::exists(p)) return "missing " + p.string();
    return std::nullopt;
}

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A qorb-daemon --daemon child with its own sandbox root; killed (by its pid) if still
// running when the value goes away.
class SandboxedDaemon {
  public:
    // `netns` empty: the host's network namespace. `open_files`: the service's descriptor
    // limit (as `ulimit -n` would set it), the inherited one when absent. `program`: the
    // service's executable, the build's own unless given (see slowed_service).
    SandboxedDaemon(fs::path root, std::string netns = {},
                    std::optional<rlim_t> open_files = std::nullopt,
                    fs::path program = daemon_binary())
        : root_(std::move(root)) {
        fs::create_directories(root_);
        log_ = (root_ / "daemon.log").string();
        std::vector<std::string> argv;
        if (!netns.empty()) argv = {"/usr/sbin/ip", "netns", "exec", netns};
        for (auto s :
             {sandbox_script().string(), root_.string(), program.string(), std::string("--daemon")})
            argv.push_back(s);
        pid_ = ::fork();
        if (pid_ == 0) {
            int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            if (open_files) {
                rlimit limit{*open_files, *open_files};
                ::setrlimit(RLIMIT_NOFILE, &limit);
            }
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
    }
    SandboxedDaemon(const SandboxedDaemon&) = delete;
    ~SandboxedDaemon() {
        if (running()) kill(SIGKILL);
    }

    pid_t pid() const { return pid_; }
    const fs::path& root() const { return root_; }
    fs::path socket() const { return root_ / "run/daemon.sock"; }
    std::string log() const { return read_file(log_); }

    // Waits for the socket to accept, bounded by `limit` (generous: start-up runs a dozen tools
    // on a machine that may be busy with a whole test run).
    bool wait_ready(std::chrono::milliseconds limit = 60s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (!running()) return false;
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strncpy(addr.sun_path, socket().c_str(), sizeof addr.sun_path - 1);
            bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
            ::close(fd);
            if (ok) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    bool running() {
        if (exited_) return false;
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            exited_ = true;
            status_ = status;
        }
        return !exited_;
    }

    // Exit status once it ends within `limit`; nullopt if it is still running.
    // A shutdown with a tunnel up runs a dozen system tools: on a busy machine, many seconds.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = 60s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (running() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(20ms);
        if (!exited_) return std::nullopt;
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    }

    void kill(int sig) {
        if (running()) {
            ::kill(pid_, sig);
            wait_exit();
        }
    }

    // Resident memory in KiB, from /proc.
    long rss_kib() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
        return -1;
    }

  private:
    fs::path root_;
    std::string log_;
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = 0;
};

struct CtlResult {
    int status = -1;
    std::string out;
    std::string err;
};

// qorbctl against a socket; 60 s bound per call (a Connect runs about ten system tools, which
// take their time on a loaded machine).
inline CtlResult ctl(const fs::path& socket, std::vector<std::string> args) {
    args.insert(args.begin(), {"--socket", socket.string()});
    process::Invocation inv{qorbctl_binary().string(), std::move(args), 60s, {}};
    auto r = process::run(inv);
    if (!r) return {-1, {}, r.error()};
    return {r->status, r->out, r->err};
}

// A value from qorbctl's one-line JSON output: the text after "key": up to the next quote
// (strings) or delimiter (other values). Enough for the flat fields the tests look at.
inline std::string json_field(const std::string& json, const std::string& key) {
    auto at = json.find("\"" + key + "\":");
    if (at == std::string::npos) return {};
    at += key.size() + 3;
    if (json[at] == '"') {
        auto end = json.find('"', at + 1);
        return json.substr(at + 1, end - at - 1);
    }
    auto end = json.find_first_of(",}", at);
    return json.substr(at, end - at);
}

using Bytes = std::vector<std::uint8_t>;

// A blocking client socket with a 10 s receive limit (and a send limit where set).
class RawClient {
  public:
    explicit RawClient(const fs::path& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    RawClient(const RawClient&) = delete;
    RawClient(RawClient&& o) noexcept
        : fd_(std::exchange(o.fd_, -1)), connected_(o.connected_), buffer_(std::move(o.buffer_)) {}
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return connected_; }

    bool send(const std::vector<std::uint8_t>& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    bool send_message(const transport::IpcMessage& m) {
        std::vector<std::uint8_t> bytes;
        transport::encode_frame(m, bytes);
        return send(bytes);
    }
    void shut_write() { ::shutdown(fd_, SHUT_WR); }
    // A send that makes no progress for this long fails.
    void limit_sends(std::chrono::seconds limit) {
        timeval tv{static_cast<time_t>(limit.count()), 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    // Bytes the service has written that this side has not read yet.
    std::size_t unread() const {
        int n = 0;
        return ::ioctl(fd_, FIONREAD, &n) == 0 ? static_cast<std::size_t>(n) : 0;
    }

    // The next answer; nullopt on end of stream, time-out or a bad frame.
    std::optional<transport::IpcMessage> receive() {
        for (;;) {
            auto decoded = transport::decode_frame(buffer_);
            if (!decoded) return std::nullopt;
            if (*decoded) return std::move(**decoded);
            auto room = buffer_.prepare(4096);
            ssize_t n = ::recv(fd_, room.data(), room.size(), 0);
            if (n <= 0) return std::nullopt;
            buffer_.commit(static_cast<std::size_t>(n));
        }
    }
    // True when the service closed the connection without sending anything.
    bool closed_silently() {
        std::uint8_t b;
        return buffer_.empty() && ::recv(fd_, &b, 1, 0) == 0;
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
    transport::ByteBuffer buffer_;
};

inline transport::IpcMessage request(transport::Command command, std::uint8_t seed = 1) {
    transport::IpcMessage m;
    m.id.fill(seed);
    m.payload = std::move(command);
    m.timestamp = 1;
    return m;
}

inline Bytes le32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

inline Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// `count` frames of `command` back to back, as a client that does not wait for answers
// writes them.
inline Bytes requests(const transport::Command& command, int count) {
    Bytes frames;
    for (int i = 0; i < count; ++i) transport::encode_frame(request(command), frames);
    return frames;
}

// Raises this process's own descriptor limit so that it can hold `n` sockets at once.
inline bool allow_open_files(rlim_t n) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur >= n) return true;
    if (limit.rlim_max < n) return false;
    limit.rlim_cur = n;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// A fresh client's GetStatus is answered (within RawClient's 10 s).
inline bool answers_status(const fs::path& socket) {
    RawClient c(socket);
    c.send_message(request(transport::command::GetStatus{}, 42));
    auto m = c.receive();
    return m && m->id[0] == 42;
}

// The highest resident size over `samples` readings 100 ms apart: what the flood's last bytes
// still on their way into the service add is in it.
inline long peak_rss_kib(SandboxedDaemon& daemon, int samples) {
    long peak = 0;
    for (int i = 0; i < samples; ++i) {
        peak = std::max(peak, daemon.rss_kib());
        std::this_thread::sleep_for(100ms);
    }
    return peak;
}

inline void shut_down(SandboxedDaemon& daemon, const fs::path& root) {
    ctl(daemon.socket(), {"shutdown"});
    EXPECT_EQ(daemon.wait_exit(), 0);
    fs::remove_all(root);
}

inline std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The service's state once it is `want`, or the last one read within `limit`.
inline std::string wait_for_state(const fs::path& socket, const std::string& want,
                                  std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    std::string state;
    while (std::chrono::steady_clock::now() < end) {
        state = json_field(ctl(socket, {"status"}).out, "state");
        if (state == want) break;
        std::this_thread::sleep_for(100ms);
    }
    return state;
}

// A configuration as the front-end sends it for `peer`: no private key, allowed IPs or DNS
// servers, which the service fills in.
inline std::string front_end_config(const testkit::WireGuardPeer& peer, const std::string& psk,
                                    const std::string& client_tunnel_ip) {
    return fmt::format(
        R"({{"private_key":"","public_key":"{}","preshared_key":"{}","endpoint":"{}",)"
        R"("addresses":["{}/32"],"allowed_ips":[],"dns":[],"mtu":1420,"keepalive":25}})",
        peer.keys.public_key, psk, peer.endpoint, client_tunnel_ip);
}

// A copy of the service in `dir`, with a tools directory of its own beside it whose every tool
// waits `delay`, then runs the build's stand-in: the layout of an installed service, whose
// tools are those beside it (platform/process/tools.hpp). So the host's network changes as
// slowly as on a busy machine, and nothing in the service is redirected for it.
inline std::expected<fs::path, std::string> slowed_service(const fs::path& dir,
                                                           std::chrono::milliseconds delay) {
    const fs::path tools = dir / process::kInstalledToolsDirName;
    std::error_code ec;
    fs::create_directories(tools, ec);
    if (ec) return std::unexpected(tools.string() + ": " + ec.message());
    const fs::path program = dir / "qorb-daemon";
    if (auto copied = process::copy_program(daemon_binary(), program); !copied)
        return std::unexpected(copied.error());
    for (const auto& entry : fs::directory_iterator(build_dir() / "tools", ec)) {
        if (!entry.is_regular_file()) continue;
        const fs::path wrapper = tools / entry.path().filename();
        std::ofstream(wrapper) << fmt::format("#!/bin/sh\nsleep {}.{:03}\nexec '{}' \"$@\"\n",
                                              delay.count() / 1000, delay.count() % 1000,
                                              entry.path().string());
        fs::permissions(wrapper, static_cast<fs::perms>(0755), fs::perm_options::replace, ec);
        if (ec) return std::unexpected(wrapper.string() + ": " + ec.message());
    }
    if (ec) return std::unexpected(ec.message());
    fs::permissions(tools, static_cast<fs::perms>(0755), fs::perm_options::replace, ec);
    if (ec) return std::unexpected(tools.string() + ": " + ec.message());
    return program;
}

// The group that may reach the service's socket.
inline constexpr gid_t kStaff = 50;

// A child that runs `body` as nobody (with the group that may reach the socket), with room for
// `files` descriptors, and then exits: a crowd that the service sees as the peer it is,
// another user's process. It is ended by its pid when the value goes.
class CrowdProcess {
  public:
    CrowdProcess(rlim_t files, const std::function<void()>& body) {
        std::fflush(nullptr);  // the child must not write this process's output again
        pid_ = ::fork();
        if (pid_ != 0) return;
        rlimit limit{files, files};
        ::setrlimit(RLIMIT_NOFILE, &limit);
        if (::setgroups(1, &kStaff) != 0 || ::setgid(testkit::kNobody) != 0 ||
            ::setuid(testkit::kNobody) != 0)
            ::_exit(100);
        body();
        ::_exit(0);
    }
    CrowdProcess(const CrowdProcess&) = delete;
    ~CrowdProcess() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
};

// A fresh sandbox root for one test.
inline fs::path fresh_root(const std::string& name) {
    auto root = fs::temp_directory_path() / ("qorb-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(root);
    return root;
}

}  // namespace qorb::systest
