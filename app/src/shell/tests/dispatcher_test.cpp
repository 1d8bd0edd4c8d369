/*
 * Exercises Dispatcher against a real runtime, a Tray bound to a fake app handle, and service and
 * settings files under a per-process temporary root. Each Call carries a responder that fulfils a
 * promise with the outcome and the answering thread. That thread separates task commands, which
 * answer on a runtime worker, from inline ones, which answer on the caller's thread before
 * invoke_handler returns. A closing test fixes the command table's size, its inline names and its
 * ends.
 */
#include "app/src/shell/dispatcher.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "app/src/shell/command_table.hpp"
#include "app/src/shell/inline_commands.hpp"
#include "app/src/shell/tests/fake_app_handle.hpp"
#include "runtime/runtime.hpp"

namespace qorb::app::shell {
namespace {

using namespace std::chrono_literals;

// One call, and a future for its one answer (with the thread that gave it).
struct Call {
    // Declared before result and invocation because both are initialised from it. The shared_ptr
    // lets the responder's closure keep the promise alive for as long as it lives.
    std::shared_ptr<std::promise<std::pair<Outcome, std::thread::id>>> answer =
        std::make_shared<std::promise<std::pair<Outcome, std::thread::id>>>();
    std::future<std::pair<Outcome, std::thread::id>> result = answer->get_future();
    webview::Invocation invocation;

    explicit Call(std::string name, nlohmann::json args = nlohmann::json::object())
        : invocation{name, std::move(args), "qorb://localhost/",
                     webview::Responder(
                         [p = answer](Outcome o) {
                             // A second answer would throw from set_value, since a promise holds
                             // one value.
                             p->set_value({std::move(o), std::this_thread::get_id()});
                         },
                         name)} {}

    // An answer not ready within 30 seconds is recorded as a failure before get() goes on to wait.
    Outcome outcome() {
        EXPECT_EQ(result.wait_for(30s), std::future_status::ready);
        return result.get().first;
    }
};

struct DispatcherTest : ::testing::Test {
    runtime::Runtime runtime{4};
    // The process id in the name keeps concurrent test processes apart.
    std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("qorb-dispatcher-" + std::to_string(::getpid()));
    Tray tray;
    std::shared_ptr<testing::FakeAppHandle> app = std::make_shared<testing::FakeAppHandle>();

    void SetUp() override {
        // Clears anything left by an earlier run with the same process id.
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
        tray.set_app_handle(app);
    }
    void TearDown() override {
        // The runtime is stopped before the root is removed.
        runtime.stop();
        std::filesystem::remove_all(root);
    }
    void touch(const std::string& fixed_path) {
        // Joined as text because fixed_path is absolute, and operator/ with an absolute right side
        // would discard root.
        const auto path = std::filesystem::path(root.string() + fixed_path);
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << "x";
    }

