#include "app/src/shell/single_instance.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

namespace qorb::app::shell {
namespace {

using namespace std::chrono_literals;

struct Handovers {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::vector<std::string>, std::string>> seen;

    SingleInstance::OnSecond callback() {
        return [this](std::vector<std::string> args, std::string cwd) {
            std::lock_guard lock(mutex);
            seen.emplace_back(std::move(args), std::move(cwd));
            changed.notify_all();
        };
    }
    bool wait_for(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 30s, [&] { return seen.size() >= count; });
    }
};

struct SingleInstanceTest : ::testing::Test {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("qorb-instance-" + std::to_string(::getpid()));
    void SetUp() override {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
};

TEST_F(SingleInstanceTest, LaterLaunchesHandOverToTheFirstAndEnd) {
    // A socket file left by an instance that crashed must not get in the way.
    std::ofstream(dir / "net.qorb.app.sock") << "stale";
    Handovers first;
    auto guard = SingleInstance::acquire(dir, {"qorb"}, "/", first.callback());
    ASSERT_TRUE(guard) << guard.error();
    ASSERT_NE(*guard, nullptr);

    auto second =
        SingleInstance::acquire(dir, {"qorb", "--x", "ü"}, "/home/u", Handovers{}.callback());
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, nullptr);
    auto third = SingleInstance::acquire(dir, {"qorb"}, "/tmp", Handovers{}.callback());
    ASSERT_TRUE(third);
    EXPECT_EQ(*third, nullptr);

    ASSERT_TRUE(first.wait_for(2));
    EXPECT_EQ(first.seen[0].first, (std::vector<std::string>{"qorb", "--x", "ü"}));
    EXPECT_EQ(first.seen[0].second, "/home/u");
    EXPECT_EQ(first.seen[1].second, "/tmp");

    // Once the first ends, the next launch is the first again.
    guard->reset();
    EXPECT_FALSE(std::filesystem::exists(dir / "net.qorb.app.sock"));
    Handovers next;
    auto again = SingleInstance::acquire(dir, {"qorb"}, "/", next.callback());
    ASSERT_TRUE(again);
    EXPECT_NE(*again, nullptr);
}

TEST_F(SingleInstanceTest, AnUnusableDirectoryIsAnError) {
    EXPECT_FALSE(SingleInstance::acquire(dir / "missing", {}, "/", {}));
}

}  // namespace
}  // namespace qorb::app::shell
