/*
 * Tests NetworkSetup's DNS handling against a temporary root and a RecordingRunner. setup_dns
 * checks every server, writes a resolver file with one nameserver line each, and sends the
 * configuration store a script on scutil's standard input. It then flushes the caches.
 * teardown_dns removes the store entry and the file, and it also flushes. The fixture gives each
 * test its own root and removes that root afterwards.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "daemon/src/tunnel/tests/unit/network_harness.hpp"
#include "platform/process/testing/recording_runner.hpp"

namespace qorb::daemon::tunnel::platform {
namespace {

using namespace testing;
using process::testing::RecordingRunner;

// The two cache flushes that follow every set-up and teardown, in this order.
const std::vector<std::string> kFlush = {"dscacheutil -flushcache", "killall -HUP mDNSResponder"};

// The macOS system configuration store's commands, byte for byte.
const std::string kStoreSet =
    "d.init\n"
    "d.add ServerAddresses * 10.66.0.1 fd66::1\n"
    "d.add SupplementalMatchDomains * \"\"\n"
    "set State:/Network/Service/net.qorb.daemon/DNS\n"
    "quit\n";
const std::string kStoreRemove = "remove State:/Network/Service/net.qorb.daemon/DNS\nquit\n";

// `n` set-ups or teardowns: the store's command, then the flushes.
std::vector<std::string> store_then_flush(int n) {
    std::vector<std::string> lines;
    for (int i = 0; i < n; ++i) {
        lines.push_back("scutil");
        lines.insert(lines.end(), kFlush.begin(), kFlush.end());
    }
    return lines;
}

class Dns : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test name keep concurrent runs and different tests apart. Any
        // leftover directory from an earlier run is cleared first.
        root_ = std::filesystem::temp_directory_path() /
                ("qorb-dns-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    std::filesystem::path file() const { return root_ / "etc" / "resolver" / "qorb"; }
    std::string read_file() const {
        // Binary mode, so the exact bytes, newlines included, are compared.
        std::ifstream in(file(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::filesystem::path root_;
    RecordingRunner runner_;
};

TEST_F(Dns, WritesOneLinePerServerThenFlushes) {
    NetworkSetup net(runner_, root_);
    EXPECT_EQ(net.resolver_file(), file());
    // Takes whatever was already captured, so the comparison below sees only setup_dns's lines.
    take_log();
    ASSERT_TRUE(run_sync(net.setup_dns({"10.66.0.1", "fd66::1"})).has_value());
    EXPECT_EQ(read_file(), "nameserver 10.66.0.1\nnameserver fd66::1\n");
    EXPECT_EQ(runner_.lines(), store_then_flush(1));
    // The first recorded call is scutil, and its script arrives on standard input.
    EXPECT_EQ(runner_.calls().front().input, kStoreSet);
    EXPECT_EQ(take_log(), (std::vector<std::string>{"INFO DNS configured via " + file().string(),
                                                    "DEBUG DNS cache flushed"}));

    // Replaced as a whole: a shorter list leaves nothing of the longer one behind.
    ASSERT_TRUE(run_sync(net.setup_dns({"10.66.0.2"})).has_value());
    EXPECT_EQ(read_file(), "nameserver 10.66.0.2\n");
    // Calls 0 to 2 belong to the first set-up, so call 3 is the second set-up's scutil.
    EXPECT_EQ(runner_.calls()[3].input,
              "d.init\nd.add ServerAddresses * 10.66.0.2\n"
              "d.add SupplementalMatchDomains * \"\"\n"
              "set State:/Network/Service/net.qorb.daemon/DNS\nquit\n");
    // No servers: the system keeps its own resolvers.
    ASSERT_TRUE(run_sync(net.setup_dns({})).has_value());
    EXPECT_TRUE(std::filesystem::exists(file()));
    EXPECT_EQ(read_file(), "");
    // With no servers, scutil is not run, only the two flushes: 3 + 3 + 2 = 8 commands.
    EXPECT_EQ(runner_.lines().size(), 8u);
    EXPECT_EQ(runner_.lines().back(), kFlush.back());
}

TEST_F(Dns, ConfigurationStoreFailuresAreReportedAfterTheRest) {
    NetworkSetup net(runner_, root_);
    // scutil's standard error ends up in the message. The file was already written, so the store
    // step comes after the write.
    runner_.push(failed("scutil: store unavailable\n"));
    auto set = run_sync(net.setup_dns({"10.66.0.1", "fd66::1"}));
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().text(),
              "Command execution failed: Failed to set the system DNS servers: scutil: store "
              "unavailable");
    EXPECT_EQ(read_file(), "nameserver 10.66.0.1\nnameserver fd66::1\n");

    // Failing to start scutil at all becomes an IO error rather than a command failure.
    runner_.push(std::unexpected(std::string("scutil: No such file or directory")));
    auto removed = run_sync(net.teardown_dns());
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().text(), "IO error: scutil: No such file or directory");
    EXPECT_FALSE(std::filesystem::exists(file())) << "the file goes all the same";
    // Both calls flushed despite their failures: two rounds of scutil plus two flushes.
    EXPECT_EQ(runner_.lines(), store_then_flush(2));

    // Ended by a signal, it has nothing on standard error to quote: its end is the reason.
    runner_.push(killed());
    auto killed_set = run_sync(net.setup_dns({"10.66.0.1"}));
    ASSERT_FALSE(killed_set.has_value());
    EXPECT_EQ(killed_set.error().text(),
              "Command execution failed: Failed to set the system DNS servers: scutil was ended "
              "by a signal");
}

// Every server is checked before anything is written or run. A valid first server next to one bad
// entry leaves the earlier file intact. A newline, a host name, a prefix and an empty string are
// each refused.
TEST_F(Dns, RefusesAnythingButAddressesAndWritesNothing) {
    RecordingRunner before;
    // A separate runner writes the starting file, so runner_ records only the refused calls.
    ASSERT_TRUE(run_sync(NetworkSetup(before, root_).setup_dns({"10.66.0.1"})).has_value());
    NetworkSetup net(runner_, root_);
    for (std::string bad :
         {"10.66.0.1\nnameserver 203.0.113.9", "dns.example", "10.66.0.1/32", ""}) {
        auto r = run_sync(net.setup_dns({"10.66.0.3", bad}));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().text(), "Invalid DNS server address: " + bad);
    }
    EXPECT_EQ(read_file(), "nameserver 10.66.0.1\n");
    EXPECT_TRUE(runner_.calls().empty());
}

// Pushed answers are used in order, then the default. Set-up's scutil succeeds and both its
// flushes fail. Teardown's scutil succeeds and both its flushes fail. That makes six commands, and
// both calls still succeed.
TEST_F(Dns, FlushFailuresNeverFail) {
    const std::expected<process::Output, std::string> missing =
        std::unexpected(std::string("dscacheutil: No such file or directory"));
    for (const auto& answer : {std::expected<process::Output, std::string>(ok()), missing, missing,
                               std::expected<process::Output, std::string>(ok())})
        runner_.push(answer);
    runner_.set_default(missing);
    NetworkSetup net(runner_, root_);
    EXPECT_TRUE(run_sync(net.setup_dns({"10.66.0.1"})).has_value());
    EXPECT_TRUE(run_sync(net.teardown_dns()).has_value());
    EXPECT_EQ(runner_.lines().size(), 6u);
}

TEST_F(Dns, TeardownRemovesTheFileAndAlwaysFlushes) {
    NetworkSetup net(runner_, root_);
    ASSERT_TRUE(run_sync(net.setup_dns({"10.66.0.1"})).has_value());
    take_log();
    ASSERT_TRUE(run_sync(net.teardown_dns()).has_value());
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_EQ(take_log(), (std::vector<std::string>{"INFO Removed DNS resolver file",
                                                    "DEBUG DNS cache flushed"}));
    // No file: still flushed, still a success.
    ASSERT_TRUE(run_sync(net.teardown_dns()).has_value());
    EXPECT_EQ(take_log(), std::vector<std::string>{"DEBUG DNS cache flushed"});
    EXPECT_EQ(runner_.lines(), store_then_flush(3));
    // Teardown always gives the system its resolvers back, whatever the file's state.
    for (std::size_t i : {3u, 6u}) EXPECT_EQ(runner_.calls()[i].input, kStoreRemove);
}

TEST_F(Dns, UnwritableDirectoryIsAnIoError) {
    // A regular file named etc blocks creating etc/resolver, so the write fails before any command
    // runs.
    std::ofstream(root_ / "etc") << "a file where the directory should be";
    NetworkSetup net(runner_, root_);
    auto r = run_sync(net.setup_dns({"10.66.0.1"}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, PlatformError::Kind::Io);
    EXPECT_TRUE(r.error().text().starts_with("IO error: ")) << r.error().text();
    EXPECT_TRUE(runner_.calls().empty());
}

}  // namespace
}  // namespace qorb::daemon::tunnel::platform
