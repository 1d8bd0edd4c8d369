#include "platform/process/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <future>

#include "platform/process/testing/recording_runner.hpp"
#include "runtime/runtime.hpp"

namespace qorb::process {
namespace {

TEST(Process, CapturesOutputStatusAndArgvUnchanged) {
    // Arguments reach the program byte for byte: no shell sees them.
    auto r = run(
        {"/bin/sh",
         {"-c", "printf '%s|' \"$@\"; echo err >&2; exit 3", "sh", "$(id)", "a b", "'\"\\", ""}});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->out, "$(id)|a b|'\"\\||");
    EXPECT_EQ(r->err, "err\n");
    EXPECT_EQ(r->status, 3);
    EXPECT_FALSE(r->success());
}

TEST(Process, FeedsStandardInput) {
    std::string big(1 << 20, 'x');
    auto r = run({"/bin/cat", {}, std::nullopt, big});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->out.size(), big.size());
    EXPECT_TRUE(r->success());
}

TEST(Process, TimeoutKillsTheChild) {
    auto r = run({"/bin/sleep", {"10"}, std::chrono::milliseconds(100)});
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->status, 128 + SIGKILL);
    EXPECT_EQ(r->signal, SIGKILL);
}

TEST(Process, AnEndThatCannotBeCollectedIsNeverSuccess) {
    // With SIGCHLD ignored the kernel collects children itself and waitpid finds none: the
    // outcome is unknown and must not read as an exit with status 0.
    auto previous = ::signal(SIGCHLD, SIG_IGN);
    auto r = run({"/bin/true", {}});
    ::signal(SIGCHLD, previous);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->wait_error, "No child processes");
    EXPECT_EQ(r->status, -1);
    EXPECT_FALSE(r->success());
}

TEST(Process, MissingProgramIsAnError) {
    auto r = run({"/nonexistent/program", {}});
    EXPECT_FALSE(r.has_value());
}

TEST(Process, SystemToolsResolveInTheBuildToolsDirectory) {
    EXPECT_EQ(system_tool("route"), std::filesystem::path(QORB_BUILD_DIR) / "tools" / "route");
}

TEST(Process, RecordingRunnerAnswersInOrderThenDefault) {
    testing::RecordingRunner rec;
    rec.push(Output{1, "", "boom", false});
    auto a = rec.run({"route", {"-n", "add"}});
    auto b = rec.run({"ifconfig", {}});
    EXPECT_EQ(a->status, 1);
    EXPECT_EQ(b->status, 0);
    EXPECT_EQ(rec.lines(), (std::vector<std::string>{"route -n add", "ifconfig"}));
}

TEST(Process, RunAsyncResumesOnTheRuntime) {
    runtime::Runtime rt(2);
    SystemRunner sys;
    std::promise<std::string> done;
    asio::co_spawn(
        rt.executor(),
        [&]() -> asio::awaitable<void> {
            // g++ 12 miscompiles a braced list holding a nested list inside co_await: name it.
            Invocation echo{"/bin/echo", {"hi"}};
            auto r = co_await run_async(sys, std::move(echo));
            done.set_value(r ? r->out : r.error());
        },
        asio::detached);
    EXPECT_EQ(done.get_future().get(), "hi\n");
}

}  // namespace
}  // namespace qorb::process
