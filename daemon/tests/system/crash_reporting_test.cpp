// Crash reporting as the built binary starts it: the settings flag and the destination variable
// decide, and a pending report is sent at start. The fixed settings path is a private tmpfs in
// a sandbox's mount namespace, never the host's file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/crash/tests/report_receiver.hpp"
#include "platform/process/process.hpp"
#include "tests/lib/netns.hpp"
#include "tests/lib/sandbox.hpp"

namespace qorb::daemon {
namespace {

namespace fs = std::filesystem;
constexpr const char* kBinary = QORB_BUILD_DIR "/daemon/qorb-daemon";
constexpr const char* kReport = R"({"release":"qorb-daemon@0.9.2","signal":11})";

// Runs `qorb-daemon --is-installed` with a private /Library holding `settings` (none when
// empty) and one pending report; `destination` empty leaves the variable unset.
process::Output run_with(const std::string& settings, const std::string& destination) {
    const std::string script = R"(
        set -e
        mount --make-rprivate /
        mount -t tmpfs tmpfs /Library
        d="/Library/Application Support/QORB"
        mkdir -p "$d/crash-reports"
        if [ -n "$1" ]; then printf '%s' "$1" > "$d/settings.json"; fi
        printf '%s' "$2" > "$d/crash-reports/crash-1700000000-1.json"
        if [ -n "$4" ]; then export QORB_CRASH_DSN="$4"; else unset QORB_CRASH_DSN; fi
        "$3" --is-installed || true
        ls "$d/crash-reports"
    )";
    testkit::TempDir root;
    auto out = process::run({.program = testkit::sandbox_script(),
                             .args = {root.path.string(), "/bin/sh", "-c", script, "sh", settings,
                                      kReport, kBinary, destination},
                             .timeout = std::chrono::seconds(30)});
    EXPECT_TRUE(out.has_value());
    return out.value_or(process::Output{});
}

TEST(CrashReporting, SettingAndVariableDecideWhetherPendingReportsAreSent) {
    QORB_REQUIRE_SYSTEM("unshare", "mount");
    crash::testing::ReportReceiver receiver(200);
    const std::string url = receiver.url("/api/1/report");
    struct Case {
        std::string name;
        std::string settings;
        std::string destination;
        bool sent;
    } cases[] = {
        {"no settings file", "", url, true},
        {"setting on", "{\n  \"crash_reporting\": true\n}", url, true},
        {"setting null", R"({"crash_reporting": null})", url, true},
        {"unreadable settings count as on", "{not json", url, true},
        {"setting off", "{\n  \"crash_reporting\": false\n}", url, false},
        {"no destination", "", "", false},
    };
    std::size_t before = 0;
    for (const auto& c : cases) {
        auto out = run_with(c.settings, c.destination);
        auto requests = receiver.requests();
        EXPECT_EQ(requests.size() - before, c.sent ? 1u : 0u) << c.name << "\n"
                                                              << out.out << out.err;
        if (c.sent && requests.size() > before) {
            EXPECT_EQ(requests.back().body, kReport) << c.name;
        }
        // A sent report leaves the spool; an unsent one waits for the next start.
        EXPECT_EQ(out.out.ends_with("crash-1700000000-1.json\n"), !c.sent) << c.name << out.out;
        before = requests.size();
    }
}

// The service itself dies of a fatal signal; its next start sends what it left behind.
TEST(CrashReporting, CrashedServiceIsReportedByItsNextStart) {
    QORB_REQUIRE_SYSTEM("unshare", "mount");
    crash::testing::ReportReceiver receiver(200);
    const std::string script = R"(
        set -u
        mount --make-rprivate / && mount -t tmpfs tmpfs /Library && mount -t tmpfs tmpfs /run || exit 90
        export QORB_CRASH_DSN="$2"
        spool="/Library/Application Support/QORB/crash-reports"
        "$1" --daemon > /dev/null 2>&1 &
        pid=$!
        for i in $(seq 100); do [ -S /var/run/qorb-daemon/daemon.sock ] && break; sleep 0.1; done
        kill -SEGV "$pid"
        wait "$pid"
        echo "ended=$?"
        ls "$spool" | sed 's/crash-[0-9]*-[0-9]*\.json/REPORT/'
        "$1" --is-installed > /dev/null
        ls "$spool"
        echo done
    )";
    testkit::TempDir root;
    auto out = process::run({.program = testkit::sandbox_script(),
                             .args = {root.path.string(), "/bin/sh", "-c", script, "sh", kBinary,
                                      receiver.url("/api/1/report")},
                             .timeout = std::chrono::seconds(60)});
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->out, "ended=139\nREPORT\ndone\n") << out->err;
    auto requests = receiver.requests();
    ASSERT_EQ(requests.size(), 1u);
    auto report = nlohmann::json::parse(requests[0].body);
    EXPECT_EQ(report["release"], "qorb-daemon@0.9.2");
    EXPECT_EQ(report["environment"], "production");
    EXPECT_EQ(report["signal_name"], "SIGSEGV");
    EXPECT_FALSE(report["backtrace"].empty());
}

// Modes that only look must not create the data directory on a machine where the service was
// never installed; a mode that runs the service may.
TEST(CrashReporting, ReadOnlyModesCreateNoDataDirectory) {
    QORB_REQUIRE_SYSTEM("unshare", "mount");
    crash::testing::ReportReceiver receiver(200);
    const std::string script = R"(
        set -u
        mount --make-rprivate / && mount -t tmpfs tmpfs /Library || exit 90
        export QORB_CRASH_DSN="$3"
        "$1" "$2" > /dev/null 2>&1
        if [ -e "/Library/Application Support" ]; then echo created; else echo nothing; fi
    )";
    struct Case {
        std::string mode;
        std::string expected;
    } cases[] = {
        {"--status", "nothing\n"},   {"--is-installed", "nothing\n"}, {"--logs", "nothing\n"},
        {"--diagnose", "nothing\n"}, {"--stop-service", "created\n"},
    };
    for (const auto& c : cases) {
        testkit::TempDir root;
        auto out = process::run({.program = testkit::sandbox_script(),
                                 .args = {root.path.string(), "/bin/sh", "-c", script, "sh",
                                          kBinary, c.mode, receiver.url("/api/1/report")},
                                 .timeout = std::chrono::seconds(60)});
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(out->out, c.expected) << c.mode << "\n" << out->err;
    }
}

}  // namespace
}  // namespace qorb::daemon
