// tcp_ping in a network namespace of its own with nothing in it: no address is reachable and
// no name resolves, and the answers say so instead of waiting for the limit.
#include <gtest/gtest.h>
#include <sched.h>

#include <future>
#include <thread>

#include "app/src/speedtest/speedtest_commands.hpp"
#include "runtime/runtime.hpp"
#include "runtime/testing/waits.hpp"
#include "tests/lib/netns.hpp"

namespace qorb::app::speedtest {
namespace {

TEST(TcpPingCommand, InAnEmptyNetworkNamespace) {
    QORB_REQUIRE_SYSTEM("ip");
    std::vector<std::string> answers;
    // Threads live in the namespace of the thread that made them: this one unshares first.
    std::thread inside([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            answers.push_back("unshare failed");
            return;
        }
        runtime::Runtime rt(4);
        auto commands = speedtest_commands(nullptr);
        for (auto args :
             {nlohmann::json{{"host", "198.18.0.1"}, {"port", 22}, {"timeoutMs", 5000}},
              nlohmann::json{{"host", "127.0.0.1"}, {"port", 22}, {"timeoutMs", 5000}},
              nlohmann::json{{"host", "qorb.invalid"}, {"port", 22}, {"timeoutMs", 5000}}}) {
            auto outcome =
                runtime::testing::run(rt, commands[2].run(CommandCall{"tcp_ping", args}));
            answers.push_back(outcome ? outcome->dump() : outcome.error());
        }
    });
    inside.join();
    ASSERT_EQ(answers.size(), 3u) << (answers.empty() ? "" : answers[0]);
    EXPECT_EQ(answers[0], "Connection failed: Network is unreachable");
    EXPECT_EQ(answers[1], "Connection failed: Network is unreachable");
    EXPECT_TRUE(answers[2].starts_with("DNS lookup failed: ")) << answers[2];
}

}  // namespace
}  // namespace qorb::app::speedtest
