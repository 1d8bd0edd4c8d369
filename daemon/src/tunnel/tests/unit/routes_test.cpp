/*
 * Tests the route and interface commands that NetworkSetup runs, by giving it a RecordingRunner
 * that hands back queued answers in order and records every argv it is asked to run. Each test
 * queues answers in the order the commands will run, builds a NetworkSetup over a fresh runner,
 * and drives one coroutine to completion with run_sync. It then compares the recorded calls, the
 * returned error text and the log lines gathered by take_log. The tables pin down how standard
 * error and exit status choose between success, a logged warning and a failure, and which
 * destinations are refused before any command runs.
 */
#include <gtest/gtest.h>

#include "daemon/src/tunnel/tests/unit/network_harness.hpp"
#include "platform/process/testing/recording_runner.hpp"

namespace qorb::daemon::tunnel::platform {
namespace {

using namespace testing;
using process::Invocation;
using process::testing::RecordingRunner;
using Answer = std::expected<process::Output, std::string>;

const std::string kRouteGetV4 =
    "   route to: 198.18.0.1\ndestination: 198.18.0.1\n    gateway: 198.19.0.1\n"
    "  interface: en0\n      flags: <UP,GATEWAY,HOST,DONE,STATIC>\n";
// An IPv6 sample with only the two lines that protection reads. The gateway keeps its %en0 scope,
// and the expected `route add` passes it on unchanged.
const std::string kRouteGetV6 = "    gateway: fe80::1%en0\n  interface: en0\n";

// An operation's outcome without its value.
asio::awaitable<std::expected<void, PlatformError>> outcome(
    asio::awaitable<std::expected<bool, PlatformError>> op) {
    // Awaits the bool-returning protection call so it fits the same table type as operations that
    // only succeed or fail. Whether the route was newly added is dropped here.
    auto r = co_await std::move(op);
    if (!r) co_return std::unexpected(r.error());
    co_return std::expected<void, PlatformError>{};
}

// Each case runs one operation and expects success together with the exact argv sequence. Cases
// with an empty answer list expect every command to succeed without any queued answer.
TEST(Routes, EveryOperationRunsTheMacOsArgv) {
    struct Case {
        std::string name;
        std::function<asio::awaitable<std::expected<void, PlatformError>>(NetworkSetup&)> op;
        std::vector<Answer> answers;
        std::vector<Invocation> argv;
    };
    const std::vector<Case> cases = {
        {"protect IPv4 endpoint",
         [](NetworkSetup& n) { return outcome(n.protect_endpoint("198.18.0.1:51820")); },
         {ok(kRouteGetV4)},
         {call("route", {"-n", "get", "-inet", "198.18.0.1"}),
          call("route", {"add", "-inet", "198.18.0.1", "198.19.0.1"})}},
        {"protect IPv6 endpoint",
         [](NetworkSetup& n) { return outcome(n.protect_endpoint("[fd00::1]:51820")); },
         {ok(kRouteGetV6)},
         {call("route", {"-n", "get", "-inet6", "fd00::1"}),
          call("route", {"add", "-inet6", "fd00::1", "fe80::1%en0"})}},
        {"unprotect IPv4 endpoint",
         [](NetworkSetup& n) { return n.remove_endpoint_protection("198.18.0.1:51820"); },
         {},
         {call("route", {"delete", "-inet", "198.18.0.1"})}},
        {"unprotect IPv6 endpoint",
         [](NetworkSetup& n) { return n.remove_endpoint_protection("[fd00::1]:51820"); },
         {},
         {call("route", {"delete", "-inet6", "fd00::1"})}},
        {"IPv4 route through utun5",
         [](NetworkSetup& n) { return n.setup_routes("utun5", {"10.0.0.0/8"}); },
         {},
         {call("route", {"add", "-inet", "10.0.0.0/8", "-interface", "utun5"})}},
        {"IPv6 route through utun5",
         [](NetworkSetup& n) { return n.setup_routes("utun5", {"fd00::/8"}); },
         {},
         {call("route", {"add", "-inet6", "fd00::/8", "-interface", "utun5"})}},
        {"default routes in halves, in order",
         [](NetworkSetup& n) {
             return n.setup_routes("utun5", {"0.0.0.0/0", "::/0"});
         },
         {},
         {call("route", {"add", "-inet", "0.0.0.0/1", "-interface", "utun5"}),
          call("route", {"add", "-inet", "128.0.0.0/1", "-interface", "utun5"}),
          call("route", {"add", "-inet6", "::/1", "-interface", "utun5"}),
          call("route", {"add", "-inet6", "8000::/1", "-interface", "utun5"})}},
        {"teardown never deletes the default route itself",
         [](NetworkSetup& n) {
             // Teardown splits a /0 into the same two halves as setup and deletes other ranges as
             // given. Delete commands name no interface.
             return n.teardown_routes("utun5", {"0.0.0.0/0", "fd00::/8"});
         },
         {},
         {call("route", {"delete", "-inet", "0.0.0.0/1"}),
          call("route", {"delete", "-inet", "128.0.0.0/1"}),
          call("route", {"delete", "-inet6", "fd00::/8"})}},
        {"IPv6 address on the interface",
         [](NetworkSetup& n) { return n.configure_ipv6_address("utun5", "fd00::2", 64); },
         {},
         {call("ifconfig", {"utun5", "inet6", "fd00::2/64"})}},
    };
    // A fresh runner and NetworkSetup for each case keep recorded calls and queued answers from
    // carrying over between cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingRunner runner;
        for (const auto& a : c.answers) runner.push(a);
        NetworkSetup net(runner);
        auto r = run_sync(c.op(net));
        // The streamed error is evaluated only when the expectation fails, so r.error() is never
        // read from a successful result.
        EXPECT_TRUE(r.has_value()) << r.error().text();
        EXPECT_EQ(runner.calls(), c.argv);
    }
}

// The "File exists" and "already in table" messages on standard error mean success whatever the
// exit code (the RTNETLINK case exits with 2), and the route still goes into added. Other failures
// quote standard error. When the command cannot start, the result is an IO error and the "Adding"
// line stays the last log line.
TEST(Routes, AddRouteJudgesStandardError) {
    struct Case {
        Answer answer;
        std::optional<std::string> error;  // nullopt: success, and the route counts as added
        std::string last_log;
    };
    const std::string adding = "INFO Adding route for 10.0.0.0/8 through utun5";
    const std::string exists = "DEBUG Route 10.0.0.0/8 already exists (OK)";
    const std::vector<Case> cases = {
        {ok(), std::nullopt, "INFO Successfully added route 10.0.0.0/8 through utun5"},
        {failed("route: writing to routing socket: File exists\n"), std::nullopt, exists},
        {failed("add net 10.0.0.0: gateway utun5: already in table\n"), std::nullopt, exists},
        {failed("RTNETLINK answers: File exists\n", 2), std::nullopt, exists},
        // The log line keeps the standard error as it came; the error text trims it.
        {failed("  route: bad interface name\n"),
         "Command execution failed: Failed to add route 10.0.0.0/8: route: bad interface name",
         "ERROR Failed to add route 10.0.0.0/8:   route: bad interface name\n"},
        {std::unexpected(std::string("route: No such file or directory")),
         "IO error: route: No such file or directory", adding},
        // A signal leaves no exit code and mostly nothing on standard error to quote.
        {killed(),
         "Command execution failed: Failed to add route 10.0.0.0/8: route was ended by a signal",
         "ERROR Failed to add route 10.0.0.0/8: route was ended by a signal"},
        {killed("route: writing\n"),
         "Command execution failed: Failed to add route 10.0.0.0/8: route was ended by a signal: "
         "route: writing",
         "ERROR Failed to add route 10.0.0.0/8: route was ended by a signal: route: writing\n"},
    };
    for (const auto& c : cases) {
        // Traces whichever text the answer holds: the command's standard error, or the runner's
        // own error when the command never started.
        SCOPED_TRACE(c.answer ? c.answer->err : c.answer.error());
        RecordingRunner runner;
        runner.push(c.answer);
        NetworkSetup net(runner);
        std::vector<std::string> added;
        // Drains lines left by earlier cases so that front() and back() refer only to this call's
        // output.
        take_log();
        auto r = run_sync(net.add_route("utun5", "10.0.0.0/8", added));
        auto lines = take_log();
        // Asserting first keeps front() and back() from being read on an empty vector.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), adding);
        EXPECT_EQ(lines.back(), c.last_log);
        if (!c.error) {
            EXPECT_TRUE(r.has_value()) << r.error().text();
            // A route that already existed is recorded as added too, which is why failed setup
            // later deletes it.
            EXPECT_EQ(added, std::vector<std::string>{"10.0.0.0/8"});
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().text(), *c.error);
            EXPECT_TRUE(added.empty());
        }
    }
}

