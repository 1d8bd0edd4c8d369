/*
 * Runs an HTTP/1.1 server on a loopback port for tests, with its own io_context on one background
 * thread. `accept_loop` spawns one `serve` coroutine per connection; that coroutine reads requests
 * one after another, logs each, and answers from the route registered for its path. A route can
 * fail, delay, pace or stall a request, or never answer it. `route` and `requests` can be called
 * from other threads while connections are served, because routes, hit counts and the log all sit
 * behind `Impl::mu`.
 */
#include "platform/http/testing/fixture_server.hpp"

#include <fmt/format.h>
#include <strings.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <charconv>
#include <map>
#include <mutex>
#include <thread>

namespace qorb::http::testing {

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Operations return their error code in a tuple instead of throwing; every loop below ends its
// coroutine on a non-zero code, which is how a closed connection ends it.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// A head that grows past this without a blank line ends the connection; the check runs before each
// read, so the buffer can exceed it by up to one piece.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
constexpr std::size_t kMaxPieceBytes = 64 * 1024;
// Paced transfers move in slices of about this much time, so a rate holds over short windows.
constexpr double kPaceSliceSeconds = 0.005;
constexpr double kPaceBurstSeconds = 0.03;
// Advertised as the Content-Length of endless routes, so the client never reaches the end of the
// body by length; the transfer ends only by a stall or by a close.
constexpr std::uint64_t kEndlessLength = 1'000'000'000'000ULL;

// Compares ASCII names without regard to case; names of different length never match.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Also strips a trailing '\r', so a header value never keeps the line ending.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// A token bucket: a paced transfer may move `rate` bytes per second, with bursts of at most
// 30 ms worth. Credit does not pile up while the connection is idle (between requests), so the
// rate holds over any window, not only over one request.
class Pacer {
  public:
    // The burst is at least 4096 bytes: at 1,000,000 B/s it is 30,000 bytes, at 50,000 B/s it
    // would be 1,500, so it is raised to 4096.
    explicit Pacer(double rate) : rate_(rate), burst_(std::max(4096.0, rate * kPaceBurstSeconds)) {}

    // Bytes that may move now (0: wait for `wait_seconds()`).
    std::size_t allowance() {
        // A rate of zero or less means unpaced: every call allows a full piece.
        if (rate_ <= 0) return kMaxPieceBytes;
        const auto now = Clock::now();
        // Refills by rate times elapsed time, capped at the burst; at 1,000,000 B/s, 2 ms since
        // the last call adds 2000 tokens.
        tokens_ =
            std::min(burst_, tokens_ + rate_ * std::chrono::duration<double>(now - last_).count());
        last_ = now;
        if (tokens_ < 1) return 0;
        return static_cast<std::size_t>(std::min<double>(tokens_, kMaxPieceBytes));
    }
    // Tokens can go negative when more is taken than was allowed (bytes already buffered); later
    // calls then return 0 until the debt is paid.
    void took(std::size_t n) { tokens_ -= static_cast<double>(n); }
    double rate() const { return rate_; }
    // Wakes well before the bucket is full, so a late timer costs no credit.
    double wait_seconds() const {
        // Waits until about one 5 ms slice has accrued: at 1,000,000 B/s with 0 tokens, (5000 - 0)
        // / 1e6 = 5 ms. The floor of 1 byte keeps the wait above zero.
        return std::max(1.0, rate_ * kPaceSliceSeconds - tokens_) / rate_;
    }

  private:
    double rate_;
    double burst_;
    double tokens_ = 0;
    Clock::time_point last_ = Clock::now();
};

// Sleeps for at least 1 ms, so a tiny or negative wait still yields to the other coroutines.
asio::awaitable<void> pause_for(double seconds) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(std::max(seconds, 0.001))));
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

// Returns the first header whose name matches, ignoring case.
std::optional<std::string> LoggedRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (same_name(k, name)) return v;
    return std::nullopt;
}

struct FixtureServer::Impl {
    asio::io_context context;
    tcp::acceptor acceptor{context};
    std::thread thread;

    mutable std::mutex mu;
    std::map<std::string, Route, std::less<>> routes;
    std::map<std::string, std::size_t, std::less<>> hits;
    std::vector<LoggedRequest> log;

