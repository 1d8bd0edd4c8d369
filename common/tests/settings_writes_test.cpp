// The crash-reporting opt-out must never read as "on" while the service rewrites it: not for a
// reader that comes in during a write, and not after the service was killed in the middle of
// one. A file that is empty or cut short counts as on, so each write must replace the whole
// file at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "common/settings.hpp"
#include "common/testing/temp_dir.hpp"

namespace qorb::common {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class SettingsWrites : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(root_.empty());
        file_ = (root_ / "QORB" / "settings.json").string();
        ASSERT_TRUE(write_crash_reporting_setting(file_, false).has_value());
    }

    qorb::testing::TempDir dir_;
    const fs::path root_ = dir_.path;
    std::string file_;
};

// Writers rewrite "off" over and over while readers read it; not one read may come out "on".
TEST_F(SettingsWrites, ConcurrentReadersNeverSeeTheOptOutAsOn) {
    constexpr int kWrites = 300, kMaxReads = 20'000;
    const auto deadline = Clock::now() + 60s;
    std::atomic<int> writers_left{2};
    std::atomic<int> reads{0}, seen_on{0}, failed_writes{0};

    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w)
        threads.emplace_back([&] {
            for (int i = 0; i < kWrites && Clock::now() < deadline; ++i)
                if (!write_crash_reporting_setting(file_, false)) ++failed_writes;
            --writers_left;
        });
    for (int r = 0; r < 4; ++r)
        threads.emplace_back([&] {
            for (int i = 0; i < kMaxReads && writers_left > 0 && Clock::now() < deadline; ++i) {
                ++reads;
                if (read_crash_reporting_setting(file_)) ++seen_on;
            }
        });
    for (auto& t : threads) t.join();

    EXPECT_EQ(failed_writes, 0);
    EXPECT_GT(reads, 0);
    EXPECT_EQ(seen_on, 0) << "of " << reads << " reads";
    EXPECT_FALSE(read_crash_reporting_setting(file_));
}

// A writer killed at any moment of a write leaves the old or the new setting, both "off".
TEST_F(SettingsWrites, KillingTheWriterNeverLeavesTheOptOutOn) {
    constexpr int kRounds = 100;
    const auto deadline = Clock::now() + 120s;
    int rounds = 0, left_on = 0;
    for (; rounds < kRounds && Clock::now() < deadline; ++rounds) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::alarm(30);  // never outlives a parent that went away
            for (;;) (void)write_crash_reporting_setting(file_, false);
        }
        // Killed at a different point of its loop each round.
        std::this_thread::sleep_for(std::chrono::microseconds(500 + 137 * rounds));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        if (read_crash_reporting_setting(file_)) ++left_on;
    }
    EXPECT_EQ(rounds, kRounds) << "ran out of time";
    EXPECT_EQ(left_on, 0) << "of " << rounds << " kills";
}

}  // namespace
}  // namespace qorb::common
