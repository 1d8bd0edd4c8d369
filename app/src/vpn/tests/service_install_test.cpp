// Installation, update and removal of the service as the application runs them: the exact
// AppleScript statements, what each answer of the prompt becomes, and the version check.
#include "app/src/vpn/service_install.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app/src/core/semver.hpp"
#include "app/src/vpn/tests/fake_service.hpp"
#include "app/src/vpn/tests/link_kit.hpp"
#include "platform/process/testing/recording_runner.hpp"
#include "runtime/testing/waits.hpp"

namespace qorb::app::vpn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Action;
using testing::FakeService;
using testing::TestLink;

// InstallPaths::fixed() gives the standard install locations. Each statement wraps its script in
// one AppleScript do shell script literal that opens and closes with a newline, so the prompt
// shows one shell command per line. The update script unloads with failure ignored (|| true),
// waits a second, copies, sets the mode and loads again, while the install script runs the
// installed program with --install instead of launchctl.
TEST(ServiceInstall, StatementsReadExactlyAsThePromptShowsThem) {
    const auto paths = InstallPaths::fixed();
    EXPECT_EQ(
        administrator_statement(update_script(paths)),
        "do shell script \"\n"
        "launchctl unload '/Library/LaunchDaemons/net.qorb.daemon.plist' 2>/dev/null || true\n"
        "sleep 1\n"
        "cp '/Applications/QORB.app/Contents/MacOS/qorb-daemon' '/usr/local/bin/qorb-daemon'\n"
        "chmod 755 '/usr/local/bin/qorb-daemon'\n"
        "launchctl load '/Library/LaunchDaemons/net.qorb.daemon.plist'\n"
        "\" with administrator privileges");
    EXPECT_EQ(
        administrator_statement(install_script(paths)),
        "do shell script \"\n"
        "cp '/Applications/QORB.app/Contents/MacOS/qorb-daemon' '/usr/local/bin/qorb-daemon'\n"
        "chmod 755 '/usr/local/bin/qorb-daemon'\n"
        "'/usr/local/bin/qorb-daemon' --install\n"
        "\" with administrator privileges");
    // Only the LaunchAgents plist line is built from the home argument; every other path comes
    // from InstallPaths, and a failing pkgutil --forget is ignored like the unload.
    EXPECT_EQ(
        administrator_statement(removal_script(paths, "/Users/ann")),
        "do shell script \"\n"
        "launchctl unload '/Library/LaunchDaemons/net.qorb.daemon.plist' 2>/dev/null || true\n"
        "rm -f '/Library/LaunchDaemons/net.qorb.daemon.plist'\n"
        "rm -f '/usr/local/bin/qorb-daemon'\n"
        "rm -rf '/var/run/qorb-daemon'\n"
        "rm -rf '/Library/Application Support/QORB'\n"
        "rm -f '/Users/ann/Library/LaunchAgents/QORB.plist'\n"
        "rm -rf '/Applications/QORB.app'\n"
        "pkgutil --forget net.qorb.app 2>/dev/null || true\n"
        "\" with administrator privileges");
}

// A home must stay one single-quoted shell word on its line. Each single quote becomes '\'' for
// the shell, then every backslash and double quote gets a backslash for the AppleScript literal:
// "/Users/o'brien" becomes '/Users/o'\''brien/...' and then '/Users/o'\\''brien/...'. A home
// cannot end the quoted word or the literal.
TEST(ServiceInstall, AHostileHomeStaysOneQuotedWord) {
    struct Case {
        std::string home, line;
    };
    const std::vector<Case> cases{
        // The shell's '\'' reaches the AppleScript literal with its backslash escaped.
        {"/Users/o'brien", R"(rm -f '/Users/o'\\''brien/Library/LaunchAgents/QORB.plist')"},
        {"/x'; touch /tmp/pwned; echo '",
         R"(rm -f '/x'\\''; touch /tmp/pwned; echo '\\''/Library/LaunchAgents/QORB.plist')"},
        {R"(/x" with administrator privileges)",
         R"(rm -f '/x\" with administrator privileges/Library/LaunchAgents/QORB.plist')"},
        {R"(/x\'y)", R"(rm -f '/x\\'\\''y/Library/LaunchAgents/QORB.plist')"},
    };
    for (const auto& c : cases) {
        auto statement = administrator_statement(removal_script(InstallPaths::fixed(), c.home));
        // Searching with a newline on each side makes the expected text match a whole line of the
        // statement, not part of a longer one.
        EXPECT_NE(statement.find("\n" + c.line + "\n"), std::string::npos) << statement;
    }
}

