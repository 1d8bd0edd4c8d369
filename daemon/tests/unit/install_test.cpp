/*
 * Drives the macOS install, uninstall, start, stop and report routines against a private directory
 * tree, with a RecordingRunner answering every external command. Each test queues command results,
 * runs an operation, then compares the exact command lines, log lines and files produced. Fixture
 * builds the tree and queues the sw_vers answer that install asks for first. It also points
 * InstallContext's paths at the tree, so every system path in an expectation is the tree root
 * followed by the absolute path. Failure cases queue replies in the order install issues commands,
 * so their counts must follow the command list checked in the full run.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "common/log.hpp"
#include "common/testing/log_capture.hpp"
#include "daemon/src/install/macos.hpp"
#include "platform/process/testing/recording_runner.hpp"

namespace qorb::daemon::install {
namespace {

namespace fs = std::filesystem;
using process::Output;
using process::testing::RecordingRunner;

// Every event this test binary logs, as "LEVEL message", since the last call.
std::vector<std::string> take_log() {
    // A single static capture serves every test in the binary; it is constructed on the first
    // call, which Fixture's constructor makes.
    static log::testing::LogCapture capture;
    return capture.take();
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // If stat fails, the zero-initialised struct makes this return 0. The mask keeps the
    // permission, setuid, setgid and sticky bits and drops the file-type bits, so a regular 0755
    // file reads 0755.
    return st.st_mode & 07777;
}

// A private root with the directories a Mac has, and a world-writable "running executable".
struct Fixture {
    fs::path root;
    fs::path exe;
    std::unique_ptr<RecordingRunner> runner = std::make_unique<RecordingRunner>();
    InstallContext ctx;

    // Gives a test an empty runner with no queued answers and no recorded calls, so a later
    // operation's calls can be checked alone. ctx.runner is repointed because it holds the raw
    // pointer of the runner being replaced.
    void reset_runner() {
        runner = std::make_unique<RecordingRunner>();
        ctx.runner = runner.get();
    }

    Fixture() {
        // mkdtemp rewrites the six X characters in place, so the template must be a writable
        // array, not a string literal.
        char tmpl[] = "/tmp/qorb-install-XXXXXX";
        root = ::mkdtemp(tmpl);
        fs::create_directories(root / "Library/LaunchDaemons");
        fs::create_directories(root / "var/log");
        exe = root / "build/qorb-daemon";
        fs::create_directories(exe.parent_path());
        // The chmod to 0777 that follows makes the source world-writable, so the full run can
        // check that the installed copy comes out 0755 instead of inheriting these bits.
        std::ofstream(exe) << "#!/bin/sh\necho binary\n";
        ::chmod(exe.c_str(), 0777);
        // Queued for the sw_vers -productVersion call that install makes first; 14.5 is a
        // supported version.
        runner->push(Output{0, "14.5\n", "", false});  // sw_vers
        // paths holds only the tree root, which prefixes every system path; is_root reports true
        // so the privilege check passes.
        ctx = InstallContext{.paths = {root.string()},
                             .runner = runner.get(),
                             .is_root = [] { return true; },
                             .current_exe = exe.string()};
        // Discards anything logged during setup, so take_log inside a test returns only that
        // test's events.
        take_log();
    }
    ~Fixture() {
        std::error_code ec;
        // The error_code overload makes cleanup failures quiet instead of throwing from a
        // destructor.
        fs::remove_all(root, ec);
    }
    // Appends rel to the root as plain text, so rel must begin with a slash: p("/var/log") gives
    // <root>/var/log.
    std::string p(std::string_view rel) const { return root.string() + std::string(rel); }
};

TEST(Plist, ExactText) {
    const std::string expected = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
    <key>Label</key>
    <string>net.qorb.daemon</string>

    <key>ProgramArguments</key>
    <array>
        <string>/usr/local/bin/qorb-daemon</string>
        <string>--daemon</string>
    </array>

    <key>RunAtLoad</key>
    <true/>

    <!-- Restart on crash, but not on clean exit -->
    <key>KeepAlive</key>
    <dict>
        <key>SuccessfulExit</key>
        <false/>
    </dict>

    <!-- Process type for scheduling priority -->
    <key>ProcessType</key>
    <string>Interactive</string>

    <!-- Create a separate session for isolation -->
    <key>SessionCreate</key>
    <true/>

    <!-- Resource limits -->
    <key>SoftResourceLimits</key>
    <dict>
        <key>NumberOfFiles</key>
        <integer>4096</integer>
    </dict>

    <key>StandardOutPath</key>
    <string>/var/log/qorb-daemon.log</string>

    <key>StandardErrorPath</key>
    <string>/var/log/qorb-daemon.log</string>

    <key>WorkingDirectory</key>
    <string>/Library/Application Support/QORB</string>
</dict>
</plist>
)";
    // Default-constructed paths give the unprefixed system paths, so the text is what a real
    // install writes. The newline count guards the line layout, including the blank lines between
    // entries.
    std::string text = plist_text({}, kLogFile);
    EXPECT_EQ(text, expected);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 48);
}

TEST(MacosVersion, TenFifteenAndLater) {
    struct Case {
        std::string_view version;
        bool supported;
    } cases[] = {
        {"10.14.6", false},
        {"10.15", true},
        {"10.15.7", true},
        {"11.0", true},
        {"14.5", true},
        {"10", false},
        {"", false},
        {"abc", false},
        {"9.99", false},
        {"10.x.15", true},
        // A piece is a number as an unsigned 32-bit value reads it: one plus sign is allowed.
        {"+11.0", true},
        {"10.+15", true},
        {"++11", false},
        {"+", false},
        {"-11", false},
        {"4294967296", false},
        {"10.4294967296.15", true},
    };
    // In 10.x.15 and 10.4294967296.15 the expected result is supported, so an unreadable middle
    // piece does not reject a version. Strings without a readable major and minor, such as 10 or
    // ++11, are unsupported.
    for (const auto& c : cases)
        EXPECT_EQ(macos_version_supported(c.version), c.supported) << c.version;
}

TEST(Install, FullRunProgramsFilesAndLogLines) {
    Fixture f;
    // Only sw_vers is queued, yet the whole command list below succeeds, so calls with nothing
    // queued are answered as successes.
    ASSERT_TRUE(install(f.ctx));
    const auto data = f.p("/Library/Application Support/QORB");
    const auto run = f.p("/var/run/qorb-daemon");
    const auto log = f.p("/var/log/qorb-daemon.log");
    const auto bin = f.p("/usr/local/bin/qorb-daemon");
    const auto plist = f.p("/Library/LaunchDaemons/net.qorb.daemon.plist");
    // Directories are prepared before the binary is staged under .tmp. launchctl version is probed
    // before the old job is unloaded. The plist's owner and mode are set before it is loaded.
    EXPECT_EQ(f.runner->lines(), (std::vector<std::string>{
                                     "sw_vers -productVersion",
                                     "chmod 711 " + data,
                                     "chown root:staff " + run,
                                     "chmod 750 " + run,
                                     "chown root:wheel " + log,
                                     "chmod +x " + bin + ".tmp",
                                     "launchctl version",
                                     "launchctl unload " + plist,
                                     "chown root:wheel " + plist,
                                     "chmod 644 " + plist,
                                     "launchctl load " + plist,
                                 }));
    EXPECT_EQ(take_log(),
              (std::vector<std::string>{
                  "INFO Starting VPN daemon installation on macOS",
                  "INFO macOS version 14.5 is supported",
                  "INFO Directories created: " + data + ", " + run,
                  "INFO Log file configured at " + log,
                  "INFO Daemon binary installed to " + bin,
                  "INFO VPN daemon installed successfully as LaunchDaemon: net.qorb.daemon",
              }));
    // The binary is staged under a .tmp name and made executable there before it takes the final
    // name, so no .tmp file remains afterwards.
    EXPECT_EQ(read_file(bin), read_file(f.exe));
    EXPECT_EQ(mode_of(bin), 0755u) << "the source's world-writable bits must not carry over";
    // The installed service's own system tools, beside it.
    EXPECT_EQ(mode_of(f.p("/usr/local/bin/qorb-tools")), 0755u);
    EXPECT_EQ(mode_of(f.p("/usr/local/bin/qorb-tools/route")), 0755u);
    EXPECT_FALSE(fs::exists(bin + ".tmp"));
    EXPECT_EQ(mode_of(log), 0600u);
    // The plist written into a prefixed tree equals plist_text called with the same paths and the
    // prefixed log path.
    EXPECT_EQ(read_file(plist), plist_text(f.ctx.paths, log));
    EXPECT_TRUE(fs::is_directory(data));
    EXPECT_TRUE(fs::is_directory(run));
}

TEST(Install, SecondRunKeepsLogContentAndReplacesBinaryAndPlist) {
    Fixture f;
    ASSERT_TRUE(install(f.ctx));
    const auto log = f.p("/var/log/qorb-daemon.log");
    // Adds a line to the existing log and makes the plist stale, then answers the second sw_vers
    // with the lowest supported version.
    std::ofstream(log, std::ios::app) << "earlier line\n";
    std::ofstream(f.p("/Library/LaunchDaemons/net.qorb.daemon.plist")) << "stale";
    f.runner->push(Output{0, "10.15\n", "", false});
    ASSERT_TRUE(install(f.ctx));
    auto calls = f.runner->lines();
    ASSERT_GT(calls.size(), 16u);
    // The first run issued calls 0 to 10, so index 15 is the fifth call of the second run. Where
    // the first run issued chown root:wheel on a new log, the existing log only gets chmod 600 and
    // keeps its content.
    EXPECT_EQ(calls[15], "chmod 600 " + log);  // the existing file is only tightened
    EXPECT_EQ(read_file(log), "earlier line\n");
    EXPECT_EQ(read_file(f.p("/Library/LaunchDaemons/net.qorb.daemon.plist")),
              plist_text(f.ctx.paths, log));
}

TEST(Install, FromTheInstalledPathSkipsTheCopy) {
    Fixture f;
    fs::create_directories(f.p("/usr/local/bin"));
    fs::copy_file(f.exe, f.p("/usr/local/bin/qorb-daemon"));
    // When the running executable already is the install target, install copies nothing, so no
    // .tmp command and no binary-installed log line appear.
    f.ctx.current_exe = f.p("/usr/local/bin/qorb-daemon");
    ASSERT_TRUE(install(f.ctx));
    for (const auto& line : f.runner->lines())
        EXPECT_EQ(line.find(".tmp"), std::string::npos) << line;
    for (const auto& line : take_log())
        EXPECT_EQ(line.find("Daemon binary installed"), std::string::npos);
}

TEST(Install, StopsAtTheFirstFailure) {
    const Output denied{1, "", "Operation not permitted\n", false};
    struct Case {
        std::string name;
        std::vector<std::expected<Output, std::string>> answers;  // after the sw_vers answer
        std::optional<std::expected<Output, std::string>> sw_vers;
        bool root = true;
        std::string error;  // {root} is replaced
    } cases[] = {
        {"sw_vers missing",
         {},
         std::unexpected(std::string("no such file")),
         true,
         "Failed to check macOS version"},
        {"too old",
         {},
         Output{0, " 10.14.6\n", "", false},
         true,
         "macOS 10.15 (Catalina) or later required. Current version: 10.14.6"},
        {"bare ten",
         {},
         Output{0, "10", "", false},
         true,
         "macOS 10.15 (Catalina) or later required. Current version: 10"},
        {"not root", {}, std::nullopt, false, "Must run as root to set up system directories"},
        {"chmod refused",
         {denied},
         std::nullopt,
         true,
         "set permissions on {root}/Library/Application Support/QORB failed with exit code "
         "1: Operation not permitted\n"},
        {"chown missing",
         {Output{}, std::unexpected(std::string("enoent"))},
         std::nullopt,
         true,
         "Failed to execute command for: set ownership on {root}/var/run/qorb-daemon"},
        {"load refused",
         {Output{}, Output{}, Output{}, Output{}, Output{}, Output{}, Output{}, Output{}, Output{},
          Output{5, "", "Load failed\n", false}},
         std::nullopt,
         true,
         "load LaunchDaemon from {root}/Library/LaunchDaemons/net.qorb.daemon.plist failed with "
         "exit code 5: Load failed\n"},
    };
    for (auto& c : cases) {
        Fixture f;
        // Cases that set sw_vers need a runner whose first answer is that reply, not the Fixture's
        // queued 14.5. They therefore use a local runner that lives only for this iteration, and
        // their expected errors contain no {root}.
        if (c.sw_vers) {
            RecordingRunner fresh;
            f.ctx.runner = &fresh;
            fresh.push(*c.sw_vers);
            for (auto& a : c.answers) fresh.push(a);
            f.ctx.is_root = [root = c.root] { return root; };
            auto r = install(f.ctx);
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
            continue;
        }
        // Other cases keep the Fixture runner, whose 14.5 answer comes first. Their answers then
        // line up with the commands after sw_vers: chmod refused fails the first, chown missing
        // the second and load refused the tenth.
        for (auto& a : c.answers) f.runner->push(a);
        f.ctx.is_root = [root = c.root] { return root; };
        auto r = install(f.ctx);
        ASSERT_FALSE(r) << c.name;
        std::string expected = c.error;
        // Only the first {root} is replaced, and each expected error holds at most one.
        if (auto at = expected.find("{root}"); at != std::string::npos)
            expected.replace(at, 6, f.root.string());
        EXPECT_EQ(r.error(), expected) << c.name;
    }
}

TEST(Install, LoadFailureLeavesPlistAndBinaryInPlace) {
    Fixture f;
    // Nine successes cover the commands from chmod 711 through chmod 644, so the failure lands on
    // launchctl load, after the plist and binary are already in place.
    for (int i = 0; i < 9; ++i) f.runner->push(Output{});
    f.runner->push(Output{5, "", "no\n", false});
    ASSERT_FALSE(install(f.ctx));
    EXPECT_TRUE(fs::exists(f.p("/Library/LaunchDaemons/net.qorb.daemon.plist")));
    EXPECT_TRUE(fs::exists(f.p("/usr/local/bin/qorb-daemon")));
}

TEST(Install, WithoutLaunchctlTheDaemonIsStartedByHand) {
    Fixture f;
    // Five successes cover the directory, log and binary commands. The sixth call, launchctl
    // version, fails to run, and install still succeeds but writes no plist.
    for (int i = 0; i < 5; ++i) f.runner->push(Output{});
    f.runner->push(std::unexpected(std::string("launchctl: not found")));
    ASSERT_TRUE(install(f.ctx));
    EXPECT_FALSE(fs::exists(f.p("/Library/LaunchDaemons/net.qorb.daemon.plist")));
    auto lines = take_log();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
              (std::vector<std::string>{
                  "INFO VPN daemon installed successfully",
                  "INFO Note: launchctl not available - daemon must be started manually",
                  "INFO Run: sudo " + f.p("/usr/local/bin/qorb-daemon") + " --daemon",
              }));
}

TEST(Uninstall, RemovesJobBinaryAndRuntimeKeepsData) {
    Fixture f;
    ASSERT_TRUE(install(f.ctx));
    std::ofstream(f.p("/var/run/qorb-daemon/daemon.sock")) << "";
    std::ofstream(f.p("/Library/Application Support/QORB/state.json")) << "{}";
    // A fresh runner and a drained log leave only uninstall's own command and log lines to check.
    f.reset_runner();
    take_log();
    ASSERT_TRUE(uninstall(f.ctx));
    EXPECT_EQ(f.runner->lines(),
              (std::vector<std::string>{"launchctl unload " +
                                        f.p("/Library/LaunchDaemons/net.qorb.daemon.plist")}));
    EXPECT_FALSE(fs::exists(f.p("/Library/LaunchDaemons/net.qorb.daemon.plist")));
    EXPECT_FALSE(fs::exists(f.p("/usr/local/bin/qorb-daemon")));
    EXPECT_FALSE(fs::exists(f.p("/usr/local/bin/qorb-tools")));
    EXPECT_FALSE(fs::exists(f.p("/var/run/qorb-daemon")));
    // The data directory and the log file are kept, while the plist, binary, tools directory and
    // runtime directory are removed.
    EXPECT_TRUE(fs::exists(f.p("/Library/Application Support/QORB/state.json")));
    EXPECT_TRUE(fs::exists(f.p("/var/log/qorb-daemon.log")));
    auto lines = take_log();
    EXPECT_EQ(lines.size(), 5u);
}

TEST(Uninstall, NothingInstalledStillSucceeds) {
    Fixture f;
    // Nothing was installed, yet uninstall returns success and logs the preservation note.
    ASSERT_TRUE(uninstall(f.ctx));
    EXPECT_EQ(take_log(),
              (std::vector<std::string>{
                  "INFO Uninstalling VPN daemon on macOS",
                  "INFO VPN daemon uninstalled successfully",
                  "INFO Note: Configuration in " + f.p("/Library/Application Support/QORB") +
                      " was preserved. Remove manually if desired.",
              }));
}

TEST(StartStop, NeedThePlistAndReportLaunchctlFailures) {
    Fixture f;
    // reset_runner drops the queued sw_vers answer, so launchctl start and stop receive successes.
    // While the plist is missing, both refuse before running any command, as the call list below
    // holds only the two later calls.
    f.reset_runner();
    EXPECT_EQ(start_service(f.ctx).error(), "LaunchDaemon not installed. Run: sudo " +
                                                f.p("/usr/local/bin/qorb-daemon") + " --install");
    EXPECT_EQ(stop_service(f.ctx).error(), "LaunchDaemon not installed");
    std::ofstream(f.p("/Library/LaunchDaemons/net.qorb.daemon.plist")) << "x";
    EXPECT_TRUE(start_service(f.ctx));
    EXPECT_TRUE(stop_service(f.ctx));
    EXPECT_EQ(f.runner->lines(), (std::vector<std::string>{"launchctl start net.qorb.daemon",
                                                           "launchctl stop net.qorb.daemon"}));
    // A non-zero exit is reported with its code and stderr.
    f.runner->push(Output{3, "", "Could not find service\n", false});
    EXPECT_EQ(start_service(f.ctx).error(),
              "Failed to start daemon: start LaunchDaemon failed with exit code 3: Could "
              "not find service\n");
    // The fifth field marks an end by signal 9, which is reported as such, followed by the empty
    // stderr.
    f.runner->push(Output{128 + 9, "", "", false, 9});
    EXPECT_EQ(stop_service(f.ctx).error(),
              "Failed to stop daemon: stop LaunchDaemon was ended by a signal: ");
}

TEST(Reports, StatusAndLogs) {
    Fixture f;
    // With neither binary nor plist, the report stops after Installed: No; with both present it
    // adds a Running line.
    EXPECT_EQ(status_report(f.ctx), "QORB Daemon Status\n====================\nInstalled: No\n");
    fs::create_directories(f.p("/usr/local/bin"));
    std::ofstream(f.p("/usr/local/bin/qorb-daemon")) << "x";
    std::ofstream(f.p("/Library/LaunchDaemons/net.qorb.daemon.plist")) << "x";
    EXPECT_EQ(status_report(f.ctx),
              "QORB Daemon Status\n====================\nInstalled: Yes\nRunning: No\n");

    const std::string head =
        "QORB Daemon Logs\n==================\n\nRecent daemon log entries:\n"
        "--------------------------\n";
    struct Case {
        std::expected<Output, std::string> tail;
        std::string body;
    } cases[] = {
        {std::unexpected(std::string("enoent")),
         "Failed to read logs.\n\nAlternative: Check log file directly\n"
         "  sudo tail -n 50 /var/log/qorb-daemon.log\n"},
        {Output{1, "", "tail: cannot open\n", false},
         "Failed to read log file.\n\nTip: Check if the daemon has been started.\n"
         "     Start with: sudo launchctl start net.qorb.daemon\n"},
        {Output{0, " \n\n", "", false},
         "No logs found.\n\nTip: Logs are written when the daemon is running.\n"},
        {Output{0, "\xC2\xA0\n\xE3\x80\x80\t", "", false},
         "No logs found.\n\nTip: Logs are written when the daemon is running.\n"},
        {Output{0, "\xC2\xA0x\xE2\x80\xAF", "", false}, "\xC2\xA0x\xE2\x80\xAF\n"},
        {Output{0, "a\nb\xff\n", "", false}, "a\nb\xEF\xBF\xBD\n\n"},
        // A sequence that breaks off is one replacement, not one per byte.
        {Output{0, "a\xE2\x82z\n", "", false}, "a\xEF\xBF\xBDz\n\n"},
    };
    // Each case gets a fresh runner answering the single tail call. A failure to run, a non-zero
    // exit and output the report treats as blank each get their own text. Any other output is
    // shown after the header with bad bytes replaced and a newline appended.
    for (auto& c : cases) {
        f.reset_runner();
        f.runner->push(c.tail);
        EXPECT_EQ(logs_report(f.ctx), head + c.body);
        EXPECT_EQ(f.runner->lines(),
                  (std::vector<std::string>{"tail -n 50 " + f.p("/var/log/qorb-daemon.log")}));
    }
}

}  // namespace
}  // namespace qorb::daemon::install
