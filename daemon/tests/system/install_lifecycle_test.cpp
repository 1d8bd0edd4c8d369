// The installation modes of the built binary for real, in a sandbox's private mount namespace
// whose /Library, /usr/local/bin, /run and /var/log are fresh tmpfs mounts: the host's own are
// never touched. launchctl, sw_vers, chown, chmod and tail are the build's stand-ins, and the
// installed program's copies of them.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "daemon/src/install/macos.hpp"
#include "platform/process/process.hpp"
#include "tests/lib/netns.hpp"
#include "tests/lib/sandbox.hpp"

namespace qorb::daemon {
namespace {

namespace fs = std::filesystem;
// Path of the built daemon. The script gets it as $2 and installs it from there, while some later
// steps run the installed copy in /usr/local/bin instead.
constexpr const char* kBinary = QORB_BUILD_DIR "/daemon/qorb-daemon";

// Reads the whole file. A file that cannot be opened gives an empty string, so a step that never
// wrote its file shows up as a failed comparison rather than an exception.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every step's stdout, stderr and status land in OUT/<step>.{out,err,rc}.
constexpr const char* kScript = R"SH(
set -u
out=$1 bin=$2 tools=$3
mount --make-rprivate /
for d in /Library /usr/local/bin /run /var/log; do mount -t tmpfs tmpfs "$d" || exit 90; done
mkdir -p /Library/LaunchDaemons
step() { name=$1; shift; "$@" > "$out/$name.out" 2> "$out/$name.err"; echo $? > "$out/$name.rc"; }
wait_for() { for i in $(seq 100); do [ "$1" "$2" ] && return 0; sleep 0.1; done; return 1; }
job_pid() { cat /var/run/launchctl-standin/net.qorb.daemon/pid 2>/dev/null; }

step install "$bin" --install
wait_for -S /var/run/qorb-daemon/daemon.sock; echo $? > "$out/socket_up.rc"
stat -c '%n %a %U:%G' /usr/local/bin/qorb-daemon /Library/LaunchDaemons/net.qorb.daemon.plist \
    /var/log/qorb-daemon.log /usr/local/bin/qorb-tools /usr/local/bin/qorb-tools/route \
    /usr/local/bin/qorb-tools/launchctl > "$out/modes"
cmp "$tools/launchctl" /usr/local/bin/qorb-tools/launchctl; echo $? > "$out/tools_copied.rc"
stat -c '%U:%G' /var/run/qorb-daemon > "$out/runtime_owner"
cp /Library/LaunchDaemons/net.qorb.daemon.plist "$out/plist"
step status /usr/local/bin/qorb-daemon --status
step is_installed "$bin" --is-installed
first=$(job_pid)
step stop "$bin" --stop-service
kill -0 "$first" 2>/dev/null; echo $? > "$out/stopped.rc"
rm -f /var/run/qorb-daemon/daemon.sock
step start "$bin" --start-service
wait_for -S /var/run/qorb-daemon/daemon.sock; echo $? > "$out/restarted.rc"
echo "hello from an earlier run" >> /var/log/qorb-daemon.log
step logs "$bin" --logs
second=$(job_pid)
# As root the installed program refuses tools that anyone else could have changed.
chmod 775 /usr/local/bin/qorb-tools
step untrusted /usr/local/bin/qorb-daemon --install
chmod 755 /usr/local/bin/qorb-tools
# The build tree may change or go away: the installed program never runs its tools.
mount -t tmpfs tmpfs "$tools" || exit 91
step reinstall /usr/local/bin/qorb-daemon --install
umount "$tools"
third=$(job_pid)
[ -n "$second" ] && [ -n "$third" ] && [ "$second" != "$third" ] && ! kill -0 "$second" 2>/dev/null
echo $? > "$out/reinstall_restarted.rc"
step uninstall "$bin" --uninstall
kill -0 "$third" 2>/dev/null; echo $? > "$out/after_uninstall_alive.rc"
step status_after "$bin" --status
step uninstall_again "$bin" --uninstall
ls /usr/local/bin /Library/LaunchDaemons > "$out/left"
[ -e /var/run/qorb-daemon ]; echo $? > "$out/runtime_gone.rc"
[ -d "/Library/Application Support/QORB" ]; echo $? > "$out/data_kept.rc"
for p in "$first" "$second" "$third"; do [ -n "$p" ] && kill -KILL "$p" 2>/dev/null; done
exit 0
)SH";

// The script runs the whole lifecycle once and records each step in files. Every check below reads
// those files after the sandbox has ended, so one failed step does not hide the checks after it.
TEST(InstallLifecycle, InstallStatusStopStartReinstallUninstall) {
    // The sandbox needs these host tools for its namespace and mounts.
    QORB_REQUIRE_SYSTEM("unshare", "mount", "setsid");
    // out receives the step files; root is the sandbox's first argument.
    testkit::TempDir out, root;
    // The directory of the launchctl the build resolves. The script compares the installed copy
    // with it, and later covers it with an empty tmpfs.
    auto tools = process::system_tool("launchctl").parent_path().string();
    // After "-c" and the script, "sh" becomes $0, then out, the binary and tools become $1 to $3.
    auto run = process::run({.program = testkit::sandbox_script(),
                             .args = {root.path.string(), "/bin/sh", "-c", kScript, "sh",
                                      out.path.string(), kBinary, tools},
                             .timeout = std::chrono::seconds(240)});
    ASSERT_TRUE(run.has_value());
    // The script exits 0 once its mounts have worked. 90 means a tmpfs over a system directory
    // failed, and 91 the tmpfs over the tools directory.
    ASSERT_EQ(run->status, 0) << run->err;
    // Each .rc file holds a status as echo writes it, with a newline, so success reads "0\n".
    auto rc = [&](std::string_view step) {
        return read_file(out.path / fmt::format("{}.rc", step));
    };
    auto text = [&](std::string_view step) { return read_file(out.path / std::string(step)); };

    EXPECT_EQ(rc("install"), "0\n") << text("install.out") << text("install.err");
    // The exact prefix, escape sequences included, that each INFO line from the install module
    // carries on stdout.
    const std::string info = "\x1b[32m INFO\x1b[0m \x1b[2mqorb_daemon::install::macos:\x1b[0m ";
    // The output is compared whole, so an added, dropped or reordered line fails. The last line
    // comes from the top-level target, not the install module.
    EXPECT_EQ(text("install.out"),
              info + "Starting VPN daemon installation on macOS\n" + info +
                  "macOS version 14.5 is supported\n" + info +
                  "Directories created: /Library/Application Support/QORB, /var/run/qorb-daemon\n" +
                  info + "Log file configured at /var/log/qorb-daemon.log\n" + info +
                  "Daemon binary installed to /usr/local/bin/qorb-daemon\n" + info +
                  "VPN daemon installed successfully as LaunchDaemon: net.qorb.daemon\n"
                  "\x1b[32m INFO\x1b[0m \x1b[2mqorb_daemon:\x1b[0m Installation completed "
                  "successfully\n");
    // wait_for polls 100 times at 0.1 s, about ten seconds, for the socket the started job
    // creates.
    EXPECT_EQ(rc("socket_up"), "0\n") << "the loaded job did not start the service";
    // Each line is name, octal mode and owner:group. The log file alone is 600, the plist 644, and
    // the binary and tools 755, all owned by root.
    EXPECT_EQ(text("modes"),
              "/usr/local/bin/qorb-daemon 755 root:root\n"
              "/Library/LaunchDaemons/net.qorb.daemon.plist 644 root:root\n"
              "/var/log/qorb-daemon.log 600 root:root\n"
              "/usr/local/bin/qorb-tools 755 root:root\n"
              "/usr/local/bin/qorb-tools/route 755 root:root\n"
              "/usr/local/bin/qorb-tools/launchctl 755 root:root\n");
    // cmp exits 0 only when the installed launchctl is byte for byte the one found in the build.
    EXPECT_EQ(rc("tools_copied"), "0\n");
    // The unit tests pin this text line by line; here it must arrive on disk unchanged.
    EXPECT_EQ(text("plist"), install::plist_text({}, install::kLogFile));
    // The runtime directory keeps root as owner but takes the staff group.
    EXPECT_EQ(text("runtime_owner"), "root:staff\n");

    EXPECT_EQ(text("status.out"),
              "QORB Daemon Status\n====================\nInstalled: Yes\nRunning: Yes\n");
    EXPECT_EQ(rc("is_installed"), "0\n");
    EXPECT_EQ(text("is_installed.out"),
              "\x1b[32m INFO\x1b[0m \x1b[2mqorb_daemon:\x1b[0m Daemon service is installed\n");
    EXPECT_EQ(rc("stop"), "0\n") << text("stop.out");
    // stopped.rc is kill -0 on the job's first pid; 1 means that process is gone.
    EXPECT_EQ(rc("stopped"), "1\n") << "the service still runs after --stop-service";
    EXPECT_EQ(rc("start"), "0\n") << text("start.out");
    // The socket was deleted before the start, so its return proves a new service came up.
    EXPECT_EQ(rc("restarted"), "0\n");
    // The line was appended to the log just before the logs step, so the output must contain it.
    EXPECT_NE(text("logs.out").find("hello from an earlier run\n"), std::string::npos)
        << text("logs.out");
    EXPECT_EQ(rc("logs"), "0\n");

    // With qorb-tools at 775 the installed program exits 1 before changing anything, and its
    // refusal names sw_vers, the tool it was about to run.
    EXPECT_EQ(rc("untrusted"), "1\n") << text("untrusted.out");
    EXPECT_NE(text("untrusted.out")
                  .find("Refusing to run sw_vers: /usr/local/bin/qorb-tools is writable by group "
                        "or others: a tool run as root must be owned by root and writable by root "
                        "alone\n"),
              std::string::npos)
        << text("untrusted.out");
    // The build's tools directory is hidden under an empty tmpfs for this step, so success means
    // the installed copies of the tools were used.
    EXPECT_EQ(rc("reinstall"), "0\n") << text("reinstall.out") << text("reinstall.err");
    // Run from its installed path, the binary must not copy itself, so the install line is absent.
    EXPECT_EQ(text("reinstall.out").find("Daemon binary installed"), std::string::npos)
        << "the installed program must not copy itself over itself";
    // The job's pid before and after the reinstall must both exist and differ, and the old process
    // must be gone.
    EXPECT_EQ(rc("reinstall_restarted"), "0\n");

    EXPECT_EQ(rc("uninstall"), "0\n") << text("uninstall.out");
    // kill -0 on the last job pid fails, so uninstall stopped the service.
    EXPECT_EQ(rc("after_uninstall_alive"), "1\n");
    EXPECT_EQ(text("status_after.out"),
              "QORB Daemon Status\n====================\nInstalled: No\n");
    // A second uninstall with nothing left still exits 0.
    EXPECT_EQ(rc("uninstall_again"), "0\n");
    // Both directories are listed and both are empty.
    EXPECT_EQ(text("left"), "/Library/LaunchDaemons:\n\n/usr/local/bin:\n");
    EXPECT_EQ(rc("runtime_gone"), "1\n");
    // The uninstall removes the runtime directory but keeps the data directory.
    EXPECT_EQ(rc("data_kept"), "0\n");
}

// Without an installation every control command fails with status 1, while --logs exits 0 both
// when the log is missing and when it is empty.
TEST(InstallLifecycle, ControlAndLogsWithoutInstallation) {
    QORB_REQUIRE_SYSTEM("unshare", "mount", "setsid");
    // Only /Library and /var/log get a fresh tmpfs, so neither the plist nor the log exists. ": >"
    // then creates an empty log for the second --logs.
    const std::string script = R"SH(
        mount --make-rprivate / && mount -t tmpfs tmpfs /Library && mount -t tmpfs tmpfs /var/log || exit 90
        "$1" --start-service; echo "rc=$?"; "$1" --stop-service; echo "rc=$?"
        "$1" --is-installed; echo "rc=$?"
        "$1" --logs; echo "rc=$?"
        : > /var/log/qorb-daemon.log
        "$1" --logs; echo "rc=$?"
    )SH";
    testkit::TempDir root;
    auto run = process::run({.program = testkit::sandbox_script(),
                             .args = {root.path.string(), "/bin/sh", "-c", script, "sh", kBinary},
                             .timeout = std::chrono::seconds(240)});
    ASSERT_TRUE(run.has_value());
    const std::string error = "\x1b[31mERROR\x1b[0m \x1b[2mqorb_daemon:\x1b[0m ";
    const std::string logs_head =
        "QORB Daemon Logs\n==================\n\nRecent daemon log entries:\n"
        "--------------------------\n";
    // The error lines go to stdout, and the whole output is compared. The first logs block reports
    // the unreadable file and the second reports no entries.
    EXPECT_EQ(run->out,
              error +
                  "Failed starting service: LaunchDaemon not installed. Run: sudo "
                  "/usr/local/bin/qorb-daemon --install\nrc=1\n" +
                  error + "Failed stopping service: LaunchDaemon not installed\nrc=1\n" + error +
                  "Daemon service is not installed\nrc=1\n" + logs_head +
                  "Failed to read log file.\n\nTip: Check if the daemon has been started.\n"
                  "     Start with: sudo launchctl start net.qorb.daemon\nrc=0\n" +
                  logs_head +
                  "No logs found.\n\nTip: Logs are written when the daemon is running.\nrc=0\n");
}

