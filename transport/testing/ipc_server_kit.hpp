#pragma once
// Test kit: the server half on a socket in a temporary folder, run by one thread, with a fake
// command handler that answers with the command's name; and raw peers that write frames by
// hand (a hostile client, a misbehaving service).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/testing/log_capture.hpp"
#include "common/testing/temp_dir.hpp"
#include "transport/message_codec.hpp"
#include "transport/server.hpp"

namespace qorb::transport::testing {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kVersion = 3;

inline void put_u32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline Bytes frame_of(const Bytes& body_after_version, std::uint32_t version = kVersion) {
    Bytes out;
    put_u32(out, static_cast<std::uint32_t>(body_after_version.size() + 4));
    put_u32(out, version);
    out.insert(out.end(), body_after_version.begin(), body_after_version.end());
    return out;
}

inline Bytes frame(const IpcMessage& message) {
    return frame_of(encode_value(message));
}

inline RequestId id_of(std::uint8_t seed) {
    RequestId id{};
    id.fill(seed);
    return id;
}

inline IpcMessage command_message(std::uint8_t seed, Command command) {
    return IpcMessage{id_of(seed), std::move(command), 1};
}

// `count` frames of `command` back to back, with the ids `first`, `first + 1`, ...
inline Bytes frames(std::uint8_t first, int count, const Command& command) {
    Bytes out;
    for (int i = 0; i < count; ++i) {
        auto one = frame(command_message(static_cast<std::uint8_t>(first + i), command));
        out.insert(out.end(), one.begin(), one.end());
    }
    return out;
}

// A blocking socket with a 10 s receive limit, so a missing answer fails the test instead of
// hanging it.
class RawPeer {
  public:
    explicit RawPeer(int fd) : fd_(fd) {
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    static RawPeer connect_to(const std::filesystem::path& path) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            ADD_FAILURE() << "connect: " << std::strerror(errno);
        return RawPeer(fd);
    }
    RawPeer(RawPeer&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    ~RawPeer() {
        if (fd_ >= 0) ::close(fd_);
    }

    void send(const Bytes& bytes) {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    void shut_write() { ::shutdown(fd_, SHUT_WR); }

    // Reads exactly n bytes; nullopt on end of stream or time-out.
    std::optional<Bytes> read_exact(std::size_t n) {
        Bytes out(n);
        std::size_t got = 0;
        while (got < n) {
            ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
            if (r <= 0) return std::nullopt;
            got += static_cast<std::size_t>(r);
        }
        return out;
    }
    std::optional<IpcMessage> read_message() {
        auto head = read_exact(8);
        if (!head) return std::nullopt;
        std::uint32_t len = 0, version = 0;
        std::memcpy(&len, head->data(), 4);
        std::memcpy(&version, head->data() + 4, 4);
        EXPECT_EQ(version, kVersion);
        auto body = read_exact(len - 4);
        if (!body) return std::nullopt;
        auto message = decode_value<IpcMessage>(*body);
        EXPECT_TRUE(message.has_value());
        return message ? std::optional(*message) : std::nullopt;
    }
    // True when the peer closed without sending anything more.
    bool closed_silently() {
        std::uint8_t b;
        return ::recv(fd_, &b, 1, 0) == 0;
    }
    // True when the peer closes within `wait`, whatever it sent before is left unread.
    bool hung_up_within(std::chrono::milliseconds wait) {
        pollfd hang_up{fd_, 0, 0};  // POLLHUP and POLLERR are always reported
        return ::poll(&hang_up, 1, static_cast<int>(wait.count())) > 0;
    }
    // True when something arrives within `wait`.
    bool readable_within(std::chrono::milliseconds wait) {
        pollfd ready{fd_, POLLIN, 0};
        return ::poll(&ready, 1, static_cast<int>(wait.count())) > 0;
    }
    int fd() const { return fd_; }

  private:
    int fd_;
};

// Log lines of this process as "LEVEL target: message", since the last call.
inline std::vector<std::string> take_log() {
    static log::testing::LogCapture capture;
    return capture.take("{level} {target}: {message}");
}

inline std::size_t count_lines(const std::vector<std::string>& lines, std::string_view prefix) {
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

inline std::string answer_text(const IpcMessage& m) {
    auto* r = std::get_if<Response>(&m.payload);
    if (!r) return "<command>";
    if (auto* e = r->error_text()) return "error: " + *e;
    auto* d = r->data();
    if (!d) return "<no data>";
    return std::get<data::DaemonVersion>(*d).version;
}

// The server at `socket_`, started in SetUp with `limits_` (set them in the constructor).
// Its handler answers every command with the command's name; GetLogs takes `slow_command_`
// to answer, GenerateKeypair waits until open_gate(), and `on_call_` (set before any
// traffic) sees every command first, on the server's thread.
class IpcServerTest : public ::testing::Test {
  protected:
    // Every client here is of one peer, this process, and the tests read every line about
    // them: the per-peer limit on those lines is out of the way.
    IpcServerTest() { limits_.peer_line_burst = 1'000'000; }

    void SetUp() override {
        take_log();
        socket_ = dir_.path / "daemon.sock";
        auto server = IpcServer::bind(io_.get_executor(), socket_);
        ASSERT_TRUE(server.has_value());
        server_.emplace(std::move(*server));
        CommandHandler handler = [this](Command c) { return fake_handler(std::move(c)); };
        asio::co_spawn(io_, server_->run(std::move(handler), limits_), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }

    asio::awaitable<Response> fake_handler(Command command) {
        ++calls_;
        {
            std::lock_guard lock(handled_mutex_);
            handled_.emplace_back(command_name(command));
        }
        if (on_call_) on_call_(command);
        if (std::holds_alternative<command::GetLogs>(command)) {
            asio::steady_timer slow(co_await asio::this_coro::executor, slow_command_);
            co_await slow.async_wait(asio::use_awaitable);
        }
        if (std::holds_alternative<command::GenerateKeypair>(command) && !gate_open_)
            co_await gate_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        co_return Response::success(data::DaemonVersion{std::string(command_name(command))});
    }

    void open_gate() {
        asio::post(io_, [this] {
            gate_open_ = true;
            gate_.cancel();
        });
    }

    // The names of the commands handled so far, in order.
    std::vector<std::string> handled() {
        std::lock_guard lock(handled_mutex_);
        return handled_;
    }

    // Runs a coroutine on the server's context and waits for its result.
    template <class T>
    T run(asio::awaitable<T> task) {
        std::promise<T> done;
        auto fut = done.get_future();
        auto wrapper = deliver(std::move(task), &done);
        asio::co_spawn(io_, std::move(wrapper), asio::detached);
        return fut.get();
    }
    template <class T>
    static asio::awaitable<void> deliver(asio::awaitable<T> task, std::promise<T>* done) {
        done->set_value(co_await std::move(task));
    }

    ServerLimits limits_;
    std::chrono::milliseconds slow_command_{0};
    std::function<void(const Command&)> on_call_;
    qorb::testing::TempDir dir_;
    std::filesystem::path socket_;
    asio::io_context io_;
    std::optional<IpcServer> server_;
    std::thread thread_;
    std::atomic<int> calls_{0};

  private:
    asio::steady_timer gate_{io_, asio::steady_timer::time_point::max()};
    bool gate_open_ = false;  // on the server's thread
    std::mutex handled_mutex_;
    std::vector<std::string> handled_;
};

}  // namespace qorb::transport::testing
