// Installation, update and removal from the application for real: the built qorb-daemon as the
// application bundle's copy, the osascript and launchctl stand-ins, the service coming up and
// answering the application's link, and a removal with a hostile HOME that runs nothing extra.
//
// The test re-runs its own program inside the sandbox (tests/tools/qorb-sandbox, a private mount
// namespace) with /Applications, /Library, /usr/local/bin, /run and /var/log on fresh tmpfs
// mounts there, so the host's own are never touched.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "app/src/vpn/service_install.hpp"
#include "app/src/vpn/tests/link_kit.hpp"
#include "app/src/vpn/vpn_commands.hpp"
#include "common/paths.hpp"
#include "platform/process/tools.hpp"
#include "tests/lib/netns.hpp"
#include "tests/lib/sandbox.hpp"

namespace qorb::app::vpn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using runtime::testing::eventually;

constexpr const char* kMarker = ".qorb-install-test-mount-point";

TEST(InstallFromTheApplication, InstallUpdateAndRemoveInTheSandbox) {
    QORB_REQUIRE_SYSTEM("unshare", "mount", "setsid");
    // The sandbox mounts over /Applications, which a Linux host lacks: make the mount point and
    // take it away again afterwards, as the sandbox does for its own locations.
    bool made = false;
    if (!fs::exists("/Applications")) {
        fs::create_directory("/Applications");
        std::ofstream("/Applications/" + std::string(kMarker));
        made = true;
    }
    testkit::TempDir root;
    auto self = fs::read_symlink("/proc/self/exe").string();
    auto run = process::run(
        {.program = testkit::sandbox_script(),
         .args = {root.path.string(), self, "--gtest_also_run_disabled_tests",
                  "--gtest_filter=InstallFromTheApplication.DISABLED_InsideTheSandbox"},
         .timeout = 240s});
    if (made && fs::exists("/Applications/" + std::string(kMarker)) &&
        std::distance(fs::directory_iterator("/Applications"), fs::directory_iterator()) == 1) {
        fs::remove("/Applications/" + std::string(kMarker));
        fs::remove("/Applications");
    }
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_EQ(run->status, 0) << run->out << run->err;
    EXPECT_NE(run->out.find("[  PASSED  ] 1 test."), std::string::npos) << run->out << run->err;
}

void mount_tmpfs(const std::string& dir) {
    auto mount = testkit::find_tool("mount").value_or("/bin/mount");
    auto r = process::run({.program = mount, .args = {"-t", "tmpfs", "tmpfs", dir}});
    ASSERT_TRUE(r && r->success()) << dir << ": " << (r ? r->err : r.error());
}

// Runs only when the test above starts it inside the sandbox.
TEST(InstallFromTheApplication, DISABLED_InsideTheSandbox) {
    for (auto dir : {"/Applications", "/Library", "/usr/local/bin", "/run", "/var/log"})
        ASSERT_NO_FATAL_FAILURE(mount_tmpfs(dir));
    const auto paths = InstallPaths::fixed();
    fs::create_directories(fs::path(paths.bundled_daemon).parent_path());
    fs::create_directories("/Library/LaunchDaemons");
    fs::copy_file(QORB_BUILD_DIR "/daemon/qorb-daemon", paths.bundled_daemon);
    fs::permissions(paths.bundled_daemon, fs::perms(0755));
    // The scripts find launchctl and chmod among the build's stand-ins, as on the real system.
    const auto tools = process::system_tool("launchctl").parent_path();
    ::setenv("PATH", (tools.string() + ":" + std::getenv("PATH")).c_str(), 1);
    // An installed program takes its stand-ins from the folder beside it (platform/process/
    // tools.hpp); the macOS script copies the program alone, so the folder is laid out first.
    const fs::path installed_tools = fs::path(paths.installed_daemon).parent_path() /
                                     std::string(process::kInstalledToolsDirName);
    fs::create_directories(installed_tools);
    fs::permissions(installed_tools, fs::perms(0755));
    for (const auto& tool : fs::directory_iterator(tools)) {
        fs::copy_file(tool.path(), installed_tools / tool.path().filename());
        fs::permissions(installed_tools / tool.path().filename(), fs::perms(0755));
    }

    testkit::TempDir home_base;
    const fs::path pwned = fmt::format("/tmp/qorb-pwned-{}", ::getpid());
    const fs::path home = home_base.path / fmt::format("it's \"home\" $(touch {}) `touch {}`",
                                                       pwned.string(), pwned.string());
    const fs::path agent = launch_agent_path(home.string());
    fs::create_directories(agent.parent_path());
    std::ofstream(agent) << "agent";

    testing::TestLink link(common::Paths{}.socket_path());
    int exits = 0;
    InstallContext context{.client = [&] { return link.client(); },
                           .app_version = "0.9.2",
                           .home = [&] { return std::optional(home.string()); },
                           .exit_app = [&] { ++exits; }};
    auto commands = install_commands(context);
    auto vpn = vpn_commands([&] { return link.client(); });
    auto call = [&](const std::vector<NamedCommand>& from, std::string_view name) {
        for (auto& c : from)
            if (c.name == name) {
                auto outcome = runtime::testing::run(link.runtime(),
                                                     c.run(CommandCall{std::string(name), {}}));
                return outcome ? outcome->dump() : "rejected: " + outcome.error();
            }
        return std::string("no such command");
    };
    auto job_pid = [] {
        std::ifstream in("/var/run/launchctl-standin/net.qorb.daemon/pid");
        pid_t pid = 0;
        in >> pid;
        return pid;
    };

    EXPECT_EQ(call(commands, "vpn_check_daemon_needs_update"), R"("not-installed")");
    EXPECT_EQ(call(commands, "vpn_update_daemon"), R"("Daemon updated successfully")");
    EXPECT_TRUE(fs::exists(paths.installed_daemon));
    EXPECT_TRUE(fs::exists(paths.service_plist)) << "the install script ran --install";
    ASSERT_TRUE(eventually([&] { return link.client()->daemon_connected(); }, 15s));
    EXPECT_EQ(call(commands, "vpn_check_daemon_needs_update"), "null");
    EXPECT_EQ(call(vpn, "vpn_get_daemon_version"), R"("0.9.2")");

    // With the property list in place the update script replaces the program and reloads it.
    const pid_t first = job_pid();
    auto syncs = link.count(kStatusSyncEvent);
    EXPECT_EQ(call(commands, "vpn_update_daemon"), R"("Daemon updated successfully")");
    ASSERT_TRUE(eventually([&] { return link.count(kStatusSyncEvent) > syncs; }, 15s));
    EXPECT_NE(job_pid(), first);
    EXPECT_EQ(call(vpn, "vpn_get_daemon_version"), R"("0.9.2")");

    const pid_t last = job_pid();
    EXPECT_EQ(call(commands, "vpn_uninstall_app"), R"("Uninstalled")");
    EXPECT_EQ(exits, 1);
    for (const auto& gone : {paths.installed_daemon, paths.service_plist, paths.app_bundle,
                             paths.runtime_dir, paths.data_dir, agent.string()})
        EXPECT_FALSE(fs::exists(gone)) << gone;
    EXPECT_FALSE(fs::exists(pwned)) << "the removal ran a command hidden in HOME";
    EXPECT_TRUE(eventually([&] { return ::kill(last, 0) != 0; }, 10s)) << "service still runs";
    if (last > 0) ::kill(last, SIGKILL);
    fs::remove(pwned);
}

}  // namespace
}  // namespace qorb::app::vpn