// "not in table" and "No such process" mean the route is already gone, which counts as success
// with a debug line. A permission refusal is an error. Any other failure, including a signal, is
// only a warning. An IO error from the runner fails without any log line.
TEST(Routes, DeleteRouteJudgesStandardError) {
    struct Case {
        Answer answer;
        std::optional<std::string> error;  // nullopt: success
        std::vector<std::string> log;
    };
    const std::string absent =
        "DEBUG Route 10.0.0.0/8 not in table (already deleted or never existed)";
    const std::vector<Case> cases = {
        {ok(), std::nullopt, {"INFO Deleted route 10.0.0.0/8"}},
        {failed("route: writing to routing socket: not in table\n"), std::nullopt, {absent}},
        {failed("RTNETLINK answers: No such process\n", 2), std::nullopt, {absent}},
        {failed("RTNETLINK answers: Operation not permitted\n", 2),
         "Command execution failed: Permission denied deleting route 10.0.0.0/8: RTNETLINK "
         "answers: "
         "Operation not permitted",
         {"ERROR Permission denied deleting route 10.0.0.0/8: RTNETLINK answers: Operation not "
          "permitted\n"}},
        {failed("route: must be root to alter routing table: Permission denied\n"),
         "Command execution failed: Permission denied deleting route 10.0.0.0/8: route: must be "
         "root to "
         "alter routing table: Permission denied",
         {"ERROR Permission denied deleting route 10.0.0.0/8: route: must be root to alter "
          "routing table: Permission denied\n"}},
        // "not in table" is tested first.
        {failed("not in table; Permission denied\n"), std::nullopt, {absent}},
        // Anything else is only a warning.
        {failed("route: something unexpected\n"),
         std::nullopt,
         {"WARN Could not delete route 10.0.0.0/8: route: something unexpected\n"}},
        {std::unexpected(std::string("route: Permission denied")),
         "IO error: route: Permission denied",
         {}},
        {killed(),
         std::nullopt,
         {"WARN Could not delete route 10.0.0.0/8: route was ended by a signal"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer ? c.answer->err : c.answer.error());
        RecordingRunner runner;
        runner.push(c.answer);
        NetworkSetup net(runner);
        take_log();
        auto r = run_sync(net.delete_route("10.0.0.0/8"));
        // The whole log is compared, so an extra line at any level fails the case.
        EXPECT_EQ(take_log(), c.log);
        if (!c.error) {
            EXPECT_TRUE(r.has_value()) << r.error().text();
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().text(), *c.error);
        }
    }
}

