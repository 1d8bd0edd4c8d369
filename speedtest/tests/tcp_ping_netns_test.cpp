// The probe inside a network namespace of the test's own: an address whose link answers
// nothing (a veth pair whose far side has no such address: the SYN is never answered), an
// unrouted address, and a name that cannot be resolved without a network.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/process/process.hpp"
#include "runtime/runtime.hpp"
#include "runtime/testing/waits.hpp"
#include "speedtest/tcp_ping.hpp"

namespace qorb::speedtest {
namespace {

using namespace std::chrono_literals;

void skip_or_fail(const std::string& why) {
    const char* ci = std::getenv("CI");
    if (ci && std::string(ci) == "true") FAIL() << why;
    GTEST_SKIP() << why;
}

std::string ip_tool() {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip"})
        if (std::filesystem::exists(p)) return p;
    return "";
}

TEST(TcpPingNetns, TimeOutUnreachableAndUnresolvable) {
    if (geteuid() != 0) return skip_or_fail("needs root for a network namespace");
    const std::string ip = ip_tool();
    if (ip.empty()) return skip_or_fail("needs the ip tool (iproute2)");

    // Only this thread, and the threads and children it starts from now on, live in the new
    // namespace; it disappears with the process.
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "unshare: " << std::strerror(errno);
    const std::string a = "qa" + std::to_string(getpid()), b = "qb" + std::to_string(getpid());
    for (std::vector<std::string> args :
         {std::vector<std::string>{"link", "add", a, "type", "veth", "peer", "name", b},
          {"addr", "add", "198.18.77.1/24", "dev", a},
          {"link", "set", a, "up"},
          {"link", "set", b, "up"}}) {
        auto out = process::run({.program = ip, .args = args, .timeout = 10s});
        ASSERT_TRUE(out.has_value()) << out.error();
        if (!out->success()) return skip_or_fail("ip " + args[0] + " failed: " + out->err);
    }

    runtime::Runtime rt(4);
    auto run = [&](std::string host, std::uint16_t port, std::uint32_t timeout_ms) {
        auto task = tcp_ping(std::move(host), port, timeout_ms);
        return qorb::runtime::testing::start(rt, std::move(task)).get();
    };

    const auto start = std::chrono::steady_clock::now();
    auto silent = run("198.18.77.2", 80, 400);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(silent.has_value());
    EXPECT_EQ(silent.error(), "Connection timed out");
    // The limit ends the attempt; the system's own would take minutes of SYN retries.
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 10s);

    auto unrouted = run("198.19.0.1", 80, 5000);
    ASSERT_FALSE(unrouted.has_value());
    EXPECT_EQ(unrouted.error(), "Connection failed: Network is unreachable");

    // The limit covers the connection only: a failed lookup answers however large it is.
    auto unknown = run("qorb-probe.invalid", 80, 60000);
    ASSERT_FALSE(unknown.has_value());
    EXPECT_TRUE(unknown.error().starts_with("DNS lookup failed: ")) << unknown.error();

    // Brackets make an IPv6 literal only; around an IPv4 address they make a name that the
    // resolver refuses (here without a network to ask).
    auto bracketed = run("[198.18.77.1]", 80, 5000);
    ASSERT_FALSE(bracketed.has_value());
    EXPECT_TRUE(bracketed.error().starts_with("DNS lookup failed: ")) << bracketed.error();
}

}  // namespace
}  // namespace qorb::speedtest
