/*
 * Pins the shell's fixed configuration to exact values: identity and release name, the main
 * window's options, the content security policy, the updater endpoint and key, and the plug-in
 * permission table. It also fixes which command names the permission checks accept, when crash
 * reporting is configured, and when automation is requested. Each expectation is a literal, so
 * changing a setting means changing its test.
 */
#include "app/src/shell/config.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "app/src/shell/command_table.hpp"
#include "app/src/shell/run.hpp"

namespace qorb::app::shell::config {
namespace {

// The release name is the identifier-free "name@version" form built from the lower-cased product
// name and the version.
TEST(Config, IdentityAndRelease) {
    EXPECT_EQ(kIdentity.product_name, "QORB");
    EXPECT_EQ(kIdentity.version, "0.9.2");
    EXPECT_EQ(kIdentity.identifier, "net.qorb.app");
    EXPECT_EQ(app_release_name(), "qorb@0.9.2");
}

// main_window_options carries the fields the toolkit receives. maximizable, minimizable, closable,
// shadow and centered are read straight from kMainWindow instead.
TEST(Config, MainWindowAsTheToolkitGetsIt) {
    const auto options = main_window_options("qorb://localhost/index.html");
    EXPECT_EQ(options.label, "main");
    EXPECT_EQ(options.title, "QORB");
    EXPECT_EQ(options.width, 450);
    EXPECT_EQ(options.height, 715);
    EXPECT_EQ(options.min_size, (std::pair{450, 715}));
    EXPECT_FALSE(options.resizable);
    EXPECT_FALSE(options.decorated);
    EXPECT_TRUE(options.transparent);
    EXPECT_FALSE(options.visible);
    EXPECT_EQ(options.url, "qorb://localhost/index.html");
    EXPECT_EQ(options.schemes, (std::vector<std::string>{"qorb", "ota"}));
    EXPECT_FALSE(kMainWindow.maximizable);
    EXPECT_TRUE(kMainWindow.minimizable);
    EXPECT_TRUE(kMainWindow.closable);
    EXPECT_TRUE(kMainWindow.shadow);
    EXPECT_FALSE(kMainWindow.centered);
}

// Compared as one whole string, so a reordered directive or any changed spacing also fails.
TEST(Config, SecurityPolicyAdmitsTheOtaSchemeInEveryDirective) {
    EXPECT_EQ(kContentSecurityPolicy,
              "default-src 'self' ota: http://ota.localhost; script-src 'self' ota: "
              "http://ota.localhost; style-src 'self' 'unsafe-inline' ota: http://ota.localhost; "
              "img-src 'self' data: https: ota: http://ota.localhost; connect-src 'self' https: "
              "ipc: http://ipc.localhost ota: http://ota.localhost; font-src 'self' data: ota: "
              "http://ota.localhost");
}

TEST(Config, UpdaterSettings) {
    const std::string endpoint = updater_endpoint();
    // Only the suffix is fixed; the part before the path may differ by build.
    EXPECT_TRUE(endpoint.ends_with(
        "/updates/net.qorb.app/webview/{{target}}-{{arch}}?binaryVersion={{current_version}}"))
        << endpoint;
    EXPECT_EQ(updater_public_key().size(), 152u);
}

// Each plug-in's command count must match, no group may list a command twice, and the total must
// be 155, the sum of the expected counts.
TEST(Permissions, ExactlyTheListedPluginCommandsGroupedByService) {
    const std::map<std::string_view, std::size_t> expected{
        {"app", 8},           {"event", 4},     {"window", 28}, {"webview", 4}, {"path", 8},
        {"image", 5},         {"resources", 1}, {"menu", 22},   {"tray", 11},   {"http", 5},
        {"notification", 16}, {"shell", 2},     {"os", 8},      {"process", 2}, {"updater", 4},
        {"fs", 24},           {"autostart", 3}};
    std::map<std::string_view, std::size_t> counted;
    std::size_t total = 0;
    for (const auto& group : plugin_permissions()) {
        // A plug-in appearing in two groups would overwrite its count here, but both would still
        // add to total, so the total check catches it.
        counted[group.plugin] = group.commands.size();
        total += group.commands.size();
        std::set<std::string_view> distinct(group.commands.begin(), group.commands.end());
        EXPECT_EQ(distinct.size(), group.commands.size()) << group.plugin;
    }
    EXPECT_EQ(counted, expected);
    EXPECT_EQ(total, 155u);
}

// Every app command and the listed plug-in commands pass both checks. The refused names show that
// matching is exact: a trailing space, a changed case, an empty plug-in or command part, a missing
// prefix or separator, an extra part, or an unlisted command all fail.
TEST(Permissions, PermittedPassesEverythingElseIsRefused) {
    for (const auto& command : kAppCommands) EXPECT_TRUE(command_permitted(command.name));
    for (const char* name : {"plugin:http|fetch", "plugin:shell|execute", "plugin:fs|read_file",
                             "plugin:window|start_dragging", "plugin:autostart|enable",
                             "plugin:app|framework_version"}) {
        EXPECT_TRUE(plugin_command_permitted(name)) << name;
        EXPECT_TRUE(command_permitted(name)) << name;
    }
    for (const char* name :
         {"plugin:shell|kill", "plugin:fs|read_file ", "plugin:Fs|read_file", "plugin:fs|",
          "plugin:|read_file", "plugin:fsread_file", "http|fetch", "plugin:http|fetch|x",
          "plugin:window|set_size", "plugin:process|exit_all"}) {
        EXPECT_FALSE(plugin_command_permitted(name)) << name;
        EXPECT_FALSE(command_permitted(name)) << name;
    }
    // App command names are case-sensitive too.
    EXPECT_FALSE(command_permitted("Vpn_connect"));
    EXPECT_FALSE(plugin_command_permitted("vpn_connect"));  // not a plug-in command
}

}  // namespace
}  // namespace qorb::app::shell::config

