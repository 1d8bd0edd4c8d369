/*
 * Binds a loopback socket on a port the kernel picks, and a background thread then polls it,
 * handling one connection at a time. For each one it reads until the head and the Content-Length
 * body have arrived, records the request line and body under the mutex, and writes a reply with
 * the status given at construction. Tests build URLs with url() and read the records through
 * requests(). The destructor sets the stop flag, which the 50 ms poll notices, and joins the
 * thread before closing the socket.
 */
#pragma once
// Test kit: a tiny HTTP/1.1 receiver on 127.0.0.1 that records each request and answers with
// a fixed status. One connection at a time, bounded in time; enough for crash reports.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qorb::crash::testing {

class ReportReceiver {
  public:
    struct Request {
        std::string request_line;
        std::string body;
    };

    explicit ReportReceiver(int status) : status_(status) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // The thread starts last, after `fd_` and `port_` are set, because serve() reads both.
        thread_ = std::thread([this] { serve(); });
    }
    ~ReportReceiver() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

    std::string url(std::string_view path) const {
        return fmt::format("http://127.0.0.1:{}{}", port_, path);
    }
    // Returns a copy under the lock, so a test can read while the thread appends.
    std::vector<Request> requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }

  private:
    void serve() {
        // After 60 s the thread stops on its own, even if it is never told to stop.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!stop_ && std::chrono::steady_clock::now() < until) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            handle(c);
            ::close(c);
        }
    }

    void handle(int c) {
        std::string data;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        std::size_t header_end = std::string::npos, body_len = 0;
        while (std::chrono::steady_clock::now() < until) {
            // The request is complete once the head, its four-byte blank line and the body are all
            // here. For example, with the head ending at 100 and a body of 50, that takes 154
            // bytes.
            if (header_end != std::string::npos && data.size() >= header_end + 4 + body_len) break;
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[4096];
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) return;
            data.append(buf, static_cast<std::size_t>(n));
            if (header_end == std::string::npos &&
                (header_end = data.find("\r\n\r\n")) != std::string::npos) {
                // The match is case-sensitive, with exactly one space, and counts only inside the
                // head; 16 is the length of that text. Without the header, body_len stays 0.
                auto at = data.find("Content-Length: ");
                if (at != std::string::npos && at < header_end)
                    body_len = std::strtoul(data.c_str() + at + 16, nullptr, 10);
            }
        }
        // A connection that closed or ran out of time before its head gets no record and no reply.
        if (header_end == std::string::npos) return;
        {
            std::lock_guard lock(mu_);
            requests_.push_back(
                {data.substr(0, data.find("\r\n")), data.substr(header_end + 4, body_len)});
        }
        std::string reply =
            fmt::format("HTTP/1.1 {} X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status_);
        (void)::write(c, reply.data(), reply.size());
    }

    int status_;
    int fd_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::vector<Request> requests_;
    std::thread thread_;
};

}  // namespace qorb::crash::testing