// Only addresses and CIDR ranges reach `route`. Strings that look like options, hostnames, extra
// arguments, an IPv4 prefix above 32 and the empty string are refused with no command run.
TEST(Routes, OnlyAddressesAndRangesReachRoute) {
    struct Case {
        std::string destination;
        bool runs;
    };
    const std::vector<Case> cases = {
        {"10.0.0.0/8", true},   {"10.66.0.2", true},
        {"fd00::/8", true},     {"-interface", false},
        {"vpn.example", false}, {"10.0.0.0/8 -ifscope en0", false},
        {"10.0.0.0/33", false}, {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.destination);
        RecordingRunner runner;
        NetworkSetup net(runner);
        std::vector<std::string> added;
        auto r = run_sync(net.add_route("utun5", c.destination, added));
        EXPECT_EQ(r.has_value(), c.runs);
        // The error text is checked only for refused input. A wrong acceptance is already reported
        // by the check above.
        if (!c.runs && !r.has_value()) {
            EXPECT_EQ(r.error().text(), "Command execution failed: Failed to add route " +
                                            c.destination + ": invalid CIDR range syntax");
        }
        // Such a route can never be in the table, so deleting it is a success without a run.
        EXPECT_TRUE(run_sync(net.delete_route(c.destination)).has_value());
        // A valid destination runs one add and one delete, giving two calls. An invalid one runs
        // neither.
        EXPECT_EQ(runner.calls().size(), c.runs ? 2u : 0u);
    }
}