namespace qorb::app::shell {
namespace {

// Options come back only when the setting is on and a destination is present and valid UTF-8. The
// destination's content is not otherwise checked, so an empty text and a non-URL both pass through
// unchanged.
TEST(CrashReporting, StartsOnlyWhenTheSettingAllowsAndADestinationIsSet) {
    EXPECT_FALSE(crash_reporting_options(false, "https://reports.example/1", "/spool"));
    EXPECT_FALSE(crash_reporting_options(true, nullptr, "/spool"));
    EXPECT_FALSE(crash_reporting_options(true, "https://r.example/\xff", "/spool"));  // not Unicode
    for (const char* destination : {"https://reports.example/1", "", "not a url"}) {
        const auto options = crash_reporting_options(true, destination, "/spool");
        ASSERT_TRUE(options) << destination;
        EXPECT_EQ(options->destination, destination);
        EXPECT_EQ(options->release, "qorb@0.9.2");
        EXPECT_EQ(options->environment, "");  // the reporter's variable, else "production"
        EXPECT_EQ(options->spool_dir, "/spool");
    }
}

// Needs the driver variable to be set and the arguments to be exactly the program name followed by
// the case-sensitive flag; any further argument refuses it.
TEST(Automation, OnlyTheFlagAloneUnderTheDriver) {
    const char* driver = "127.0.0.1:4321";
    EXPECT_TRUE(automation_requested({"qorb", "--automation"}, driver));
    EXPECT_FALSE(automation_requested({"qorb", "--automation"}, nullptr));  // not the driver
    EXPECT_FALSE(automation_requested({"qorb"}, driver));
    EXPECT_FALSE(automation_requested({"qorb", "--Automation"}, driver));
    EXPECT_FALSE(automation_requested({"qorb", "--automation", "x"}, driver));
}

}  // namespace
}  // namespace qorb::app::shell
