// The crash-reporting choice must reach the desktop application, which runs as the logged-in
// user: the settings file is readable by anyone, inside a data directory that anyone may pass
// through but not list, while state.json (the private key) stays root's alone.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "common/settings.hpp"
#include "daemon/src/daemon_loop.hpp"
#include "daemon/src/handler.hpp"
#include "runtime/runtime.hpp"
#include "runtime/testing/waits.hpp"
#include "tests/lib/netns.hpp"
#include "tests/lib/users.hpp"

namespace qorb::daemon {
namespace {

namespace fs = std::filesystem;
namespace cmd = transport::command;
using namespace std::chrono_literals;

using testkit::as_nobody;

TEST(HandlerSettingsAccess, OptOutIsReadableByTheUserButTheKeyIsNot) {
    QORB_REQUIRE_SYSTEM();
    fs::path root =
        fs::temp_directory_path() / ("qorb-settings-access-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    fs::permissions(root, static_cast<fs::perms>(0755));
    fs::path data = root / "QORB";
    // What every daemon start does to the data directory.
    ASSERT_TRUE(common::ensure_dir(data.string()));
    fs::permissions(data, kDataDirMode, fs::perm_options::replace);

    {
        runtime::Runtime rt;
        CommandHandler handler(DaemonState{}, nullptr,
                               HandlerFiles{data / "state.json", data / "settings.json"});
        auto send = [&](transport::Command c) {
            return qorb::runtime::testing::start(rt, handler.handle_command(std::move(c))).get();
        };
        ASSERT_TRUE(send(cmd::SetCrashReporting{false}).is_success());
        ASSERT_TRUE(send(cmd::GetPublicKey{}).is_success());  // writes state.json
    }

    const std::string settings = (data / "settings.json").string();
    const std::string state = (data / "state.json").string();
    EXPECT_EQ(as_nobody([&] { return common::read_crash_reporting_setting(settings) ? 1 : 0; }), 0)
        << "the application would report crashes although the user opted out";
    EXPECT_EQ(as_nobody([&] { return std::ifstream(state) ? 1 : 0; }), 0)
        << "the private key is readable by other users";
    EXPECT_EQ(as_nobody([&] {
                  std::error_code ec;
                  fs::directory_iterator it(data, ec);
                  return ec ? 0 : 1;
              }),
              0)
        << "the data directory can be listed by other users";
    fs::remove_all(root);
}

}  // namespace
}  // namespace qorb::daemon