// protect_endpoint runs `route -n get`, takes the gateway and the interface from its output, and
// then adds a host route through them. The returned bool is true only when this call created the
// route.
TEST(Routes, ProtectEndpointOutcomes) {
    struct Case {
        std::string name;
        std::string endpoint;
        std::vector<Answer> answers;
        std::optional<std::string> error;  // nullopt: success
        std::size_t commands;
        std::string last_log = {};  // empty: no line at all
        bool added = false;         // on success: whether this call added the route
    };
    const std::string protecting = "INFO Protecting endpoint 198.18.0.1 from VPN routing";
    const std::string protected_v4 = "INFO Endpoint 198.18.0.1 protected via 198.19.0.1 (en0)";
    const std::vector<Case> cases = {
        {"added", "198.18.0.1:51820", {ok(kRouteGetV4), ok()}, std::nullopt, 2, protected_v4, true},
        // A host route already in place (a crashed run's, or one of the host's own) is the
        // route we want, but it is not this call's.
        {"left from an earlier attempt",
         "198.18.0.1:51820",
         {ok(kRouteGetV4), failed("route: writing to routing socket: File exists\n")},
         std::nullopt,
         2,
         protected_v4},
        {"already in table",
         "198.18.0.1:51820",
         {ok(kRouteGetV4), failed("add host 198.18.0.1: gateway 198.19.0.1: already in table\n")},
         std::nullopt,
         2,
         protected_v4},
        {"add refused",
         "198.18.0.1:51820",
         {ok(kRouteGetV4), failed("\nroute: Network is unreachable\n")},
         "Endpoint protection failed: Failed to add endpoint protection route: route: Network is "
         "unreachable",
         2,
         protecting},
        {"add ended by a signal",
         "198.18.0.1:51820",
         {ok(kRouteGetV4), killed()},
         "Endpoint protection failed: Failed to add endpoint protection route: route was ended by "
         "a signal",
         2,
         protecting},
        {"no route to the endpoint",
         "198.18.0.1:51820",
         {failed("route: not in table\n")},
         "Endpoint protection failed: Could not get route for endpoint 198.18.0.1",
         1,
         protecting},
        {"on-link endpoint has no gateway",
         "198.18.0.1:51820",
         {ok("  interface: en0\n")},
         "Endpoint protection failed: Could not parse gateway/interface from route info for "
         "endpoint "
         "198.18.0.1",
         1,
         "DEBUG Route info:   interface: en0\n"},
        {"no interface line",
         "[fd00::1]:51820",
         {ok("    gateway: fe80::1%en0\n")},
         "Endpoint protection failed: Could not parse gateway/interface from route info for "
         "endpoint "
         "fd00::1",
         1,
         "DEBUG Route info:     gateway: fe80::1%en0\n"},
        {"route cannot start",
         "198.18.0.1:51820",
         {std::unexpected(std::string("route: Exec format error"))},
         "IO error: route: Exec format error",
         1,
         protecting},
        {"endpoint without port", "198.18.0.1", {}, "Invalid endpoint format: 198.18.0.1", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingRunner runner;
        for (const auto& a : c.answers) runner.push(a);
        NetworkSetup net(runner);
        take_log();
        auto r = run_sync(net.protect_endpoint(c.endpoint));
        auto lines = take_log();
        // A case with an empty last_log expects no log line at all, so "no line" and "last line"
        // share one comparison.
        EXPECT_EQ(lines.empty() ? std::string() : lines.back(), c.last_log);
        if (!c.error) {
            ASSERT_TRUE(r.has_value()) << r.error().text();
            // An endpoint route that already existed still succeeds but returns false, so the
            // caller does not count it as its own.
            EXPECT_EQ(*r, c.added);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().text(), *c.error);
        }
        // Zero calls when the endpoint has no port. One call when the lookup fails, cannot start,
        // or gives no gateway or interface. Two calls once the add is attempted.
        EXPECT_EQ(runner.calls().size(), c.commands);
    }
}