    asio::awaitable<void> accept_loop();
    asio::awaitable<void> serve(tcp::socket socket);
    asio::awaitable<void> wait_until_closed(tcp::socket& socket);
    asio::awaitable<void> send_paced(tcp::socket& socket, double rate,
                                     std::optional<std::uint64_t> limit, bool stall_at_limit);
};

asio::awaitable<void> FixtureServer::Impl::accept_loop() {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(kTuple);
        if (ec) co_return;
        asio::co_spawn(context, serve(std::move(socket)), asio::detached);
    }
}

// Reads and discards until the peer closes or a read fails, keeping the connection open without
// answering.
asio::awaitable<void> FixtureServer::Impl::wait_until_closed(tcp::socket& socket) {
    std::vector<char> sink(kMaxPieceBytes);
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), kTuple);
        if (ec) co_return;
    }
}

asio::awaitable<void> FixtureServer::Impl::send_paced(tcp::socket& socket, double rate,
                                                      std::optional<std::uint64_t> limit,
                                                      bool stall_at_limit) {
    const std::vector<char> piece(kMaxPieceBytes, 'x');
    Pacer pacer(rate);
    std::uint64_t sent = 0;
    for (;;) {
        // Once `limit` bytes are out, a stalling transfer holds the connection open without
        // sending more; otherwise it returns, and the caller reads the next request.
        if (limit && sent >= *limit) {
            if (stall_at_limit) co_await wait_until_closed(socket);
            co_return;
        }
        std::size_t n = pacer.allowance();
        // Never allows more than what remains of the limit, so the transfer stops exactly at
        // `limit` bytes.
        if (limit) n = static_cast<std::size_t>(std::min<std::uint64_t>(n, *limit - sent));
        if (n == 0) {
            co_await pause_for(pacer.wait_seconds());
            continue;
        }
        auto [ec, written] =
            co_await asio::async_write(socket, asio::buffer(piece.data(), n), kTuple);
        if (ec) co_return;
        sent += written;
        pacer.took(written);
    }
}

