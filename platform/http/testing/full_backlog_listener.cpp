/*
 * Builds a loopback TCP listener with a zero backlog on an ephemeral port, then opens non-blocking
 * client sockets to it and never accepts them, until one connect attempt gets no answer within the
 * wait. The listener and every filler socket, answered or pending, stay open for the object's
 * lifetime so the queue stays full, and the destructor closes them all.
 */
#include "platform/http/testing/full_backlog_listener.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace qorb::http::testing {

namespace {

// Attempts that may be needed before one stays unanswered; the kernel admits one or two
// connections to a zero backlog.
constexpr int kMaxFillers = 16;
// How long a filler's connect may go without an answer before the queue counts as full.
constexpr int kAnswerWaitMs = 200;

// Reads errno, so it must be called straight after the failing call, before anything else can
// change errno.
[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(
        fmt::format("full-backlog listener: {}: {}", what, std::strerror(errno)));
}

}  // namespace

FullBacklogListener::FullBacklogListener() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) fail("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in address is zero, so bind picks a free one; getsockname writes the chosen port
    // back into address, which the fillers then use as their connect target.
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0) fail("bind");
    if (listen(listener_, 0) != 0) fail("listen");
    if (getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        fail("getsockname");
    port_ = ntohs(address.sin_port);

    // Connect (and never accept) until an attempt goes unanswered: from then on the queue is
    // full.
    for (int i = 0; i < kMaxFillers; ++i) {
        const int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (filler < 0) fail("socket");
        // Kept before connecting: an answered filler must stay open, or its slot in the queue
        // would be freed again.
        fillers_.push_back(filler);
        if (connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) continue;
        if (errno != EINPROGRESS) fail("connect");
        pollfd wait{filler, POLLOUT, 0};
        const int ready = poll(&wait, 1, kAnswerWaitMs);
        if (ready < 0) fail("poll");
        // No answer within the wait: this filler stays pending and every later attempt will be
        // unanswered too.
        if (ready == 0) return;
    }
    throw std::runtime_error("full-backlog listener: every connection attempt was answered");
}

FullBacklogListener::~FullBacklogListener() {
    // Closing the fillers empties the queue before the listener itself goes.
    for (int fd : fillers_) close(fd);
    if (listener_ >= 0) close(listener_);
}

std::string FullBacklogListener::url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

}  // namespace qorb::http::testing