// A missing endpoint route is not an error. It only leaves one debug line.
TEST(Routes, RemovingAMissingEndpointRouteSucceeds) {
    RecordingRunner runner;
    runner.push(failed("route: writing to routing socket: not in table\n"));
    NetworkSetup net(runner);
    take_log();
    EXPECT_TRUE(run_sync(net.remove_endpoint_protection("198.18.0.1:51820")).has_value());
    EXPECT_EQ(take_log(),
              std::vector<std::string>{"DEBUG Could not remove endpoint route (may not exist)"});
}

// The queued answers cover the first three of four halves. The third fails, so 8000::/1 is never
// attempted. Cleanup then deletes both IPv4 halves in the order they were added, including the one
// that already existed.
TEST(Routes, FailedSetupDeletesWhatItAddedInOrder) {
    RecordingRunner runner;
    runner.push(ok());
    // Existed before: still counted as added, so it is deleted too.
    runner.push(failed("route: writing to routing socket: File exists\n"));
    runner.push(failed("route: bad address: ::/1\n"));
    NetworkSetup net(runner);
    take_log();
    auto r = run_sync(net.setup_routes("utun5", {"0.0.0.0/0", "::/0"}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(),
              "Command execution failed: Failed to add route ::/1: route: bad address: ::/1");
    EXPECT_EQ(runner.lines(), (std::vector<std::string>{
                                  "route add -inet 0.0.0.0/1 -interface utun5",
                                  "route add -inet 128.0.0.0/1 -interface utun5",
                                  "route add -inet6 ::/1 -interface utun5",
                                  "route delete -inet 0.0.0.0/1",
                                  "route delete -inet 128.0.0.0/1",
                              }));
    auto lines = take_log();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "WARN Route setup failed, cleaning up 2 added routes"),
              lines.end());
}

TEST(Routes, TeardownStopsAtTheFirstRefusal) {
    RecordingRunner runner;
    runner.push(failed("route: writing to routing socket: not in table\n"));
    runner.push(failed("RTNETLINK answers: Operation not permitted\n"));
    NetworkSetup net(runner);
    auto r = run_sync(net.teardown_routes("utun5", {"0.0.0.0/0", "10.0.0.0/8"}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(runner.lines(), (std::vector<std::string>{"route delete -inet 0.0.0.0/1",
                                                        "route delete -inet 128.0.0.0/1"}));
}

// Unlike add_route, this error keeps standard error untrimmed, trailing newline included.
TEST(Routes, Ipv6AddressFailureCarriesStandardError) {
    const std::vector<std::pair<Answer, std::string>> cases = {
        {failed("ifconfig: SIOCAIFADDR_IN6: File exists\n"),
         "Command execution failed: Failed to configure IPv6 address: ifconfig: "
         "SIOCAIFADDR_IN6: File exists\n"},
        {killed(),
         "Command execution failed: Failed to configure IPv6 address: ifconfig was ended by a "
         "signal"},
    };
    for (const auto& [answer, error] : cases) {
        RecordingRunner runner;
        runner.push(answer);
        NetworkSetup net(runner);
        auto r = run_sync(net.configure_ipv6_address("utun5", "fd00::2", 128));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().text(), error);
    }
}

}  // namespace
}  // namespace qorb::daemon::tunnel::platform