// A process::Runner that records and answers; the install commands run through it.
struct Rig {
    // Every path in the constructor points into this temporary directory, so touch can create
    // exactly the files a command checks for.
    testkit::TempDir dir;
    process::testing::RecordingRunner runner;
    InstallPaths paths;
    // Read through the context's home lambda at run time, so reset() before run() behaves as an
    // unset HOME.
    std::optional<std::string> home = "/Users/ann";
    // Counts exit_app calls; only a successful removal is expected to quit.
    int exits = 0;
    runtime::Runtime rt{4};

    // The bundled program sits inside app_bundle, matching a real bundle's layout.
    Rig() {
        paths.bundled_daemon = (dir.path / "QORB.app/Contents/MacOS/qorb-daemon").string();
        paths.installed_daemon = (dir.path / "bin/qorb-daemon").string();
        paths.service_plist = (dir.path / "net.qorb.daemon.plist").string();
        paths.runtime_dir = (dir.path / "run").string();
        paths.data_dir = (dir.path / "data").string();
        paths.app_bundle = (dir.path / "QORB.app").string();
    }
    // Creates parent directories, writes the text and sets the mode; the version probe uses 0755
    // so the installed program exists as an executable.
    void touch(const std::string& path, std::string text = {}, fs::perms mode = fs::perms(0644)) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << text;
        fs::permissions(path, mode);
    }
    // A fresh InstallContext is built on each call. By default the client source yields a null
    // VpnClient, so no service can be asked. app_version is what installed versions are compared
    // with, and the 1 ms pause keeps update cases fast. Success is dumped as JSON, so strings show
    // quoted and an empty result shows as null; failures get the "rejected: " prefix.
    std::string run(std::string_view name, ClientSource client = {}) {
        InstallContext context{
            .client = client ? client : [] { return std::shared_ptr<VpnClient>(); },
            .app_version = "0.9.2",
            .runner = &runner,
            .paths = paths,
            .home = [this] { return home; },
            .exit_app = [this] { ++exits; },
            .pause_after_update = 1ms};
        for (auto& c : install_commands(context))
            if (c.name == name) {
                auto outcome = runtime::testing::run(rt, c.run(CommandCall{std::string(name), {}}));
                return outcome ? outcome->dump() : "rejected: " + outcome.error();
            }
        // A name missing from install_commands runs nothing.
        return "no such command";
    }
};

// Sets only status and stderr; stdout stays empty.
process::Output exited(int status, std::string err = {}) {
    process::Output out;
    out.status = status;
    out.err = std::move(err);
    return out;
}

// Status 128 + 9 is how a shell reports signal 9. The expected message names the signal, so the
// signal field, not the status, decides it.
process::Output killed() {
    process::Output out = exited(128 + 9);
    out.signal = 9;
    return out;
}

// bundled and plist choose which files exist before the run: a service plist selects the update
// script, none selects the install script. answer is what the runner returns for osascript; an
// unexpected value means osascript could not be started.
TEST(ServiceInstall, UpdateRunsTheUpdateOrInstallScriptAndReportsThePromptsAnswer) {
    struct Case {
        const char* name;
        bool bundled, plist;
        std::expected<process::Output, std::string> answer;
        std::string seen;
    };
    // Both wordings containing "canceled" give the same cancellation message; any other failure
    // passes stderr through verbatim, trailing newline included.
    const std::vector<Case> cases{
        {"installs", true, false, exited(0), R"("Daemon updated successfully")"},
        {"updates", true, true, exited(0), R"("Daemon updated successfully")"},
        {"cancelled", true, true, exited(1, "0:12: execution error: User canceled. (-128)\n"),
         "rejected: Authentication cancelled by user"},
        {"cancelled, other wording", true, false, exited(1, "canceled"),
         "rejected: Authentication cancelled by user"},
        {"script fails", true, true, exited(1, "cp: cannot stat: No such file\n"),
         "rejected: Failed to update daemon: cp: cannot stat: No such file\n"},
        {"osascript ended by a signal", true, true, killed(),
         "rejected: Failed to update daemon: osascript was ended by a signal"},
        {"osascript missing", true, true, std::unexpected(std::string("No such file or directory")),
         "rejected: Failed to execute osascript: No such file or directory"},
    };
    for (const auto& c : cases) {
        Rig rig;
        if (c.bundled) rig.touch(rig.paths.bundled_daemon);
        if (c.plist) rig.touch(rig.paths.service_plist);
        rig.runner.push(c.answer);
        EXPECT_EQ(rig.run("vpn_update_daemon"), c.seen) << c.name;
        auto calls = rig.runner.calls();
        // Exactly one process runs: osascript with -e and the whole statement as one argument.
        ASSERT_EQ(calls.size(), 1u) << c.name;
        EXPECT_EQ(calls[0].program, "osascript");
        auto script = c.plist ? update_script(rig.paths) : install_script(rig.paths);
        EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-e", administrator_statement(script)}))
            << c.name;
    }
    // Without the bundled program the command rejects before any prompt.
    Rig missing;
    EXPECT_EQ(missing.run("vpn_update_daemon"), "rejected: Bundled daemon not found at " +
                                                    missing.paths.bundled_daemon +
                                                    ". This may not be a standard installation.");
    EXPECT_TRUE(missing.runner.calls().empty()) << "no prompt without the bundled service";
}

