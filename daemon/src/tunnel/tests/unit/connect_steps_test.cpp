// The parts of connect that decide before anything is created: validation, the endpoint,
// the interface addresses and the resource check.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "common/testing/log_capture.hpp"
#include "daemon/src/tunnel/connection.hpp"
#include "platform/process/testing/recording_runner.hpp"
#include "runtime/runtime.hpp"
#include "runtime/testing/waits.hpp"

namespace qorb::daemon::tunnel {
namespace {

using transport::VpnState;

// The fields follow TunnelConfig's order: private, public and preshared key, endpoint, addresses,
// allowed IPs, DNS (none here), MTU and keepalive.
TunnelConfig valid_config() {
    return {"YI4ve5w9tB1rsTUd3BdTZgQHnPpRp2ClAr8xvxI5HG8=",
            "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=",
            "FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=",
            "198.18.0.1:51820",
            {"10.66.0.2/32"},
            {"0.0.0.0/0"},
            std::nullopt,
            1420,
            25};
}

// An entry needs exactly one '/', an IP, and a decimal prefix that fits a byte and stays within
// the family's limit: 32 for IPv4, 128 for IPv6. A leading '+' is accepted but '-' is not. 256
// fails as too large for the type before the family limit is checked, so its message differs from
// the one for 33.
TEST(ParseInterfaceAddress, CidrEntriesAndTheirFaults) {
    struct Case {
        std::string entry;
        std::string error;  // empty: parses
        std::string ip = "";
        int prefix = -1;
    } cases[] = {
        {"10.0.0.2/24", "", "10.0.0.2", 24},
        {"10.0.0.2/+24", "", "10.0.0.2", 24},
        {"fd00::2/64", "", "fd00::2", 64},
        {"fd00::2/128", "", "fd00::2", 128},
        {"10.0.0.2/0", "", "10.0.0.2", 0},
        {"10.0.0.2",
         "Invalid address: Address must be in CIDR notation (e.g., 10.0.0.2/24): 10.0.0.2"},
        {"10.0.0.2/24/1",
         "Invalid address: Address must be in CIDR notation (e.g., 10.0.0.2/24): 10.0.0.2/24/1"},
        {"10.0.0.256/24",
         "Invalid address: Invalid IP address '10.0.0.256': invalid IP address syntax"},
        {"10.0.0.2/x", "Invalid address: Invalid prefix length 'x': invalid digit found in string"},
        {"10.0.0.2/",
         "Invalid address: Invalid prefix length '': cannot parse integer from empty string"},
        {"10.0.0.2/+", "Invalid address: Invalid prefix length '+': invalid digit found in string"},
        {"10.0.0.2/-1",
         "Invalid address: Invalid prefix length '-1': invalid digit found in string"},
        {"10.0.0.2/256",
         "Invalid address: Invalid prefix length '256': number too large to fit in target type"},
        {"10.0.0.2/33", "Invalid address: IPv4 prefix length must be <= 32: 10.0.0.2/33"},
        {"fd00::2/129", "Invalid address: IPv6 prefix length must be <= 128: fd00::2/129"},
    };
    for (const auto& c : cases) {
        auto r = parse_interface_address(c.entry);
        if (c.error.empty()) {
            ASSERT_TRUE(r.has_value()) << c.entry << ": " << r.error().text();
            // Successful parses are compared by the address's canonical text and its numeric
            // prefix.
            EXPECT_EQ(r->ip.to_string(), c.ip);
            EXPECT_EQ(r->prefix, c.prefix);
        } else {
            ASSERT_FALSE(r.has_value()) << c.entry;
            EXPECT_EQ(r.error().text(), c.error);
        }
    }
}

// check_resources takes the device's readiness, then the tunnel's. With both missing, only the
// device is named.
TEST(CheckResources, TheDeviceIsTestedFirst) {
    EXPECT_TRUE(check_resources(true, true).has_value());
    EXPECT_EQ(check_resources(false, false).error().text(),
              "Resource validation failed: TUN device not initialized");
    EXPECT_EQ(check_resources(true, false).error().text(),
              "Resource validation failed: WireGuard tunnel not initialized");
}

TEST(Connect, FailsBeforeCreatingAnythingOnABadConfiguration) {
    struct Case {
        const char* name;
        std::function<void(TunnelConfig&)> change;
        std::string error;
    } cases[] = {
        {"bad MTU", [](TunnelConfig& c) { c.mtu = 1279; },
         "Invalid address: Configuration validation failed: Invalid MTU value (must be 1280-1500)"},
        {"address without prefix passes validation only",
         [](TunnelConfig& c) { c.addresses = {"10.0.0.2"}; },
         "Invalid address: Address must be in CIDR notation (e.g., 10.0.0.2/24): 10.0.0.2"},
        {"second address faulty", [](TunnelConfig& c) { c.addresses.push_back("10.0.0.3/33"); },
         "Invalid address: IPv4 prefix length must be <= 32: 10.0.0.3/33"},
        {"endpoint without port", [](TunnelConfig& c) { c.endpoint = "198.18.0.1"; },
         "Invalid address: Configuration validation failed: Invalid endpoint address: invalid "
         "socket "
         "address syntax"},
    };
    runtime::Runtime rt(1);
    process::testing::RecordingRunner runner;
    for (const auto& c : cases) {
        auto config = valid_config();
        c.change(config);
        WireGuardConnection conn(config, TunnelEnvironment{&runner, "/nonexistent", nullptr});
        conn.cells.state->set(VpnState::connecting());
        // get() blocks until connect has finished on the runtime's single thread.
        auto r = qorb::runtime::testing::start(rt, connect(conn)).get();
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().text(), c.error) << c.name;
        // connect never sets the state itself on failure; the caller stores the Error.
        EXPECT_EQ(get_state(conn), VpnState::connecting()) << c.name;
        // Neither a device nor a tunnel may exist after a refusal.
        EXPECT_FALSE(conn.device || conn.tunnel);
    }
    // Checked once after all cases: none of them ran a system command.
    EXPECT_TRUE(runner.calls().empty());
}

// Capabilities are per thread and passed on to threads created later, so a runtime built
// here cannot create network devices, while the rest of the test process still can.
bool drop_net_admin_of_this_thread() {
    // With pid 0, capget and capset act on the calling thread. capget fills in the current sets,
    // so capset writes them back changed only where the next line clears a bit.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    // Only the effective set loses NET_ADMIN; the permitted and inheritable sets stay as they
    // were.
    data[CAP_TO_INDEX(CAP_NET_ADMIN)].effective &= ~CAP_TO_MASK(CAP_NET_ADMIN);
    return ::syscall(SYS_capset, &header, data) == 0;
}

TEST(Connect, RefusedDeviceReportsTheSystemsOwnText) {
    // Opening the clone device needs no privilege where it exists; creating the interface
    // does. Either refusal reaches the text as the system states it.
    int probe = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    // If the clone device cannot be opened at all, that errno is the one connect will quote.
    // Otherwise creating the interface without NET_ADMIN is expected to fail with EPERM.
    int refusal = probe < 0 ? errno : EPERM;
    if (probe >= 0) ::close(probe);

    process::testing::RecordingRunner runner;
    std::optional<std::expected<void, WireGuardError>> result;
    VpnState after;
    // A thread of its own, so the dropped capability reaches only it and the runtime threads it
    // creates, while the main thread keeps its privileges.
    std::thread unprivileged([&] {
        // If the drop fails, result stays empty and the assertion after join reports it.
        if (!drop_net_admin_of_this_thread()) return;
        runtime::Runtime rt(1);
        WireGuardConnection conn(valid_config(),
                                 TunnelEnvironment{&runner, "/nonexistent", nullptr});
        conn.cells.state->set(VpnState::connecting());
        // result and after are written here and read only after join, which orders the accesses.
        result = qorb::runtime::testing::start(rt, connect(conn)).get();
        after = get_state(conn);
    });
    unprivileged.join();
    ASSERT_TRUE(result.has_value()) << "could not drop CAP_NET_ADMIN";
    ASSERT_FALSE(result->has_value());
    // The system's own message for the errno ends a chain of four nested prefixes.
    EXPECT_EQ(result->error().text(),
              "Interface setup failed: Failed to create TUN device: Invalid configuration: Failed "
              "to create TUN: " +
                  std::system_category().message(refusal));
    // A failed connect leaves the state at Connecting and runs no command.
    EXPECT_EQ(after, VpnState::connecting());
    EXPECT_TRUE(runner.calls().empty());
}

TEST(Disconnect, AlwaysEndsDisconnectedAndTearsDownInOrder) {
    // disconnect clears the state, the attempt count and the start time even when it starts from
    // an Error state.
    runtime::Runtime rt(1);
    process::testing::RecordingRunner runner;
    auto config = valid_config();
    config.allowed_ips = {"0.0.0.0/0", "10.255.255.0/24"};
    WireGuardConnection conn(config, TunnelEnvironment{&runner, "/nonexistent", nullptr});
    conn.cells.state->set(VpnState::error("Handshake timeout after 5 attempts"));
    conn.cells.handshake_attempts->set(5);
    // Leftovers of a failed handshake, so the test can see disconnect clear them.
    conn.cells.handshake_started->set(std::chrono::steady_clock::now());

    auto r = qorb::runtime::testing::start(rt, disconnect(conn)).get();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(get_state(conn), VpnState::disconnected());
    EXPECT_EQ(conn.cells.handshake_attempts->get(), 0u);
    EXPECT_FALSE(conn.cells.handshake_started->get().has_value());
    // Endpoint route, the system's DNS servers, DNS caches, then the routes: never 0.0.0.0/0
    // itself.
    EXPECT_EQ(runner.lines(), (std::vector<std::string>{
                                  "route delete -inet 198.18.0.1",
                                  "scutil",
                                  "dscacheutil -flushcache",
                                  "killall -HUP mDNSResponder",
                                  "route delete -inet 0.0.0.0/1",
                                  "route delete -inet 128.0.0.0/1",
                                  "route delete -inet 10.255.255.0/24",
                              }));
}

// A teardown step that fails is only reported; the steps after it still run.
TEST(Disconnect, EveryTeardownStepRunsAfterAnEarlierFailure) {
    log::testing::LogCapture logs;
    runtime::Runtime rt(1);
    process::testing::RecordingRunner runner;
    // Every command, scutil included, fails with this routing error unless an answer is pushed.
    runner.set_default(
        process::Output{1, "", "route: writing to routing socket: Operation not permitted\n"});
    // A directory where the resolver file belongs cannot be removed as a file.
    auto root =
        std::filesystem::temp_directory_path() / ("disconnect_test." + std::to_string(::getpid()));
    // A non-empty directory sits at the resolver path, so removing it fails with
    // directory_not_empty.
    std::filesystem::create_directories(root / "etc/resolver/qorb/held");
    auto config = valid_config();
    config.endpoint = "198.18.0.1";  // no port: the endpoint route's host cannot be told
    WireGuardConnection conn(config, TunnelEnvironment{&runner, root, nullptr});
    conn.cells.state->set(VpnState::connected());

    auto r = qorb::runtime::testing::start(rt, disconnect(conn)).get();
    // Removed before the assertions, so a failing ASSERT leaves no directory behind.
    std::filesystem::remove_all(root);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(get_state(conn), VpnState::disconnected());
    EXPECT_EQ(runner.lines(), (std::vector<std::string>{"scutil", "route delete -inet 0.0.0.0/1"}));
    std::vector<std::string> lines;
    // Only the tunnel's own log target is kept, each entry written as its level followed by its
    // message.
    for (const auto& e : logs.events())
        if (e.target == "qorb_daemon::wireguard")
            lines.push_back(fmt::format("{} {}", log::level_name(e.level), e.message));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "WARN Failed to remove endpoint protection (non-critical): Invalid "
                         "endpoint format: 198.18.0.1",
                         "WARN Failed to teardown DNS (non-critical): IO error: " +
                             std::make_error_code(std::errc::directory_not_empty).message(),
                         "WARN Failed to teardown routing (non-critical): Command execution "
                         "failed: Permission denied deleting route 0.0.0.0/1: route: writing to "
                         "routing socket: Operation not permitted",
                         "INFO macOS platform teardown complete for qorb0",
                         "INFO Disconnected from WireGuard",
                     }));
}

}  // namespace
}  // namespace qorb::daemon::tunnel