// --diagnose reaches for public hosts, so it only ever runs without any network at all.
TEST(Diagnose, InAnEmptyNetworkNamespaceEverythingIsUnreachable) {
    // unshare -n wraps the sandbox in a new network namespace, so the daemon sees no network
    // interface it can reach hosts through.
    QORB_REQUIRE_SYSTEM("unshare", "mount", "setsid");
    const std::string script = R"SH(
        mount --make-rprivate / && mount -t tmpfs tmpfs /Library && mount -t tmpfs tmpfs /run || exit 90
        exec "$1" --diagnose
    )SH";
    // Taken before the run, so the bound at the end covers the whole diagnose.
    auto started = std::chrono::steady_clock::now();
    testkit::TempDir root;
    // When no unshare is found, the plain name is left to the PATH search.
    auto run = process::run({.program = testkit::find_tool("unshare").value_or("unshare"),
                             .args = {"-n", testkit::sandbox_script(), root.path.string(),
                                      "/bin/sh", "-c", script, "sh", kBinary},
                             .timeout = std::chrono::seconds(60)});
    ASSERT_TRUE(run.has_value());
    // Status 0 even though both network checks report "no".
    EXPECT_EQ(run->status, 0);
    EXPECT_EQ(run->out,
              "QORB Diagnostics\n==================\n"
              "Service installed: no\nService running: no\nAdministrator privileges: yes\n"
              "Internet connectivity: no\nDNS resolution: no\n");
    // Unreachable hosts must be reported within 30 s, well inside the 60 s run timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

}  // namespace
}  // namespace qorb::daemon