// The runner answers in push order: first the launchctl unload of the user's agent, whose failure
// does not stop the removal, then the prompt. The app quits only after a successful removal;
// cancellation here reads just "cancelled".
TEST(ServiceInstall, RemovalUnloadsTheAgentFirstThenPromptsThenQuits) {
    struct Case {
        const char* name;
        std::expected<process::Output, std::string> answer;
        std::string seen;
        int exits;
    };
    const std::vector<Case> cases{
        {"removed", exited(0), R"("Uninstalled")", 1},
        {"cancelled", exited(1, "execution error: User canceled. (-128)"), "rejected: cancelled",
         0},
        {"fails", exited(1, "rm: Operation not permitted"),
         "rejected: Uninstall failed: rm: Operation not permitted", 0},
        {"osascript missing", std::unexpected(std::string("gone")),
         "rejected: Failed to execute osascript: gone", 0},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.runner.push(exited(1, "Could not find specified service"));  // the agent's unload
        rig.runner.push(c.answer);
        EXPECT_EQ(rig.run("vpn_uninstall_app"), c.seen) << c.name;
        EXPECT_EQ(rig.exits, c.exits) << c.name;
        auto calls = rig.runner.calls();
        ASSERT_EQ(calls.size(), 2u);
        // The agent's plist path is built from home, as in the removal script.
        EXPECT_EQ(rig.runner.lines()[0],
                  "launchctl unload /Users/ann/Library/LaunchAgents/QORB.plist");
        EXPECT_EQ(calls[1].args,
                  (std::vector<std::string>{
                      "-e", administrator_statement(removal_script(rig.paths, "/Users/ann"))}));
    }
    // With HOME unset, nothing runs, not even the agent's unload, and the app keeps running.
    Rig homeless;
    homeless.home.reset();
    EXPECT_EQ(homeless.run("vpn_uninstall_app"), "rejected: HOME environment variable not set");
    EXPECT_TRUE(homeless.runner.calls().empty());
    EXPECT_EQ(homeless.exits, 0);
}

// The start command is listed but rejects here without running any process.
TEST(ServiceInstall, StartIsAPlaceholderHere) {
    Rig rig;
    EXPECT_EQ(rig.run("vpn_start_daemon"), "rejected: vpn_start_daemon is only supported on Linux");
    EXPECT_TRUE(rig.runner.calls().empty());
}

