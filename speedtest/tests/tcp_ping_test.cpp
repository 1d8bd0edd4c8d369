#include "speedtest/tcp_ping.hpp"

#include <gtest/gtest.h>

#include "speedtest/tests/harness.hpp"

namespace qorb::speedtest {
namespace {

using asio::ip::tcp;

// Listens on every local address (both families when the host has IPv6), so "localhost"
// connects whichever address the resolver lists first.
tcp::acceptor any_listener(asio::io_context& io) {
    try {
        tcp::acceptor dual(io, tcp::v6());
        dual.set_option(asio::ip::v6_only(false));
        dual.bind({tcp::v6(), 0});
        dual.listen();
        return dual;
    } catch (const std::system_error&) {
        return tcp::acceptor(io, {tcp::v4(), 0});
    }
}

TEST(TcpPing, AnswersTheConnectionTimeOrTheFailure) {
    runtime::Runtime rt(4);
    asio::io_context io;
    auto listener = any_listener(io);
    const auto open_port = listener.local_endpoint().port();
    const auto closed = testkit::closed_port();

    struct Case {
        std::string host;
        std::uint16_t port;
        std::uint32_t timeout_ms;
        std::string error;  // empty: a time is expected
    };
    // Limits far above the bound below: an answer that waited for its limit shows. A refusal
    // is told in the system's words alone; the page times the call itself to rank it.
    const std::vector<Case> cases{
        {"127.0.0.1", open_port, 60'000, ""},
        {"localhost", open_port, 60'000, ""},
        {"127.0.0.1", closed, 60'000, "Connection failed: Connection refused"},
        {"127.0.0.1", open_port, 0, "Connection timed out"},
        {std::string("127.0.0.1\0.example", 18), open_port, 60'000,
         "DNS lookup failed: the host name contains a NUL character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host + " " + std::to_string(c.timeout_ms));
        const auto start = std::chrono::steady_clock::now();
        auto ms = testkit::run_on(rt, tcp_ping(c.host, c.port, c.timeout_ms));
        const auto took = std::chrono::steady_clock::now() - start;
        if (c.error.empty()) {
            ASSERT_TRUE(ms.has_value()) << ms.error();
            EXPECT_LE(*ms, std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
        } else {
            ASSERT_FALSE(ms.has_value()) << *ms;
            EXPECT_EQ(ms.error(), c.error);
            EXPECT_LT(took, std::chrono::seconds(30)) << "a refusal comes well before the limit";
        }
    }
}

}  // namespace
}  // namespace qorb::speedtest