    // Inline commands resolve the service's files and the settings file under root through Paths,
    // so the tests never touch the real system.
    Dispatcher make(TaskCommands tasks = {}) {
        return Dispatcher(runtime.executor(), std::move(tasks),
                          inline_commands(tray, common::Paths{root.string()}));
    }
};

// A handler body exists for "not_a_command", but the name is not in the command table, so it is
// not handled. "vpn_disconnect" is in the table but has no body, so it is not handled either. An
// unhandled call leaves its responder unanswered.
TEST_F(DispatcherTest, ExactNamesOnlyAndNamesWithoutABodyAreNotHandled) {
    TaskCommands tasks;
    tasks["vpn_connect"] = [](CommandCall) -> asio::awaitable<Outcome> {
        co_return nlohmann::json("Connected");
    };
    tasks["not_a_command"] = [](CommandCall) -> asio::awaitable<Outcome> { co_return nullptr; };
    const Dispatcher dispatcher = make(std::move(tasks));

    for (const char* name : {"VPN_CONNECT", "vpn_connect ", "vpn_conn", "", "not_a_command",
                             "vpn_disconnect" /* in the table, no body yet */}) {
        Call call(name);
        EXPECT_FALSE(dispatcher.invoke_handler(call.invocation)) << name;
        EXPECT_FALSE(call.invocation.responder.answered()) << name;
    }
    Call call("vpn_connect");
    EXPECT_TRUE(dispatcher.invoke_handler(call.invocation));
    EXPECT_EQ(call.outcome(), Outcome("Connected"));
}

TEST_F(DispatcherTest, TasksRunOnWorkersAndAnswerWithTheirOutcome) {
    TaskCommands tasks;
    tasks["tcp_ping"] = [](CommandCall call) -> asio::awaitable<Outcome> {
        auto port = argument<std::uint16_t>(call, "port");
        if (!port) co_return std::unexpected(port.error());
        co_return nlohmann::json(*port);
    };
    tasks["vpn_get_status"] = [](CommandCall) -> asio::awaitable<Outcome> {
        co_return std::unexpected(std::string("VPN client not initialized"));
    };
    const Dispatcher dispatcher = make(std::move(tasks));

    Call ok("tcp_ping", {{"port", 22}});
    ASSERT_TRUE(dispatcher.invoke_handler(ok.invocation));
    // Read without the timeout helper because the answering thread is needed as well.
    const auto [outcome, thread] = ok.result.get();
    EXPECT_EQ(outcome, Outcome(22));
    EXPECT_NE(thread, std::this_thread::get_id());

    // 70000 exceeds the range of uint16_t, so argument() fails. The error names both the key and
    // the command.
    Call bad("tcp_ping", {{"port", 70000}});
    ASSERT_TRUE(dispatcher.invoke_handler(bad.invocation));
    EXPECT_EQ(bad.outcome().error(),
              "invalid args `port` for command `tcp_ping`: integer out of range");

    Call failing("vpn_get_status");
    ASSERT_TRUE(dispatcher.invoke_handler(failing.invocation));
    EXPECT_EQ(failing.outcome().error(), "VPN client not initialized");
}

TEST_F(DispatcherTest, InlineAnswers) {
    const Dispatcher dispatcher = make();
    struct Case {
        const char* name;
        nlohmann::json args;
        Outcome expected;
    };
    auto run = [&](const std::vector<Case>& cases) {
        for (const auto& c : cases) {
            Call call(c.name, c.args);
            ASSERT_TRUE(dispatcher.invoke_handler(call.invocation)) << c.name;
            // Inline: answered before invoke_handler returned, on this thread.
            ASSERT_TRUE(call.invocation.responder.answered()) << c.name;
            const auto [outcome, thread] = call.result.get();
            EXPECT_EQ(thread, std::this_thread::get_id());
            EXPECT_EQ(outcome, c.expected) << c.name << " " << c.args.dump();
        }
    };
    // Takes key before command but passes them to argument_error_text as command, key.
    const auto arg_error = [](const char* key, const char* command, const char* detail) {
        return Outcome(std::unexpected(webview::argument_error_text(command, key, detail)));
    };
    const nlohmann::json english{{"lang", "en"},        {"open", "o"},
                                 {"minimize", "m"},     {"connect", "c"},
                                 {"disconnect", "d"},   {"disconnectFrom", "df"},
                                 {"connectWith", "cw"}, {"speedtest", "s"},
                                 {"settings", "st"},    {"quit", "q"}};
    // Lacks one key that registration requires, so that call must fail and store nothing.
    nlohmann::json without_quit = english;
    without_quit.erase("quit");
    // Each case runs inline and in order. set_window_mode with "tray" answers null, yet the next
    // get still reads "window". A null tooltip is accepted, and set_tray_language before any
    // registration also answers null.
    run({
        {"vpn_get_app_version", {}, "0.9.2"},
        {"vpn_is_service_installed", {}, false},
        {"vpn_is_service_running", {}, false},
        {"vpn_get_crash_reporting", {}, true},  // no settings file: on
        {"get_window_mode", {}, "window"},
        {"set_window_mode", {{"mode", "tray"}}, nullptr},
        {"get_window_mode", {}, "window"},
        {"set_window_mode", {}, arg_error("mode", "set_window_mode", "missing required key")},
        {"set_window_visible_cmd",
         {{"visible", "yes"}},
         arg_error("visible", "set_window_visible_cmd",
                   "[json.exception.type_error.302] type must be boolean, but is string")},
        {"set_tray_connection_state", {{"state", "connected"}, {"tooltip", nullptr}}, nullptr},
        {"set_tray_connection_state",
         {{"state", 2}},
         arg_error("state", "set_tray_connection_state",
                   "[json.exception.type_error.302] type must be string, but is number")},
        {"set_tray_language", {{"lang", "en"}}, nullptr},
        {"set_tray_menu_texts",
         {{"open", "o"}},
         arg_error("connect", "set_tray_menu_texts", "missing required key")},
        {"register_tray_translations", without_quit,
         arg_error("quit", "register_tray_translations", "missing required key")},
    });
    // "connected" was stored as code 2.
    EXPECT_EQ(tray.connection_code(), 2);
    EXPECT_FALSE(tray.has_tray());  // the failed registration stored nothing

    // The service's files: the property list alone is not an installation; a stale socket
    // file counts as running; the settings file is read afresh each time.
    touch("/Library/LaunchDaemons/net.qorb.daemon.plist");
    touch("/var/run/qorb-daemon/daemon.sock");
    const auto settings = std::filesystem::path(common::Paths{root.string()}.settings_path());
    std::filesystem::create_directories(settings.parent_path());
    std::ofstream(settings) << R"({"crash_reporting": false, "other": 1})";
    run({
        {"vpn_is_service_installed", {}, false},
        {"vpn_is_service_running", {}, true},
        {"vpn_get_crash_reporting", {}, false},
    });
    // With the daemon binary present as well, the service counts as installed.
    touch("/usr/local/bin/qorb-daemon");
    // The stream truncates, so the settings file now holds only the malformed "{", which reads as
    // crash reporting on.
    std::ofstream(settings) << "{";
    run({
        {"vpn_is_service_installed", {}, true},
        {"vpn_get_crash_reporting", {}, true},
    });

    // Once registered, the tray shows texts for the current state: with the window visible and the
    // state connected, the open entry carries the minimize text and the connect entry the
    // disconnect text.
    run({
        {"register_tray_translations", english, nullptr},
        {"set_window_visible_cmd", {{"visible", true}}, nullptr},
        {"set_tray_language", {{"lang", "en"}}, nullptr},
    });
    ASSERT_TRUE(tray.has_tray());
    EXPECT_EQ(app->tray->texts.at("open"), "m");
    EXPECT_EQ(app->tray->texts.at("connect"), "d");
    EXPECT_TRUE(app->window->calls.empty());  // the visible flag never moves the window
}

// 42 distinct names, 11 of them inline; the table starts with vpn_connect and ends with tcp_ping.
TEST(CommandTable, FortyTwoDistinctNamesAndTheInlineOnes) {
    std::set<std::string_view> names, inline_names;
    for (const auto& c : kAppCommands) {
        names.insert(c.name);
        if (c.runs == Runs::Inline) inline_names.insert(c.name);
    }
    EXPECT_EQ(names.size(), 42u);
    EXPECT_EQ(inline_names,
              (std::set<std::string_view>{
                  "vpn_is_service_installed", "vpn_is_service_running", "vpn_get_crash_reporting",
                  "vpn_get_app_version", "set_tray_connection_state", "set_tray_menu_texts",
                  "register_tray_translations", "set_tray_language", "set_window_visible_cmd",
                  "get_window_mode", "set_window_mode"}));
    EXPECT_EQ(kAppCommands.front().name, "vpn_connect");
    EXPECT_EQ(kAppCommands.back().name, "tcp_ping");
}

}  // namespace
}  // namespace qorb::app::shell
