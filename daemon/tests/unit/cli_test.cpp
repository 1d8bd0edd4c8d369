/*
 * Checks the daemon's command line at three levels: parse_args on argument lists, the help text
 * and release name as constants, and the built binary run as a child process. run_binary starts
 * the binary with a timeout and collects stdout, stderr and status. run_with_broken_stdout forks
 * and execs it itself, so the test can give it a pipe whose reader is already closed and then read
 * the raw wait status. The binary tests expect exactly what the parse tests choose: help and
 * version win, then one mode, and a lone unknown argument is an error.
 */
#include "daemon/src/cli.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "platform/process/process.hpp"

namespace qorb::daemon {
namespace {

// The built daemon under the build directory; each binary test runs this file directly.
constexpr const char* kBinary = QORB_BUILD_DIR "/daemon/qorb-daemon";

// The 20 s timeout ends a hung child. If it cannot be run, a failed expectation is recorded and an
// empty Output is returned, so each later comparison fails instead of the test crashing.
process::Output run_binary(std::vector<std::string> args) {
    auto out = process::run(
        {.program = kBinary, .args = std::move(args), .timeout = std::chrono::seconds(20)});
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error());
    return out.value_or(process::Output{});
}

// How the binary ends when its standard output is a pipe whose reader has gone.
int run_with_broken_stdout(std::vector<std::string> args) {
    // The read end is closed before the fork, so the first write to stdout in the child meets a
    // pipe with no reader (SIGPIPE, or EPIPE when the signal is not fatal).
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    ::close(fds[0]);
    // argv points into the by-value args, which live until execv has copied them into the new
    // image.
    std::vector<char*> argv = {const_cast<char*>(kBinary)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGPIPE, SIG_DFL);  // as a shell would start it
        ::dup2(fds[1], STDOUT_FILENO);
        // The child's error output goes nowhere; only its ending is looked at.
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDERR_FILENO);
        ::execv(kBinary, argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    // Returns the raw wait status for the WIF macros, or -1 when no pipe could be made.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

// Fewer than two arguments always give Help. Otherwise help beats version, and version beats any
// mode. Among modes the winner comes from the parser's own fixed order, not from the argument
// order: "--logs --stop-service" gives StopService and "--daemon --install" gives Install. An
// unknown argument is ignored beside a mode. With no mode it gives kUnknownCommand, even beside
// "--allow-unsafe", which is not a mode.
TEST(ParseArgs, PrecedenceHelpVersionThenFirstListedMode) {
    struct Case {
        std::vector<std::string> args;
        std::expected<CliMode, std::string> mode;
    } cases[] = {
        {{"qorb-daemon"}, CliMode::Help},
        {{}, CliMode::Help},
        {{"qorb-daemon", "--status", "--help"}, CliMode::Help},
        {{"qorb-daemon", "-h", "--version"}, CliMode::Help},
        {{"qorb-daemon", "-V", "--install"}, CliMode::Version},
        {{"qorb-daemon", "--daemon", "--version"}, CliMode::Version},
        {{"qorb-daemon", "--daemon", "--install"}, CliMode::Install},
        {{"qorb-daemon", "--logs", "--stop-service"}, CliMode::StopService},
        {{"qorb-daemon", "whatever", "--status"}, CliMode::Status},
        {{"qorb-daemon", "--cleanup-adapters"}, CliMode::CleanupAdapters},
        {{"qorb-daemon", "--is-installed"}, CliMode::IsInstalled},
        {{"qorb-daemon", "--diagnose"}, CliMode::Diagnose},
        {{"qorb-daemon", "--uninstall"}, CliMode::Uninstall},
        {{"qorb-daemon", "--start-service"}, CliMode::StartService},
        // The program's own name counts like any argument.
        {{"--daemon", "x"}, CliMode::Daemon},
        {{"--daemon"}, CliMode::Help},  // only the program's name
        // Whole arguments only, case-sensitive.
        {{"qorb-daemon", "--Status"}, std::unexpected(std::string(kUnknownCommand))},
        {{"qorb-daemon", "--status=1"}, std::unexpected(std::string(kUnknownCommand))},
        {{"qorb-daemon", "--allow-unsafe", "--ui"}, std::unexpected(std::string(kUnknownCommand))},
    };
    // shown joins the arguments so a failing case can be told apart.
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        EXPECT_EQ(parse_args(c.args), c.mode) << shown;
    }
}

// Pins the help text's size, line count and trailing blank line, so any edit to its wording must
// update these numbers.
TEST(HelpText, ThirtyFourLinesOf1238Bytes) {
    EXPECT_EQ(kHelpText.size(), 1238u);
    EXPECT_EQ(std::count(kHelpText.begin(), kHelpText.end(), '\n'), 34);
    EXPECT_TRUE(kHelpText.ends_with("--daemon\n\n"));
}

// The release name is the program name and the same version that "--version" prints below.
TEST(ReleaseName, ProgramAtVersion) {
    EXPECT_EQ(daemon_release_name(), "qorb-daemon@0.9.2");
}

// Help and version go to stdout with status 0. An unknown command prints the help on stdout and
// the error, with a blank line after it, on stderr, then exits 1. "status" without dashes is
// unknown.
TEST(Binary, HelpVersionAndUnknownCommands) {
    const std::string help(kHelpText);
    const std::string error = "Error: Unknown command. Use --help to see available commands.\n\n";
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::string err;
        int status;
    } cases[] = {
        {{}, help, "", 0},
        {{"--help"}, help, "", 0},
        {{"--status", "-h"}, help, "", 0},
        {{"-V", "--install"}, "0.9.2\n", "", 0},
        {{"--version"}, "0.9.2\n", "", 0},
        {{"--bogus"}, help, error, 1},
        {{"status"}, help, error, 1},
    };
    for (const auto& c : cases) {
        auto out = run_binary(c.args);
        // Only the first argument is shown on a failure; the cases differ there.
        std::string shown = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(out.out, c.out) << shown;
        EXPECT_EQ(out.err, c.err) << shown;
        EXPECT_EQ(out.status, c.status) << shown;
    }
}

// An unknown argument next to a mode is ignored: the mode runs, and nothing is written to stderr.
TEST(Binary, UnknownArgumentBesideStatusRunsStatus) {
    auto out = run_binary({"--bogus", "--status"});
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.err, "");
    EXPECT_TRUE(out.out.starts_with("QORB Daemon Status\n====================\n")) << out.out;
}

// On this platform the command exits 1 with its error line on stdout. The flag's own notice must
// also appear.
TEST(Binary, CleanupAdaptersAlwaysFails) {
    // --allow-unsafe keeps the privilege check out of the way for a test run as any user.
    auto out = run_binary({"--cleanup-adapters", "--allow-unsafe"});
    EXPECT_EQ(out.status, 1);
    EXPECT_NE(out.out.find("ERROR\x1b[0m \x1b[2mqorb_daemon:\x1b[0m Adapter cleanup is only "
                           "available on Windows\n"),
              std::string::npos)
        << out.out;
    EXPECT_NE(out.out.find("Running with --allow-unsafe: skipping privilege check"),
              std::string::npos);
}

// The child must end through exit with status 1, not be killed by SIGPIPE; when it was killed, the
// signal number is printed.
TEST(Binary, LostConsoleReaderDoesNotEndTheProcess) {
    int status = run_with_broken_stdout({"--cleanup-adapters", "--allow-unsafe"});
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
}  // namespace qorb::daemon
