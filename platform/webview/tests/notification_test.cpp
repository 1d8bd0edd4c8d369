// The bound of a notification covers connecting to the session bus: a bus that takes the
// connection and then says nothing, before or after the authentication, holds the call only
// until its deadline.
#include "platform/webview/notification.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qorb::webview {
namespace {

using namespace std::chrono_literals;

// A bus at a Unix socket of the test's own that takes every connection and answers nothing;
// with `authenticates`, it answers the authentication and then not the client's greeting.
class SilentBus {
  public:
    explicit SilentBus(bool authenticates) : authenticates_(authenticates) {
        path_ = std::filesystem::temp_directory_path() /
                ("qorb-silent-bus-" + std::to_string(::getpid()));
        std::filesystem::remove(path_);
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            ::listen(listener_, 8) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0)
            ADD_FAILURE() << "silent bus: " << std::strerror(errno);
        thread_ = std::thread([this] { serve(); });
    }
    ~SilentBus() {
        (void)::write(stop_[1], "x", 1);
        thread_.join();
        for (int fd : connections_) ::close(fd);
        for (int fd : {listener_, stop_[0], stop_[1]}) ::close(fd);
        std::filesystem::remove(path_);
    }
    std::string address() const { return "unix:path=" + path_.string(); }
    bool greeted() const { return greeted_; }

  private:
    // Waits at most 10 s for `fd`, or for the end; false on the end.
    bool readable(int fd) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        return ::poll(fds, 2, 10000) > 0 && !(fds[1].revents & POLLIN) && (fds[0].revents != 0);
    }

    // The client's lines, answered as a bus answers them, up to its BEGIN.
    void authenticate(int fd) {
        std::string line;
        char c = 0;
        while (readable(fd) && ::read(fd, &c, 1) == 1) {
            if (c == '\0') continue;
            line.push_back(c);
            if (!line.ends_with("\r\n")) continue;
            std::string answer;
            if (line == "AUTH\r\n")
                answer = "REJECTED EXTERNAL\r\n";
            else if (line == "AUTH EXTERNAL\r\n")
                answer = "DATA\r\n";
            else if (line.starts_with("AUTH EXTERNAL ") || line.starts_with("DATA"))
                answer = "OK 0123456789abcdef0123456789abcdef\r\n";
            else if (line.starts_with("NEGOTIATE_UNIX_FD"))
                answer = "AGREE_UNIX_FD\r\n";
            else if (line.starts_with("BEGIN")) {
                greeted_ = true;  // what follows is its greeting, never answered
                return;
            } else
                answer = "ERROR\r\n";
            (void)::write(fd, answer.data(), answer.size());
            line.clear();
        }
    }

    void serve() {
        while (readable(listener_)) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            connections_.push_back(fd);
            if (authenticates_) authenticate(fd);
        }
    }

    bool authenticates_;
    std::filesystem::path path_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    std::vector<int> connections_;
    std::atomic<bool> greeted_{false};
    std::thread thread_;
};

TEST(Notification, ABusThatNeverAnswersIsRefusedByTheDeadline) {
    struct Case {
        const char* name;
        bool authenticates;
    };
    const Case cases[] = {
        {"a bus that takes the connection and says nothing", false},
        {"a bus that authenticates and never answers the greeting", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SilentBus bus(c.authenticates);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
        // On a thread of its own, so that a call that never returns fails the test instead of
        // holding it; such a thread is left behind.
        auto answer = std::make_shared<std::promise<std::expected<std::uint32_t, std::string>>>();
        auto answered = answer->get_future();
        std::thread([answer] {
            answer->set_value(show_notification("qorb-test", "Title", "Body",
                                                std::chrono::steady_clock::now() + 1s));
        }).detach();
        ASSERT_EQ(answered.wait_for(10s), std::future_status::ready);
        const auto shown = answered.get();
        ASSERT_FALSE(shown.has_value());
        EXPECT_EQ(shown.error(), "Timeout was reached");
        EXPECT_EQ(bus.greeted(), c.authenticates);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
}

}  // namespace
}  // namespace qorb::webview
