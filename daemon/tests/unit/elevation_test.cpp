/*
 * Unit tests for the privilege-elevation helpers: quoting an argument for a shell command inside
 * an AppleScript string literal, building the `do shell script` line, choosing which CLI modes
 * need root, and the privilege check that probes and then runs osascript. Each check_privileges
 * case gives canned process answers to a RecordingRunner, then compares the returned result, the
 * recorded command lines and the captured log. The elevate_with_gui tests run in EXPECT_EXIT child
 * processes because a finished elevation ends the process. Log capture is shared static state, so
 * tests drain it before acting.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "common/log.hpp"
#include "common/testing/log_capture.hpp"
#include "daemon/src/platform/root.hpp"
#include "platform/process/testing/recording_runner.hpp"

namespace qorb::daemon::platform {
namespace {

using process::Output;
using process::testing::RecordingRunner;

// Every event this test binary logs, as "LEVEL target: message", since the last call.
std::vector<std::string> take_log() {
    // Being static, the capture starts at the first call and lives for the whole binary, so a test
    // calls take_log once to discard earlier tests' events before checking its own.
    static log::testing::LogCapture capture;
    return capture.take("{level} {target}: {message}");
}

// Each argument is first single-quoted for the shell, with an inner quote becoming '\'' as in it's
// to 'it'\''s'. Backslashes and double quotes are then escaped for the AppleScript literal, which
// is why the backslash shows up doubled. `$(id)`, backticks and a newline stay literal inside the
// single quotes.
TEST(SanitizeArgument, QuotesForTheShellInsideAnAppleScriptLiteral) {
    struct Case {
        std::string argument;
        std::string word;
    } cases[] = {
        {"--install", "'--install'"},
        {"", "''"},
        {"it's", R"('it'\\''s')"},
        {R"(a\b)", R"('a\\b')"},
        {R"(say "hi")", R"('say \"hi\"')"},
        {"$(id)", "'$(id)'"},
        {"`id`", "'`id`'"},
        {"two\nlines", "'two\nlines'"},
        {"/Applications/QORB.app/Contents/MacOS/qorb-daemon",
         "'/Applications/QORB.app/Contents/MacOS/qorb-daemon'"},
    };
    // Streaming the argument names the failing case.
    for (const auto& c : cases) EXPECT_EQ(sanitize_argument(c.argument), c.word) << c.argument;
}

// A double quote followed by " with" in any letter case, or directly by "; do", "&" or a newline,
// makes the whole argument the empty word '' and logs one warning per argument.
TEST(SanitizeArgument, DangerousPatternsBecomeTheEmptyWordAndAreLogged) {
    take_log();
    const std::string cases[] = {
        "x\" with administrator privileges", "x\" WITH", "x\" Without",
        "a\"; do shell script \"id",         "a\"&b",    "a\"\nb",
    };
    for (const auto& argument : cases) EXPECT_EQ(sanitize_argument(argument), "''") << argument;
    auto lines = take_log();
    // One warning per argument, in input order, so the count matches the cases.
    ASSERT_EQ(lines.size(), std::size(cases));
    EXPECT_EQ(lines[0],
              "WARN qorb_daemon::platform::root: Potentially dangerous pattern in argument, "
              "sanitizing: \"x\\\" with administrator privileges\"");
    // The logged argument is shown quoted and escaped, so the newline appears as \n.
    EXPECT_EQ(lines[5],
              "WARN qorb_daemon::platform::root: Potentially dangerous pattern in argument, "
              "sanitizing: \"a\\\"\\nb\"");
    // Near misses pass as ordinary words.
    EXPECT_EQ(sanitize_argument("a\"b with"), R"('a\"b with')");
    // The quote must be directly followed by the pattern: ";b" and a later " with" are not caught.
    EXPECT_EQ(sanitize_argument("a\";b"), R"('a\";b')");
}

TEST(ElevationScript, DropsUiAndWrapsTheCommand) {
    // Every --ui is dropped and the remaining words keep their order.
    std::vector<std::string> args = {"./qorb-daemon", "--ui", "--install", "--ui"};
    EXPECT_EQ(elevation_script(args),
              "do shell script \"'./qorb-daemon' '--install'\" with administrator privileges");
}

// Four modes that only inspect run without root; the other six listed need it.
TEST(NeedsRoot, OnlyTheInspectingModesRunWithout) {
    for (auto mode : {CliMode::IsInstalled, CliMode::Status, CliMode::Diagnose, CliMode::Logs})
        EXPECT_FALSE(needs_root(mode));
    for (auto mode : {CliMode::Install, CliMode::Uninstall, CliMode::StartService,
                      CliMode::StopService, CliMode::CleanupAdapters, CliMode::Daemon})
        EXPECT_TRUE(needs_root(mode));
}

// check_privileges reports through std::expected rather than exiting. kProbe is the command line
// the runner records for the osascript probe.
TEST(CheckPrivileges, DecidesWithoutEndingTheProcess) {
    const Output ok{0, "", "", false};
    const Output refused{1, "", "", false};
    // Status -1 with wait_error set models an osascript whose end could not be collected; its
    // stdout must not leak into the error.
    Output unwaited{-1, "relayed only after a wait", "", false};
    unwaited.wait_error = "No child processes";
    const std::string kPlain =
        "Insufficient privileges. Run as root (sudo) or install as LaunchDaemon.";
    const std::string kGuiFailed =
        "Insufficient privileges and GUI elevation failed. Try: sudo ./qorb-daemon or install as "
        "LaunchDaemon.";
    const std::string kProbe = "osascript -e return";

    struct Case {
        std::string name;
        CliMode mode;
        std::vector<std::string> args;
        bool root;
        // The runner hands these out one per call, in order.
        std::vector<std::expected<Output, std::string>> answers;
        // A default-constructed expected<void> means success. With two refused probes the plain
        // message results. A refused then ok probe gives the GUI-failed message without running
        // osascript.
        std::expected<void, std::string> expected;
        std::vector<std::string> calls;
        std::vector<std::string> log;
    } cases[] = {
        {"status as a user", CliMode::Status, {"qorb-daemon", "--status"}, false, {}, {}, {}, {}},
        {"status with allow-unsafe warns",
         CliMode::Status,
         {"qorb-daemon", "--status", "--allow-unsafe"},
         false,
         {},
         {},
         {},
         {"WARN qorb_daemon: Running with --allow-unsafe: skipping privilege check"}},
        {"install as root", CliMode::Install, {"qorb-daemon", "--install"}, true, {}, {}, {}, {}},
        {"install with allow-unsafe",
         CliMode::Install,
         {"qorb-daemon", "--allow-unsafe", "--install"},
         false,
         {},
         {},
         {},
         {"WARN qorb_daemon: Running with --allow-unsafe: skipping privilege check"}},
        {"no prompt possible",
         CliMode::Install,
         {"qorb-daemon", "--install"},
         false,
         {refused, refused},
         std::unexpected(kPlain),
         {kProbe, kProbe},
         {}},
        {"prompt possible only on the second look",
         CliMode::Daemon,
         {"qorb-daemon", "--daemon"},
         false,
         {refused, ok},
         std::unexpected(kGuiFailed),
         {kProbe, kProbe},
         {}},
        {"osascript missing after a good probe",
         CliMode::CleanupAdapters,
         {"qorb-daemon", "--cleanup-adapters"},
         false,
         {ok, std::unexpected(std::string("osascript: No such file or directory"))},
         std::unexpected(
             std::string("Failed to execute with osascript: osascript: No such file or directory")),
         {kProbe,
          "osascript -e do shell script \"'qorb-daemon' '--cleanup-adapters'\" with administrator "
          "privileges"},
         {}},
        {"osascript ran but its end could not be collected",
         CliMode::Install,
         {"qorb-daemon", "--install", "--ui"},
         false,
         {unwaited},
         std::unexpected(std::string("Failed to wait for osascript process: No child processes")),
         {"osascript -e do shell script \"'qorb-daemon' '--install'\" with administrator "
          "privileges"},
         {}},
        {"--ui goes straight to the prompt",
         CliMode::Install,
         {"qorb-daemon", "--install", "--ui"},
         false,
         {std::unexpected(std::string("gone"))},
         std::unexpected(std::string("Failed to execute with osascript: gone")),
         {"osascript -e do shell script \"'qorb-daemon' '--install'\" with administrator "
          "privileges"},
         {}},
    };
    take_log();
    for (auto& c : cases) {
        RecordingRunner runner;
        for (auto& a : c.answers) runner.push(a);
        // Any unplanned extra call gets an error and also shows up in the recorded calls.
        runner.set_default(std::unexpected(std::string("unexpected call")));
        // Root status is passed in, so the outcome does not depend on the uid running the tests.
        EXPECT_EQ(check_privileges(c.mode, c.args, c.root, runner), c.expected) << c.name;
        EXPECT_EQ(runner.lines(), c.calls) << c.name;
        // Only the --allow-unsafe cases expect a log line: the single skip warning.
        EXPECT_EQ(take_log(), c.log) << c.name;
    }
}

// A finished elevation relays the re-run's output and ends this process with its outcome.
TEST(ElevateWithGui, RelaysOutputAndExitsWithTheOutcome) {
    // If elevate_with_gui ever returned, exit code 99 would fail ExitedWithCode.
    auto elevate = [](int status) {
        RecordingRunner runner;
        runner.push(Output{status, "out of re-run\n", "err of re-run\n", false});
        std::vector<std::string> args = {"qorb-daemon", "--install"};
        (void)elevate_with_gui(runner, args);
        std::fputs("not reached\n", stderr);
        std::exit(99);
    };
    // Only standard error is matched. Status 0 and 1 pass through unchanged, and 130 becomes 1.
    EXPECT_EXIT(elevate(0), testing::ExitedWithCode(0), "^err of re-run\n$");
    EXPECT_EXIT(elevate(1), testing::ExitedWithCode(1), "^err of re-run\n$");
    EXPECT_EXIT(elevate(130), testing::ExitedWithCode(1), "err of re-run");

    // Ended by a signal, the re-run leaves nothing on standard error: its end is told instead.
    auto killed = [] {
        RecordingRunner runner;
        // Status 137 with signal 9 leaves empty stderr, so the relay prints only the signal
        // message and exits with 1.
        runner.push(Output{128 + 9, "", "", false, 9});
        std::vector<std::string> args = {"qorb-daemon", "--install"};
        (void)elevate_with_gui(runner, args);
        std::exit(99);
    };
    EXPECT_EXIT(killed(), testing::ExitedWithCode(1), "^osascript was ended by a signal\n$");
}

TEST(ElevateWithGui, RelayReplacesInvalidUtf8) {
    RecordingRunner runner;
    // The lone 0xFF byte and the truncated two-byte sequence each become a single U+FFFD (EF BF
    // BD) in the relayed text.
    runner.push(Output{0, "", "bad \xff byte, cut \xE2\x82!\n", false});
    std::vector<std::string> args = {"qorb-daemon", "--install"};
    EXPECT_EXIT((void)elevate_with_gui(runner, args), testing::ExitedWithCode(0),
                "^bad \xEF\xBF\xBD byte, cut \xEF\xBF\xBD!\n$");
}

}  // namespace
}  // namespace qorb::daemon::platform
