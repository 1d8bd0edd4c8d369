#include "platform/process/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/process/testing/recording_runner.hpp"
#include "runtime/runtime.hpp"

namespace qorb::process {
namespace {

// A run awaited on a runtime, from a thread outside it.
std::expected<Output, std::string> awaited(Invocation inv) {
    runtime::Runtime rt(2);
    std::promise<std::expected<Output, std::string>> done;
    asio::co_spawn(
        rt.executor(),
        [&]() -> asio::awaitable<void> {
            auto running = run_child(std::move(inv));
            done.set_value(co_await std::move(running));
        },
        asio::detached);
    return done.get_future().get();
}

// Every case holds for both ways of running: waited for on this thread, and awaited.
struct Way {
    const char* name;
    std::expected<Output, std::string> (*run)(Invocation);
};
const Way kWays[] = {
    {"waited for", [](Invocation inv) { return process::run(inv); }},
    {"awaited", &awaited},
};

TEST(Process, CapturesOutputStatusAndArgvUnchanged) {
    for (const auto& way : kWays) {
        SCOPED_TRACE(way.name);
        // Arguments reach the program byte for byte: no shell sees them.
        auto r = way.run({"/bin/sh",
                          {"-c", "printf '%s|' \"$@\"; echo err >&2; exit 3", "sh", "$(id)", "a b",
                           "'\"\\", ""}});
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(r->out, "$(id)|a b|'\"\\||");
        EXPECT_EQ(r->err, "err\n");
        EXPECT_EQ(r->status, 3);
        EXPECT_FALSE(r->success());
    }
}

TEST(Process, FeedsStandardInput) {
    for (const auto& way : kWays) {
        SCOPED_TRACE(way.name);
        std::string big(1 << 20, 'x');
        auto r = way.run({"/bin/cat", {}, std::nullopt, big});
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->out.size(), big.size());
        EXPECT_TRUE(r->success());
        // A child that reads none of its input and ends: what it did not take is dropped.
        auto ignoring = way.run({"/bin/true", {}, std::nullopt, big});
        ASSERT_TRUE(ignoring.has_value());
        EXPECT_TRUE(ignoring->success());
    }
}

TEST(Process, TimeoutKillsTheChild) {
    for (const auto& way : kWays) {
        SCOPED_TRACE(way.name);
        auto r = way.run(
            {"/bin/sh", {"-c", "echo started; exec sleep 10"}, std::chrono::milliseconds(300)});
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(r->timed_out);
        EXPECT_EQ(r->status, 128 + SIGKILL);
        EXPECT_EQ(r->signal, SIGKILL);
        EXPECT_EQ(r->out, "started\n");
    }
}

TEST(Process, AnEndThatCannotBeCollectedIsNeverSuccess) {
    for (const auto& way : kWays) {
        SCOPED_TRACE(way.name);
        // With SIGCHLD ignored the kernel collects children itself and waitpid finds none: the
        // outcome is unknown and must not read as an exit with status 0.
        auto previous = ::signal(SIGCHLD, SIG_IGN);
        auto r = way.run({"/bin/true", {}});
        ::signal(SIGCHLD, previous);
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(r->wait_error, "No child processes");
        EXPECT_EQ(r->status, -1);
        EXPECT_FALSE(r->success());
    }
}

TEST(Process, MissingProgramIsAnError) {
    for (const auto& way : kWays) {
        SCOPED_TRACE(way.name);
        auto r = way.run({"/nonexistent/program", {}});
        EXPECT_FALSE(r.has_value());
    }
}

// The children a test starts, each of which writes its pid to one file; all are ended by
// their pids whatever happens.
class PidFile {
  public:
    PidFile()
        : path_(std::filesystem::temp_directory_path() /
                ("qorb-process-pids-" + std::to_string(::getpid()))) {
        std::filesystem::remove(path_);
    }
    ~PidFile() {
        end_all();
        std::filesystem::remove(path_);
    }
    const std::filesystem::path& path() const { return path_; }
    std::vector<pid_t> pids() const {
        std::ifstream in(path_);
        std::vector<pid_t> out;
        for (pid_t pid; in >> pid;) out.push_back(pid);
        return out;
    }
    void end_all() const {
        for (pid_t pid : pids()) ::kill(pid, SIGKILL);
    }

  private:
    std::filesystem::path path_;
};

TEST(Process, ChildrenThatNeverEndHoldNoThread) {
    // More children than the blocking pool has threads, each running until the test ends it:
    // all of them run at once, and blocking calls beside them still run.
    constexpr std::size_t kChildren = runtime::kBlockingThreads + 8;
    PidFile pids;
    SystemRunner sys;
    runtime::Runtime rt(2);
    std::mutex mu;
    std::vector<int> signals;
    for (std::size_t i = 0; i < kChildren; ++i)
        asio::co_spawn(
            rt.executor(),
            [&]() -> asio::awaitable<void> {
                Invocation forever{
                    "/bin/sh",
                    {"-c", "echo $$ >> \"$0\"; exec sleep 600", pids.path().string()},
                    std::chrono::seconds(120)};
                auto running = sys.run_async(std::move(forever));
                auto r = co_await std::move(running);
                std::lock_guard lock(mu);
                signals.push_back(r ? r->signal : -1);
            },
            asio::detached);
    for (int i = 0; i < 1000 && pids.pids().size() < kChildren; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(pids.pids().size(), kChildren);

    for (const auto kind : {runtime::BlockingKind::children, runtime::BlockingKind::files}) {
        std::promise<void> done;
        asio::co_spawn(
            rt.executor(),
            [&]() -> asio::awaitable<void> {
                auto nothing = [] {};
                co_await runtime::blocking(kind, std::move(nothing));
                done.set_value();
            },
            asio::detached);
        EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }

    pids.end_all();
    const auto all_ended = [&] {
        std::lock_guard lock(mu);
        return signals.size() == kChildren;
    };
    for (int i = 0; i < 1000 && !all_ended(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard lock(mu);
    EXPECT_EQ(signals, std::vector<int>(kChildren, SIGKILL));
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
            auto r = co_await sys.run_async(std::move(echo));
            done.set_value(r ? r->out : r.error());
        },
        asio::detached);
    EXPECT_EQ(done.get_future().get(), "hi\n");
}

}  // namespace
}  // namespace qorb::process
