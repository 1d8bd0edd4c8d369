/*
 * Measures TCP connect latency. The host is used as a literal address when it parses as one;
 * otherwise getaddrinfo resolves it through runtime::blocking, and only the first IPv4 or IPv6
 * result is kept. The connect then races a timer anchored at the start time, and the time since
 * that start is returned once the socket is closed. Every failure becomes one of the fixed error
 * texts.
 */
#include "speedtest/tcp_ping.hpp"

#include <fmt/format.h>
#include <netdb.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <cstring>
#include <variant>

#include "runtime/runtime.hpp"

namespace qorb::speedtest {

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct Resolved {
    std::optional<tcp::endpoint> first;
    std::string error;  // set when the resolver failed
};

// getaddrinfo in the resolver's own order; only the first address is ever used.
Resolved resolve(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
        // EAI_SYSTEM means the reason is in errno rather than in the resolver's own code.
        const char* why = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
        return Resolved{std::nullopt, fmt::format("failed to lookup address information: {}", why)};
    }
    Resolved out;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6) {
            tcp::endpoint endpoint;
            // The endpoint takes the raw sockaddr bytes and length, so IPv4 and IPv6 results are
            // handled alike; other families in the list are skipped.
            std::memcpy(endpoint.data(), ai->ai_addr, ai->ai_addrlen);
            endpoint.resize(ai->ai_addrlen);
            out.first = endpoint;
            break;
        }
    }
    freeaddrinfo(list);
    // A lookup that succeeds with no IPv4 or IPv6 entry leaves both first and error empty, which
    // tcp_ping reports as no address found.
    return out;
}

// A literal address never goes to the resolver. Brackets belong to IPv6 only: "[1.2.3.4]" is
// a name, and the resolver refuses it.
std::optional<asio::ip::address> literal(std::string_view host) {
    asio::error_code ec;
    // Requiring a size above 2 keeps "[]" out of the IPv6 branch; it falls through to
    // make_address, fails there and goes to the resolver.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        auto v6 = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
        if (ec) return std::nullopt;
        return asio::ip::address(v6);
    }
    auto address = asio::ip::make_address(std::string(host), ec);
    if (ec) return std::nullopt;
    return address;
}

// Whole milliseconds, the fraction dropped, kept to the low 32 bits.
std::uint32_t elapsed_ms(Clock::time_point start) {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(took.count()));
}

}  // namespace

asio::awaitable<std::expected<std::uint32_t, std::string>> tcp_ping(std::string host,
                                                                    std::uint16_t port,
                                                                    std::uint32_t timeout_ms) {
    using namespace asio::experimental::awaitable_operators;
    const std::string address_text = fmt::format("{}:{}", host, port);

    // Both the address parser and the resolver read a C string and would stop at a NUL,
    // probing a host other than the one asked for.
    if (host.find('\0') != std::string::npos)
        co_return std::unexpected(
            std::string("DNS lookup failed: the host name contains a NUL character"));

    std::optional<tcp::endpoint> endpoint;
    if (auto address = literal(host)) {
        endpoint = tcp::endpoint(*address, port);
    } else {
        // The lambda owns copies of host and port, so it holds no reference into this coroutine
        // frame.
        auto lookup = [host, port] { return resolve(host, port); };
        Resolved resolved =
            co_await runtime::blocking(runtime::BlockingKind::lookups, std::move(lookup));
        if (!resolved.error.empty())
            co_return std::unexpected(fmt::format("DNS lookup failed: {}", resolved.error));
        endpoint = resolved.first;
    }
    if (!endpoint) co_return std::unexpected(fmt::format("No address found for {}", address_text));

    auto ex = co_await asio::this_coro::executor;
    const auto start = Clock::now();
    // A zero limit fails at once, before any socket is opened.
    if (timeout_ms == 0) co_return std::unexpected(std::string("Connection timed out"));
    tcp::socket socket(ex);
    asio::steady_timer timer(ex);
    timer.expires_at(start + std::chrono::milliseconds(timeout_ms));
    auto connect =
        socket.async_connect(*endpoint, asio::experimental::as_tuple(asio::use_awaitable));
    auto limit = timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    // The awaitable || operator returns whichever operation finishes first and cancels the other;
    // index 1 means the timer finished first, which is reported as a timeout.
    auto outcome = co_await (std::move(connect) || std::move(limit));
    if (outcome.index() == 1) co_return std::unexpected(std::string("Connection timed out"));
    const auto [ec] = std::get<0>(outcome);
    if (ec) co_return std::unexpected(fmt::format("Connection failed: {}", ec.message()));
    asio::error_code ignored;
    socket.close(ignored);
    // The time is read after closing, so it covers the close as well as the connect.
    co_return elapsed_ms(start);
}

}  // namespace qorb::speedtest