// Handles every request on one connection in turn (keep-alive); leftover bytes in `buffer` belong
// to the next request.
asio::awaitable<void> FixtureServer::Impl::serve(tcp::socket socket) {
    std::string buffer;
    std::vector<char> chunk(kMaxPieceBytes);
    std::optional<Pacer> sink;  // one per connection, kept across its requests
    for (;;) {
        std::size_t head_end;
        while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (buffer.size() > kMaxHeadBytes) co_return;
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kTuple);
            if (ec) co_return;
            buffer.append(chunk.data(), n);
        }
        const std::string head = buffer.substr(0, head_end);
        buffer.erase(0, head_end + 4);

        LoggedRequest request;
        request.arrived = Clock::now();
        std::uint64_t content_length = 0;
        std::size_t line_start = 0;
        bool first = true;
        // The `<=` admits the last line, which has no trailing CRLF; it ends at the head's size,
        // and line_start then moves past it.
        while (line_start <= head.size()) {
            std::size_t line_end = head.find("\r\n", line_start);
            if (line_end == std::string::npos) line_end = head.size();
            const std::string_view line(head.data() + line_start, line_end - line_start);
            line_start = line_end + 2;
            if (first) {
                first = false;
                const auto sp1 = line.find(' ');
                const auto sp2 = line.find(' ', sp1 + 1);
                // A request line without two spaces ends the connection with no response.
                if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) co_return;
                request.method = std::string(line.substr(0, sp1));
                request.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
                continue;
            }
            const auto colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            const auto name = trim(line.substr(0, colon));
            const auto value = trim(line.substr(colon + 1));
            if (same_name(name, "content-length"))
                std::from_chars(value.data(), value.data() + value.size(), content_length);
            request.headers.emplace_back(std::string(name), std::string(value));
        }
        const std::string path = request.target.substr(0, request.target.find('?'));

        std::optional<Route> route;
        int status = 404;
        Millis head_delay{0};
        std::size_t index;
        {
            std::lock_guard lock(mu);
            index = log.size();
            log.push_back(request);
            if (auto it = routes.find(path); it != routes.end()) {
                route = it->second;
                // Hits count per path from zero, and the last entry repeats: with statuses {503,
                // 503, 200}, the first two requests get 503 and every later one gets 200.
                const std::size_t hit = hits[path]++;
                status = route->statuses.empty()
                             ? 200
                             : route->statuses[std::min(hit, route->statuses.size() - 1)];
                head_delay = route->head_delays.empty()
                                 ? route->head_delay
                                 : route->head_delays[std::min(hit, route->head_delays.size() - 1)];
            }
        }

        // The request body, paced like a slow receiver when the route asks for it.
        const double sink_rate = route ? route->sink_rate : 0;
        // The pacer is kept while the rate stays the same, so credit or debt carries over between
        // requests on this connection.
        if (!sink || sink->rate() != sink_rate) sink.emplace(sink_rate);
        std::uint64_t body_read = 0;
        while (body_read < content_length) {
            // Bytes already read along with the head are consumed first and charged to the pacer,
            // and never more than the body's length, so a pipelined next request stays in the
            // buffer.
            if (!buffer.empty()) {
                const std::size_t take = static_cast<std::size_t>(
                    std::min<std::uint64_t>(buffer.size(), content_length - body_read));
                buffer.erase(0, take);
                body_read += take;
                sink->took(take);
            } else {
                std::size_t n = sink->allowance();
                n = static_cast<std::size_t>(
                    std::min<std::uint64_t>(n, content_length - body_read));
                if (n == 0) {
                    co_await pause_for(sink->wait_seconds());
                    continue;
                }
                auto [ec, got] =
                    co_await socket.async_read_some(asio::buffer(chunk.data(), n), kTuple);
                if (ec) co_return;
                body_read += got;
                sink->took(got);
            }
            // The logged byte count is updated after each step, so a test can watch a slow upload
            // progress.
            std::lock_guard lock(mu);
            log[index].body_bytes = body_read;
        }

        // The request is logged and its body read, but no response is ever sent; the coroutine
        // waits for the client to close.
        if (route && route->never_answer) {
            co_await wait_until_closed(socket);
            co_return;
        }
        if (head_delay.count() > 0) {
            asio::steady_timer timer(context);
            timer.expires_after(head_delay);
            co_await timer.async_wait(asio::use_awaitable);
        }

        const bool endless = route && route->endless_rate;
        const auto generated = route ? route->generated_length : std::nullopt;
        const std::string body = route ? route->body : std::string("not found");
        // The Content-Length is the endless constant, the generated length, or the size of the
        // literal body, in that order of precedence.
        const std::uint64_t length = endless     ? kEndlessLength
                                     : generated ? *generated
                                                 : body.size();
        std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\n", status,
                                      reason_phrase(status), length);
        if (route)
            for (const auto& [k, v] : route->headers) out += fmt::format("{}: {}\r\n", k, v);
        out += "\r\n";
        if (!endless && !generated) out += body;
        auto [ec, written] = co_await asio::async_write(socket, asio::buffer(out), kTuple);
        if (ec) co_return;
        if (endless) {
            // An endless route sends 'x' bytes at its rate; with `stall_after` it stops after that
            // many and holds the connection, and without it, it sends until a write fails.
            co_await send_paced(socket, *route->endless_rate, route->stall_after, true);
            co_return;
        }
        // A generated body is sent unpaced (rate 0) up to its exact length, and the loop then
        // serves the next request on this connection.
        if (generated) co_await send_paced(socket, 0, *generated, false);
    }
}

// Binds port 0 on loopback so the system picks a free port; `port_` reads back the chosen one.
FixtureServer::FixtureServer() : impl_(std::make_unique<Impl>()) {
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    asio::co_spawn(impl_->context, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([impl = impl_.get()] { impl->context.run(); });
}

// Stopping the context ends every coroutine at its next wait, after which the thread's `run`
// returns and can be joined.
FixtureServer::~FixtureServer() {
    impl_->context.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FixtureServer::url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

// Replacing a route also resets its hit count, so status and delay sequences start again from
// their first entry.
void FixtureServer::route(std::string path, Route route) {
    std::lock_guard lock(impl_->mu);
    impl_->hits.erase(path);
    impl_->routes.insert_or_assign(std::move(path), std::move(route));
}

std::vector<LoggedRequest> FixtureServer::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->log;
}

std::vector<LoggedRequest> FixtureServer::requests(std::string_view path) const {
    std::vector<LoggedRequest> out;
    std::lock_guard lock(impl_->mu);
    for (const auto& r : impl_->log)
        if (std::string_view(r.target).substr(0, r.target.find('?')) == path) out.push_back(r);
    return out;
}

}  // namespace qorb::http::testing
