// Self-elevation for real: the osascript stand-in, the shell it runs, the built binary run as
// an unprivileged user. Needs root (to run the re-run as root and to drop to "nobody").
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "daemon/src/platform/root.hpp"
#include "platform/process/process.hpp"
#include "tests/lib/netns.hpp"

namespace qorb::daemon::platform {
namespace {

namespace fs = std::filesystem;
constexpr const char* kBinary = QORB_BUILD_DIR "/daemon/qorb-daemon";

// Scratch directory named with a label and the process id, removed with everything in it when the
// object goes out of scope.
struct TempDir {
    fs::path path;
    explicit TempDir(std::string_view name) {
        // A space in the path: the program's own name must survive the quoting too.
        path = fs::temp_directory_path() / fmt::format("qorb elevation {} {}", name, ::getpid());
        fs::create_directories(path);
        // Group and others may still read and enter the directory but not write to it.
        fs::permissions(path, fs::perms::all & ~fs::perms::others_write & ~fs::perms::group_write);
    }
    ~TempDir() {
        // Removal errors land in ec and are dropped, so a failed cleanup never throws from the
        // destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs a program with a 30-second limit; a failed start is recorded as a test failure, and a
// default Output is returned so the caller's checks still run.
process::Output run(std::string program, std::vector<std::string> args) {
    auto out = process::run({.program = std::move(program),
                             .args = std::move(args),
                             .timeout = std::chrono::seconds(30)});
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error());
    return out.value_or(process::Output{});
}

// Prefixes setpriv options that run the built binary as uid and gid 65534 with no supplementary
// groups.
std::vector<std::string> as_nobody(std::vector<std::string> args) {
    std::vector<std::string> full = {"--reuid=65534", "--regid=65534", "--clear-groups", kBinary};
    full.insert(full.end(), args.begin(), args.end());
    return full;
}

TEST(Elevation, ReRunReceivesEveryArgumentUnchanged) {
    QORB_REQUIRE_SYSTEM("setpriv", "unshare", "mount");
    TempDir dir("argv");
    fs::path received = dir.path / "received";
    fs::path printer = dir.path / "print argv";
    // The printer writes each argument it receives, each followed by a NUL, into "received" beside
    // itself, so empty arguments and embedded newlines stay distinguishable.
    std::ofstream(printer) << "#!/bin/sh\n"
                              "out=\"$(dirname \"$0\")/received\"\n"
                              ": > \"$out\"\n"
                              "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$out\"; done\n"
                              "echo \"re-run as $(id -u)\"\n";
    fs::permissions(printer, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);

    const std::vector<std::string> args = {
        printer.string(),
        "--install",
        "--ui",
        "it's",
        R"(a\b)",
        R"(say "hi")",
        "$(id)",
        "`id`",
        "two\nlines",
        "",
        "; touch /tmp/qorb-pwned",
        "* ? ~ | && > <",
        R"(\" \\" '\'')",
        "x\" with administrator privileges",
        "y\"; do shell script \"id",
        "z\"&\"",
        "\xc3\xbc"
        "n\xc3\xaf"
        "code",
    };
    // The program path reaches the printer as $0 and "--ui" is not passed on, so neither appears
    // here; the three entries that close a quoted string and append script words are expected as
    // empty strings.
    const std::vector<std::string> expected = {
        "--install",
        "it's",
        R"(a\b)",
        R"(say "hi")",
        "$(id)",
        "`id`",
        "two\nlines",
        "",
        "; touch /tmp/qorb-pwned",
        "* ? ~ | && > <",
        R"(\" \\" '\'')",
        "",
        "",
        "",
        "\xc3\xbc"
        "n\xc3\xaf"
        "code",
    };

    // The check is made to see a non-root process; the stand-in then runs the re-run as root.
    auto elevate = [&] {
        process::SystemRunner runner;
        // check_privileges is told the caller is not root, so it goes down the elevation path.
        auto result = check_privileges(CliMode::Install, args, /*root=*/false, runner);
        std::fprintf(stderr, "returned: %s\n", result ? "ok" : result.error().c_str());
        // Reaching exit(42) means check_privileges returned; the test requires exit code 0, which
        // only the re-run's own status gives.
        std::exit(42);
    };
    EXPECT_EXIT(elevate(), testing::ExitedWithCode(0), "");