TEST(CompareVersions, OnlyAnOlderParsableVersionIsReported) {
    struct Case {
        const char* installed;
        std::optional<std::string> result;
    };
    const std::vector<Case> cases{
        {"0.9.2", std::nullopt},
        {"0.9.1", "0.9.1"},
        {"0.10.0", std::nullopt},
        {"0.9.10", std::nullopt},
        {"0.8.99", "0.8.99"},
        {"0.9.2-beta.1", "0.9.2-beta.1"},
        {"0.9.2-rc.1+build.7", "0.9.2-rc.1+build.7"},
        {"0.9.1+build.5", "0.9.1+build.5"},
        {"0.9.2+build.5", std::nullopt},  // build metadata orders after none
        {"1.0.0", std::nullopt},
        {"v0.9.1", std::nullopt},
        {" 0.9.1", std::nullopt},
        {"0.9.1\n", std::nullopt},
        {"0.9", std::nullopt},
        {"00.9.1", std::nullopt},
        {"0.9.1-01", std::nullopt},
        {"0.9.1-", std::nullopt},
        {"0.9.1+", std::nullopt},
        {"0.9.1-a..b", std::nullopt},
        {"99999999999999999999.0.0", std::nullopt},
        {"", std::nullopt},
        {"garbage", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(compare_versions(c.installed, "0.9.2"), c.result) << c.installed;
    // Pre-release identifiers: numeric before alphanumeric, numerically, shorter list first.
    const std::vector<const char*> ascending{"1.0.0-1",     "1.0.0-2",       "1.0.0-10",
                                             "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                             "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                                             "1.0.0-rc.1",  "1.0.0",         "1.0.0+1",
                                             "1.0.0+a"};
    // Each adjacent pair is checked both ways, so the list is a strict order: the smaller is
    // reported against the larger, never the reverse, including 1.0.0 before 1.0.0+1 before
    // 1.0.0+a.
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        EXPECT_EQ(compare_versions(ascending[i], ascending[i + 1]), std::string(ascending[i]));
        EXPECT_EQ(compare_versions(ascending[i + 1], ascending[i]), std::nullopt);
    }
}

// While the client is connected, the check asks the service with GetDaemonVersion and starts no
// process. answer is captured by reference, so each round changes what the service replies; a
// reply that is not a version gives null.
TEST(ServiceInstall, TheVersionCheckAsksTheServiceThenTheInstalledProgram) {
    struct Running {
        const char* version;
        const char* seen;
    };
    const std::vector<Running> running{{"0.9.2", "null"},
                                       {"0.9.1", R"("0.9.1")"},
                                       {"0.10.0", "null"},
                                       {"0.9.2-beta.1", R"("0.9.2-beta.1")"},
                                       {"not a version", "null"}};
    std::string answer;
    FakeService service([&](int, const transport::Command& c) {
        if (std::holds_alternative<transport::command::GetDaemonVersion>(c))
            return Action::answer(
                transport::Response::success(transport::data::DaemonVersion{answer}));
        return testing::plain_answer(0, c);
    });
    TestLink link(service.socket());
    // Waiting for the connection makes the check take the service path, not the installed-program
    // probe.
    ASSERT_TRUE(
        runtime::testing::eventually([&] { return link.client()->daemon_connected(); }, 10s));
    for (const auto& r : running) {
        Rig rig;
        answer = r.version;
        EXPECT_EQ(rig.run("vpn_check_daemon_needs_update", [&] { return link.client(); }), r.seen)
            << r.version;
        EXPECT_TRUE(rig.runner.calls().empty());
    }

    // The service unreachable: the installed program is asked with --version.
    struct Installed {
        const char* name;
        std::optional<std::expected<process::Output, std::string>> probe;  // nothing: not installed
        const char* seen;
    };
    auto printed = [](std::string out) {
        process::Output o;
        o.out = std::move(out);
        return o;
    };
    const std::vector<Installed> installed{
        {"not installed", std::nullopt, R"("not-installed")"},
        {"older", printed("0.9.1\n"), R"("0.9.1")"},
        {"same", printed("  0.9.2\r\n"), "null"},
        {"fails", exited(1), R"("unknown")"},
        {"cannot start", std::unexpected(std::string("Permission denied")), R"("unknown")"},
        {"not a version", printed("qorb-daemon 0.9.1\n"), "null"},
    };
    for (const auto& i : installed) {
        Rig rig;
        if (i.probe) {
            // The installed program must exist, with execute mode, before it is probed.
            rig.touch(rig.paths.installed_daemon, "", fs::perms(0755));
            rig.runner.push(*i.probe);
        }
        EXPECT_EQ(rig.run("vpn_check_daemon_needs_update"), i.seen) << i.name;
        // One process line, "<installed path> --version", when installed; none otherwise.
        EXPECT_EQ(rig.runner.lines(),
                  i.probe ? std::vector<std::string>{rig.paths.installed_daemon + " --version"}
                          : std::vector<std::string>{})
            << i.name;
    }
}

}  // namespace
}  // namespace qorb::app::vpn
