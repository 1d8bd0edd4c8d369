#pragma once
// Installing, updating and removing the service from the application, which runs as the
// logged-in user: root rights come from an AppleScript "do shell script ... with administrator
// privileges", which shows the system's password prompt.
//
// Every path put into a script is quoted twice: as one shell word in single quotes (a quote
// inside becomes '\''), then, with the whole script, for the AppleScript string literal (\ and
// " escaped). The fixed paths hold none of these characters, so their statements read exactly
// as written; HOME comes from the environment and may hold anything.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/core/command.hpp"
#include "app/src/vpn/vpn_commands.hpp"
#include "platform/process/process.hpp"

namespace qorb::app::vpn {

// The fixed macOS locations.
struct InstallPaths {
    std::string bundled_daemon = "/Applications/QORB.app/Contents/MacOS/qorb-daemon";
    std::string installed_daemon;  // /usr/local/bin/qorb-daemon
    std::string service_plist;     // /Library/LaunchDaemons/net.qorb.daemon.plist
    std::string runtime_dir;       // /var/run/qorb-daemon
    std::string data_dir;          // /Library/Application Support/QORB
    std::string app_bundle = "/Applications/QORB.app";

    static InstallPaths fixed();
};

// The user's launch-at-login agent under `home`.
std::string launch_agent_path(std::string_view home);

// One shell word: the text in single quotes, a quote inside written as '\''.
std::string shell_word(std::string_view text);

// "do shell script \"\n" + the lines, each followed by a line feed + "\" with administrator
// privileges", the script escaped for the AppleScript string literal.
std::string administrator_statement(const std::vector<std::string>& lines);

std::vector<std::string> update_script(const InstallPaths& paths);
std::vector<std::string> install_script(const InstallPaths& paths);
std::vector<std::string> removal_script(const InstallPaths& paths, std::string_view home);

// What the installation commands need from the application.
struct InstallContext {
    ClientSource client = get_vpn_client;  // for the running service's version
    std::string app_version;               // the application's own version
    process::Runner* runner = nullptr;     // nullptr: the process-wide runner
    InstallPaths paths = InstallPaths::fixed();
    std::function<std::optional<std::string>()> home;  // HOME, if set and valid text
    std::function<void()> exit_app;                    // quit with status 0
    Millis pause_after_update{500};
};

// HOME from this process's environment; nothing when unset or not valid UTF-8.
std::optional<std::string> home_from_environment();

// vpn_update_daemon, vpn_uninstall_app, vpn_check_daemon_needs_update, vpn_start_daemon.
std::vector<NamedCommand> install_commands(InstallContext context);

}  // namespace qorb::app::vpn