    std::string raw = read_file(received);
    std::vector<std::string> got;
    // Each NUL ends one argument; anything after the last NUL would be ignored, though the printer
    // never writes such a tail.
    for (std::size_t start = 0, end; (end = raw.find('\0', start)) != std::string::npos;
         start = end + 1)
        got.push_back(raw.substr(start, end - start));
    EXPECT_EQ(got, expected);
    // The file would exist only if an argument had been run as shell text instead of passed as
    // data.
    EXPECT_FALSE(fs::exists("/tmp/qorb-pwned"));
}

TEST(Elevation, ReRunOutputIsRelayedAndFailureEndsWithOne) {
    QORB_REQUIRE_SYSTEM("setpriv", "unshare", "mount");
    TempDir dir("fail");
    fs::path failing = dir.path / "fails";
    // The script writes to both streams and exits with 3, so the test can tell the relayed status
    // from the status the process ends with.
    std::ofstream(failing) << "#!/bin/sh\necho partial\necho broken >&2\nexit 3\n";
    fs::permissions(failing, fs::perms::owner_all);
    auto elevate = [&] {
        process::SystemRunner runner;
        std::vector<std::string> args = {failing.string(), "--daemon", "--ui"};
        (void)check_privileges(CliMode::Daemon, args, /*root=*/false, runner);
        std::exit(42);
    };
    EXPECT_EXIT(
        elevate(), testing::ExitedWithCode(1),
        "broken\n0:[0-9]+: execution error: The command exited with a non-zero status. \\(3\\)");
}

TEST(Elevation, UnprivilegedUserWithPromptCancelled) {
    QORB_REQUIRE_SYSTEM("setpriv", "unshare", "mount");
    // The stand-in, run by "nobody", refuses as a cancelled prompt does.
    auto out = run(testkit::find_tool("setpriv").value_or("setpriv"), as_nobody({"--install"}));
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.out, "");
    EXPECT_NE(out.err.find("execution error: User canceled. (-128)"), std::string::npos) << out.err;
}

TEST(Elevation, UnprivilegedUserWithoutAnyPrompt) {
    QORB_REQUIRE_SYSTEM("setpriv", "unshare", "mount");
    // Replace the stand-in, inside a private mount namespace only, by one that cannot prompt.
    TempDir dir("noprompt");
    fs::path refusing = dir.path / "osascript";
    std::ofstream(refusing) << "#!/bin/sh\nexit 1\n";
    fs::permissions(refusing, fs::perms::owner_all | fs::perms::group_exec |
                                  fs::perms::others_exec | fs::perms::group_read |
                                  fs::perms::others_read);
    std::string tool = process::system_tool("osascript").string();
    for (const char* mode : {"--daemon", "--cleanup-adapters", "--stop-service"}) {
        std::string script = fmt::format(
            "mount --bind \"$1\" \"$2\" && exec setpriv --reuid=65534 --regid=65534 "
            "--clear-groups \"$3\" \"$4\"");
        // Positional parameters: $1 the refusing script, $2 the path it covers, $3 the binary, $4
        // the mode under test.
        auto out =
            run(testkit::find_tool("unshare").value_or("unshare"),
                {"-m", "/bin/sh", "-c", script, "sh", refusing.string(), tool, kBinary, mode});
        // Each mode that needs root must fail with 1 and print the privilege error on stdout, with
        // nothing on stderr.
        EXPECT_EQ(out.status, 1) << mode;
        EXPECT_EQ(out.out,
                  "\x1b[31mERROR\x1b[0m \x1b[2mqorb_daemon:\x1b[0m Insufficient privileges. Run as "
                  "root (sudo) or install as LaunchDaemon.\n")
            << mode;
        EXPECT_EQ(out.err, "") << mode;
    }
}

TEST(Elevation, UnprivilegedUserRunsInspectingModesWithoutPrompt) {
    QORB_REQUIRE_SYSTEM("setpriv", "unshare", "mount");
    // --allow-unsafe skips the privilege check, so this mode runs as the unprivileged user without
    // any prompt.
    auto out = run(testkit::find_tool("setpriv").value_or("setpriv"),
                   as_nobody({"--is-installed", "--allow-unsafe"}));
    EXPECT_EQ(out.status, 1);  // nothing is installed on a build machine
    EXPECT_EQ(out.out,
              "\x1b[33m WARN\x1b[0m \x1b[2mqorb_daemon:\x1b[0m Running with --allow-unsafe: "
              "skipping privilege check\n"
              "\x1b[31mERROR\x1b[0m \x1b[2mqorb_daemon:\x1b[0m Daemon service is not installed\n");
    EXPECT_EQ(out.err, "");
}

TEST(Elevation, AllowUnsafeInstallByAUserFailsInsideTheInstallation) {
    QORB_REQUIRE_SYSTEM("setpriv", "unshare", "mount");
    // Here the check is skipped too, but installation itself still needs root and reports that as
    // its own failure.
    auto out = run(testkit::find_tool("setpriv").value_or("setpriv"),
                   as_nobody({"--install", "--allow-unsafe"}));
    EXPECT_EQ(out.status, 1);
    EXPECT_TRUE(
        out.out.ends_with("\x1b[31mERROR\x1b[0m \x1b[2mqorb_daemon:\x1b[0m Installation "
                          "failed: Must run as root to set up system directories\n"))
        << out.out;
    EXPECT_EQ(out.err, "");
}

}  // namespace
}  // namespace qorb::daemon::platform
