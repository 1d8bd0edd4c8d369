// Every group called from a page through the bridge: what it answers, and what it refuses.
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <vector>

#include "platform/http/testing/fixture_server.hpp"
#include "platform/process/process.hpp"
#include "platform/webview/plugins/plugins.hpp"
#include "platform/webview/plugins/tests/minisign_signer.hpp"
#include "platform/webview/tests/gui_fixture.hpp"
#include "runtime/runtime.hpp"

namespace qorb::webview::plugins {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using webview::testing::GuiTest;

// A process of a test, ended by its pid whatever happens.
struct Ended {
    // A pid of -1 means no process is held.
    pid_t pid = -1;
    Ended() = default;
    Ended(const Ended&) = delete;
    Ended& operator=(const Ended&) = delete;
    ~Ended() { end(); }
    void end() {
        // The process is reaped only when the kill was delivered, so an unknown or already-reaped
        // pid costs no wait.
        if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
        // The pid is reset so a second end(), such as the destructor after an explicit call, does
        // nothing.
        pid = -1;
    }
};

// A session bus of the test's own, whose notification service takes its name and never
// answers. The bus's address is the process's own while it lasts.
struct SilentNotifications {
    Ended bus;
    Ended service;
    SilentNotifications() = default;
    SilentNotifications(const SilentNotifications&) = delete;
    SilentNotifications& operator=(const SilentNotifications&) = delete;
    // The service is ended before its bus. The variable is then cleared so later code in the
    // process does not reach a bus that is gone.
    ~SilentNotifications() {
        service.end();
        bus.end();
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
};

// Every test runs against a fresh directory tree under the system temporary directory, holding
// home, tmp, data, bin and an "outside" directory. It also runs against a fixture HTTP server and
// a Host with every plugin installed. Commands reach the host only through the page, with invoke()
// and check().
class PluginsGuiTest : public GuiTest {
  protected:
    void SetUp() override {
        GuiTest::SetUp();
        // The pid in the name keeps test processes running side by side apart. remove_all clears a
        // tree left by an earlier process with the same pid.
        root_ = stdfs::temp_directory_path() / ("qorb-plugins-" + std::to_string(::getpid()));
        stdfs::remove_all(root_);
        for (const char* d : {"home", "tmp", "data", "bin", "outside"})
            stdfs::create_directories(root_ / d);
        // The installer's language file is the one file the fs scope lets the page touch. The
        // other files are there to be refused.
        write(root_ / "tmp/qorb_installer_lang.txt", "tr\n");
        write(root_ / "tmp/other.txt", "other");
        write(root_ / "data/state.json", "{}");
        write(root_ / "outside/secret", "secret");
        // A link from inside tmp to the outside directory, used to check that the fs scope is not
        // passed through a symlink.
        stdfs::create_symlink(root_ / "outside", root_ / "tmp/escape");
        // Stands in for the running executable. The updater test checks it still reads "old build"
        // whenever no install should have happened.
        write(root_ / "bin/qorb", "old build");
        // The sidecar: reports the argument vector it was started with, or runs as the service
        // (never ending) and writes its pid to "sidecar.pids".
        write(root_ / "bin/qorb-daemon",
              "#!/bin/sh\nif [ \"$1\" = --daemon ]; then echo $$ >> '" +
                  (root_ / "sidecar.pids").string() +
                  "'; exec sleep 600; fi\nprintf '%s|' \"$@\"\nexit 3\n");
        // Without execute permission the shell plugin could not start the script.
        stdfs::permissions(root_ / "bin/qorb-daemon", stdfs::perms(0755));

        PluginOptions options;
        options.executor = runtime_.executor();
        options.home = root_ / "home";
        options.temp_dir = root_ / "tmp";
        options.data_dir = root_ / "data";
        options.executable = root_ / "bin/qorb";
        // The updater test expects the placeholders filled as "linux-x86_64" and the current
        // version 0.9.2, as in the path it checks on the server.
        options.updater.endpoint =
            server_.url("/updates/net.qorb.app/webview/{{target}}-{{arch}}") +
            "?binaryVersion={{current_version}}";
        // Only signatures from signer_ (seed 7) match this key.
        options.updater.public_key = signer_.public_key();
        // Links are recorded rather than opened, so tests can check exactly which URIs were asked
        // for.
        options.open_uri = [this](const std::string& uri) -> std::expected<void, std::string> {
            opened_.push_back(uri);
            return {};
        };
        // Exit and restart do nothing, so an install or an exit call leaves the test process
        // running.
        options.exit = [](int) {};
        options.restart = [] {};
        host_ = std::make_shared<Host>(*app_, options);
        install_all(*host_);
        open();
    }

    // The host is dropped before the tree it points into is removed.
    void TearDown() override {
        GuiTest::TearDown();
        host_.reset();
        stdfs::remove_all(root_);
    }

    static void write(const stdfs::path& p, const std::string& text) { std::ofstream(p) << text; }
    // A missing file reads as an empty string, since the failed stream yields an empty range.
    static std::string read(const stdfs::path& p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Calls a command from the page: {"ok": value} or {"err": text}.
    json invoke(const std::string& command, const json& args = json::object()) {
        // Every call gets its own result key ("k1", "k2", …). An answer left by an earlier call is
        // never read as this one's.
        const std::string key = "k" + std::to_string(++calls_);
        // The trailing ", null" makes the evaluated expression null. The answer arrives later in
        // window.results and is polled for below.
        eval(fmt::format("call({}, {}, {}), null", json(key).dump(), json(command).dump(),
                         args.dump()));
        // A generous bound: under a loaded CI machine a transfer or an install can take a while.
        const std::string script = fmt::format("window.results.{} || null", key);
        std::string result;
        webview::testing::run_until(
            [&] {
                result = eval(script);
                return result != "null" && result != "<none>";
            },
            std::chrono::seconds(60));
        // Parsing does not throw. An answer that never came or is not JSON compares unequal to any
        // expected value, and the check reports the row.
        return json::parse(result, nullptr, false);
    }

    // Starts both; on a failure it is reported and `silent` has no service.
    void start_silent(SilentNotifications& silent) {
        const auto wait_for = [](const std::function<bool()>& done) {
            return webview::testing::run_until(done, std::chrono::seconds(30));
        };
        // The daemon creates its socket at this path, so the file appearing shows the bus is
        // listening.
        const std::string address = "unix:path=" + (root_ / "bus").string();
        // --nofork keeps the daemon as the started process, so its pid is the one Ended kills.
        auto bus = process::start(
            {"/usr/bin/dbus-daemon", {"--session", "--nofork", "--address=" + address}, {}, {}},
            root_ / "bus.log");
        // Returning early leaves silent.service without a pid. The caller's ASSERT on that pid
        // then stops the test.
        if (!bus) {
            ADD_FAILURE() << bus.error();
            return;
        }
        silent.bus.pid = *bus;
        if (!wait_for([&] { return stdfs::exists(root_ / "bus"); })) {
            ADD_FAILURE() << read(root_ / "bus.log");
            return;
        }
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        auto service =
            process::start({QORB_SILENT_NOTIFICATION_SERVICE, {}, {}, {}}, root_ / "service.log",
                           {"DBUS_SESSION_BUS_ADDRESS=" + address});
        if (!service) {
            ADD_FAILURE() << service.error();
            return;
        }
        silent.service.pid = *service;
        // The service writes "ready" to its log once it holds its name. Until then a notification
        // could fail fast instead of waiting.
        if (!wait_for(
                [&] { return read(root_ / "service.log").find("ready") != std::string::npos; })) {
            ADD_FAILURE() << read(root_ / "service.log");
            // Ending it clears the pid, so the caller's ASSERT stops the test.
            silent.service.end();
        }
    }

    // The two shapes invoke() answers with: success carries the value under "ok", failure carries
    // the text under "err".
    static json ok(json value) { return {{"ok", std::move(value)}}; }
    static json err(std::string text) { return {{"err", std::move(text)}}; }

    struct Row {
        std::string command;
        json args;
        json expected;
    };
    // SCOPED_TRACE names the command and its arguments, so a failing row can be told apart within
    // one test.
    void check(const std::vector<Row>& rows) {
        for (const auto& row : rows) {
            SCOPED_TRACE(row.command + " " + row.args.dump());
            EXPECT_EQ(invoke(row.command, row.args), row.expected);
        }
    }

    runtime::Runtime runtime_{2};
    http::testing::FixtureServer server_;
    // Seed 7 is the key the host was given in SetUp.
    testing::Signer signer_{7};
    stdfs::path root_;
    std::shared_ptr<Host> host_;
    std::vector<std::string> opened_;
    // Feeds the per-call result keys. It only grows within one test.
    int calls_ = 0;
};

TEST_F(PluginsGuiTest, IdentityWindowPathAndEventQueries) {
    const std::string tmp = (root_ / "tmp").string();
    // The directory number 12 resolves to the temp directory, so a relative path lands in
    // root_/tmp. 99 is no known directory.
    check({
        {"plugin:app|name", {}, ok("QORB")},
        {"plugin:app|version", {}, ok("0.9.2")},
        {"plugin:app|identifier", {}, ok("net.qorb.app")},
        {"plugin:app|default_window_icon", {}, ok(nullptr)},
        {"plugin:os|family", {}, ok("unix")},
        {"plugin:os|exe_extension", {}, ok("")},
        {"plugin:window|title", {{"label", "main"}}, ok("qorb test")},
        {"plugin:window|is_resizable", {{"label", "main"}}, ok(true)},
        {"plugin:window|is_decorated", {}, ok(true)},
        {"plugin:window|is_visible", {}, ok(true)},
        {"plugin:window|get_all_windows", {}, ok(json::array({"main"}))},
        {"plugin:window|title", {{"label", "other"}}, err("window other not found")},
        {"plugin:webview|get_all_webviews",
         {},
         ok(json::array({{{"label", "main"}, {"windowLabel", "main"}}}))},
        {"plugin:path|resolve_directory",
         {{"directory", 12}, {"path", "qorb_installer_lang.txt"}},
         ok(tmp + "/qorb_installer_lang.txt")},
        {"plugin:path|resolve_directory", {{"directory", 99}}, err("unknown path")},
        {"plugin:path|join", {{"paths", {"/a", "b/../c"}}}, ok("/a/c")},
        {"plugin:path|basename", {{"path", "/x/y.txt"}, {"ext", ".txt"}}, ok("y")},
        {"plugin:path|join",
         {{"paths", "x"}},
         err("invalid args `paths` for command `plugin:path|join`: "
             "[json.exception.type_error.302] type must be array, but is string")},
        {"plugin:event|emit_to",
         {{"target", "nowhere"}, {"event", "e"}},
         err("window nowhere not found")},
        {"plugin:event|emit", {{"event", "bad name!"}}, err("invalid event name")},
        {"plugin:notification|is_permission_granted", {}, ok(true)},
        {"plugin:notification|get_pending", {}, ok(json::array())},
        {"plugin:notification|notify",
         {{"options", {{"body", "no title"}}}},
         err("a notification needs a title")},
#ifdef NDEBUG
        // A release build started without automation has no inspector.
        {"plugin:webview|internal_toggle_devtools",
         {},
         err("the web inspector is not available in this build")},
#endif
    });
#ifdef NDEBUG
    // In a release build the page's WebKit settings must have developer extras off, matching the
    // refused devtools toggle above.
    EXPECT_FALSE(webkit_settings_get_enable_developer_extras(
        webkit_web_view_get_settings(WEBKIT_WEB_VIEW(window_->native_web_view()))));
#endif
    // An event the page emits reaches its own listeners.
    EXPECT_EQ(invoke("plugin:event|emit", {{"event", "greeting"}, {"payload", {{"n", 1}}}}),
              ok(nullptr));
    // The page's listener stores each event as its name and payload. Polling waits until the first
    // one has arrived.
    EXPECT_EQ(eval_when_set("window.events.length ? window.events : null"),
              R"([["greeting",{"n":1}]])");
}

// A notification service that takes its name on the bus and never answers: each call to it
// waits for its own time limit, which must hold only that call, never the window.
TEST_F(PluginsGuiTest, ASilentNotificationServiceDoesNotHoldTheWindow) {
    SilentNotifications silent;
    start_silent(silent);
    ASSERT_TRUE(silent.service.pid > 0);

    const auto asked = std::chrono::steady_clock::now();
    // Sent without waiting for its answer, so the next call is issued while the notification is
    // still pending.
    eval(R"(call("silent", "plugin:notification|notify", {options: {title: "Connected"}}), null)");
    EXPECT_EQ(invoke("plugin:app|name"), ok("QORB"));
    // A 10 s bound: an answer to app|name that waited behind the silent call's own time limit
    // would come later than this.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));

    // Once the service is gone the notification fails, and the page is told.
    silent.service.end();
    EXPECT_NE(eval_when_set("window.results.silent || null").find("\"err\""), std::string::npos);
}

// More notifications than the blocking pool has threads, to a service that never answers:
// they wait within their own share of the pool, so a file call beside them is answered while
// every one of them still waits; each is refused 5 s after the page's call.
TEST_F(PluginsGuiTest, SilentNotificationsDoNotDelayAFileCallBesideThem) {
    SilentNotifications silent;
    start_silent(silent);
    ASSERT_TRUE(silent.service.pid > 0);
    // Twenty notifications, more than the blocking pool's threads.
    constexpr int kNotes = 20;
    for (int i = 0; i < kNotes; ++i)
        eval(fmt::format(
            R"(call("note{}", "plugin:notification|notify", {{options: {{title: "n{}"}}}}), null)",
            i, i));
    const std::string lang = (root_ / "tmp/qorb_installer_lang.txt").string();
    EXPECT_EQ(invoke("plugin:fs|exists", {{"path", lang}}), ok(true));
    // No notification has been answered yet when the file call comes back, so the file call did
    // not queue behind them.
    EXPECT_EQ(eval("Object.keys(window.results).filter((k) => k.startsWith('note')).length"), "0");
    // Every notification ends in the same time-limit error, none in success or silence.
    for (int i = 0; i < kNotes; ++i)
        EXPECT_EQ(json::parse(eval_when_set(fmt::format("window.results.note{} || null", i))),
                  err("Timeout was reached"))
            << i;
}

// More sidecars than the blocking pool has threads, each running as the service and never
// ending: every one of them runs, and a file call after them is answered.
TEST_F(PluginsGuiTest, SidecarsThatNeverEndDoNotStarveOtherCalls) {
    // Twenty sidecars, more than the blocking pool's threads.
    constexpr std::size_t kSidecars = 20;
    // The pids come from the file the sidecar script appends to in its --daemon branch. Any
    // still-running sidecar is killed when the test leaves, even through a failed ASSERT.
    struct EndAll {  // the sidecars, ended by their pids whatever happens
        stdfs::path file;
        std::vector<pid_t> pids() const {
            std::ifstream in(file);
            std::vector<pid_t> out;
            for (pid_t pid; in >> pid;) out.push_back(pid);
            return out;
        }
        void now() const {
            for (pid_t pid : pids()) ::kill(pid, SIGKILL);
        }
        ~EndAll() { now(); }
    } sidecars{root_ / "sidecar.pids"};
    for (std::size_t i = 0; i < kSidecars; ++i)
        eval(fmt::format(R"(call("sidecar{}", "plugin:shell|execute", {{program: "sidecar/daemon",
                                 args: ["--daemon"]}}), null)",
                         i));
    // All 20 pids in the file means all 20 were running at once, none left waiting for a pool
    // thread.
    EXPECT_TRUE(webview::testing::run_until([&] { return sidecars.pids().size() == kSidecars; },
                                            std::chrono::seconds(30)))
        << sidecars.pids().size() << " sidecars started";
    const std::string lang = (root_ / "tmp/qorb_installer_lang.txt").string();
    EXPECT_EQ(invoke("plugin:fs|exists", {{"path", lang}}), ok(true));

    // Killing the sidecars ends every pending execute call.
    sidecars.now();
    // The expected answer for each killed sidecar: no exit code, signal SIGKILL, and empty output,
    // since the --daemon branch prints nothing.
    const json killed{{"code", nullptr}, {"signal", SIGKILL}, {"stdout", ""}, {"stderr", ""}};
    for (std::size_t i = 0; i < kSidecars; ++i)
        EXPECT_EQ(json::parse(eval_when_set(fmt::format("window.results.sidecar{} || null", i))),
                  ok(killed))
            << i;
}

TEST_F(PluginsGuiTest, ScopesRefuseWhatLiesOutsideThem) {
    const std::string tmp = (root_ / "tmp").string();
    const std::string data = (root_ / "data/state.json").string();
    const std::string outside = (root_ / "outside/secret").string();
    // Each row must be refused with the given text. The checks after the table then confirm
    // nothing was created, changed or opened.
    check({
        // shell: only the sidecar, only one whole valid argument; nothing else is started.
        {"plugin:shell|execute",
         {{"program", "/bin/sh"}, {"args", {"-c", "touch /tmp/x"}}},
         err("program not allowed on the configured shell scope: /bin/sh")},
        {"plugin:shell|execute",
         {{"program", "sidecar/daemon"}, {"args", {"--status"}}},
         err(R"(args not allowed on the configured shell scope: ["--status"])")},
        {"plugin:shell|execute",
         {{"program", "sidecar/daemon"}, {"args", {"--install x"}}},
         err(R"(args not allowed on the configured shell scope: ["--install x"])")},
        {"plugin:shell|execute",
         {{"program", "sidecar/daemon"}, {"args", {"--install"}}, {"options", {{"cwd", "/"}}}},
         err("options not allowed on the configured shell scope")},
        {"plugin:shell|open",
         {{"path", "file:///etc/passwd"}},
         err("link not allowed on the configured shell scope: file:///etc/passwd")},
        // fs: the one file only; not the data directory, nothing else in the temporary
        // directory, not through "..", a link or a base directory.
        {"plugin:fs|read_text_file", {{"path", outside}}, err("forbidden path: " + outside)},
        {"plugin:fs|read_text_file", {{"path", data}}, err("forbidden path: " + data)},
        {"plugin:fs|write_text_file",
         {{"path", "state.json"}, {"data", "x"}, {"options", {{"baseDir", 14}}}},
         err("forbidden path: " + data)},
        {"plugin:fs|read_text_file",
         {{"path", tmp + "/other.txt"}},
         err("forbidden path: " + tmp + "/other.txt")},
        {"plugin:fs|read_dir", {{"path", tmp}}, err("forbidden path: " + tmp)},
        {"plugin:fs|read_text_file",
         {{"path", "../outside/secret"}, {"options", {{"baseDir", 12}}}},
         err("forbidden path: " + tmp + "/../outside/secret")},
        {"plugin:fs|read_text_file",
         {{"path", tmp + "/escape/secret"}},
         err("forbidden path: " + tmp + "/escape/secret")},
        {"plugin:fs|write_text_file",
         {{"path", tmp + "/escape/new"}, {"data", "x"}},
         err("forbidden path: " + tmp + "/escape/new")},
        {"plugin:fs|remove", {{"path", "/etc/hostname"}}, err("forbidden path: /etc/hostname")},
        // http: only http and https.
        {"plugin:http|fetch",
         {{"clientConfig", {{"method", "GET"}, {"url", "file:///etc/passwd"}}}},
         err("url not allowed on the configured scope: file:///etc/passwd")},
        {"plugin:http|fetch",
         {{"clientConfig", {{"method", "GET"}, {"url", "ftp://127.0.0.1/"}}}},
         err("url not allowed on the configured scope: ftp://127.0.0.1/")},
    });
    // No write reached the outside directory, the data file still holds "{}", and no link was
    // opened.
    EXPECT_FALSE(stdfs::exists(root_ / "outside/new"));
    EXPECT_EQ(read(root_ / "data/state.json"), "{}");
    EXPECT_TRUE(opened_.empty());

    // The language file's name made a hard link to a file outside: neither read nor emptied.
    const std::string lang = (root_ / "tmp/qorb_installer_lang.txt").string();
    // The allowed name is replaced by a second hard link to the outside secret. The path itself
    // passes the scope, but the file behind it is shared with a file outside.
    stdfs::remove(lang);
    stdfs::create_hard_link(root_ / "outside/secret", lang);
    // Read and write of the linked name both fail with "Too many links". Removing the name still
    // succeeds and unlinks only this name.
    check({
        {"plugin:fs|read_text_file",
         {{"path", lang}},
         err("failed to open " + lang + ": Too many links")},
        {"plugin:fs|write_text_file",
         {{"path", lang}, {"data", "x"}},
         err("failed to open " + lang + ": Too many links")},
        {"plugin:fs|remove", {{"path", lang}}, ok(nullptr)},
        // A new file never carries set-id bits.
        {"plugin:fs|write_text_file",
         {{"path", lang}, {"data", "x"}, {"options", {{"mode", 06777}}}},
         ok(nullptr)},
    });
    // The outside file kept its content through all of the above.
    EXPECT_EQ(read(root_ / "outside/secret"), "secret");
    // Mode 06777 asks for set-uid and set-gid. The new file must carry neither, nor the sticky
    // bit.
    EXPECT_EQ(stdfs::status(lang).permissions() &
                  (stdfs::perms::set_uid | stdfs::perms::set_gid | stdfs::perms::sticky_bit),
              stdfs::perms::none);
}

TEST_F(PluginsGuiTest, WhatThePageUsesWorks) {
    const std::string lang = (root_ / "tmp/qorb_installer_lang.txt").string();
    // The sequence follows the installer's language file from being read to being removed, then
    // rewritten through base directory 12.
    check({
        // The installer's language file: read, then removed.
        {"plugin:fs|exists", {{"path", lang}}, ok(true)},
        {"plugin:fs|read_text_file", {{"path", lang}}, ok("tr\n")},
        {"plugin:fs|remove", {{"path", lang}}, ok(nullptr)},
        {"plugin:fs|exists", {{"path", lang}}, ok(false)},
        // As the page names it: through the temporary directory's number.
        {"plugin:fs|write_text_file",
         {{"path", "qorb_installer_lang.txt"},
          {"data", "a\r\nb\n"},
          {"options", {{"baseDir", 12}}}},
         ok(nullptr)},
        {"plugin:fs|read_file", {{"path", lang}}, ok(json::array({'a', '\r', '\n', 'b', '\n'}))},
        // The sidecar runs with exactly the one argument, as an argument vector.
        {"plugin:shell|execute",
         {{"program", "sidecar/daemon"}, {"args", {"--install"}}},
         ok({{"code", 3}, {"signal", nullptr}, {"stdout", "--install|"}, {"stderr", ""}})},
        {"plugin:shell|open", {{"path", "https://qorb.net/help"}}, ok(nullptr)},
        // Launch at login.
        {"plugin:autostart|is_enabled", {}, ok(false)},
        {"plugin:autostart|enable", {}, ok(nullptr)},
        {"plugin:autostart|is_enabled", {}, ok(true)},
    });
    EXPECT_EQ(opened_, std::vector<std::string>{"https://qorb.net/help"});
    // Enabling autostart wrote this file under the test's home. It must name the configured
    // executable, and disable removes it.
    const auto plist = root_ / "home/Library/LaunchAgents/QORB.plist";
    EXPECT_NE(read(plist).find("<string>" + (root_ / "bin/qorb").string() + "</string>"),
              std::string::npos);
    EXPECT_EQ(invoke("plugin:autostart|disable"), ok(nullptr));
    EXPECT_FALSE(stdfs::exists(plist));

    // Lines one by one, then the end.
    const auto rid = invoke("plugin:fs|read_text_file_lines", {{"path", lang}})["ok"];
    check({{"plugin:fs|read_text_file_lines_next", {{"rid", rid}}, ok("a")},
           {"plugin:fs|read_text_file_lines_next", {{"rid", rid}}, ok("b")},
           {"plugin:fs|read_text_file_lines_next", {{"rid", rid}}, ok(nullptr)}});
}

TEST_F(PluginsGuiTest, OpenFilesAndWatchesWorkOnTheLanguageFile) {
    const std::string lang = (root_ / "tmp/qorb_installer_lang.txt").string();
    // Removed first so that the open below creates the file and the watch reports a create event.
    stdfs::remove(lang);
    // Watch events are pushed to window.events for the check below.
    eval("window.__QORB__.listen('fs-watch', (e) => window.events.push(e.payload)), null");
    const auto watch = invoke("plugin:fs|watch", {{"paths", {lang}}})["ok"];
    ASSERT_TRUE(watch.is_number());
    const auto file = invoke(
        "plugin:fs|open", {{"path", lang}, {"options", {{"write", true}, {"create", true}}}})["ok"];
    ASSERT_TRUE(file.is_number());
    // After writing five bytes, seeking 2 back from the end (whence 2) gives offset 3. Truncating
    // to 4 leaves the bytes 1, 2, 3 and 4.
    check({
        {"plugin:fs|write", {{"rid", file}, {"data", {1, 2, 3, 4, 5}}}, ok(5)},
        {"plugin:fs|seek", {{"rid", file}, {"offset", -2}, {"whence", 2}}, ok(3)},
        {"plugin:fs|ftruncate", {{"rid", file}, {"len", 4}}, ok(nullptr)},
        {"plugin:fs|fstat",
         {{"rid", watch}},
         err(fmt::format("resource id {} is invalid", watch.get<int>()))},
        {"plugin:fs|read",
         {{"rid", file}, {"len", 10}},
         err("failed to read file: Bad file descriptor")},  // opened for writing only
        {"plugin:resources|close", {{"rid", file}}, ok(nullptr)},
        {"plugin:fs|read_file", {{"path", lang}}, ok({1, 2, 3, 4})},
        {"plugin:fs|rename",
         {{"oldPath", lang}, {"newPath", "/tmp/stolen.bin"}},
         err("forbidden path: /tmp/stolen.bin")},
        {"plugin:fs|copy_file",
         {{"fromPath", lang}, {"toPath", lang}},
         err("failed to copy " + lang + ": Invalid argument")},
        {"plugin:fs|watch",
         {{"paths", {(root_ / "tmp").string()}}},
         err("forbidden path: " + (root_ / "tmp").string())},
    });
    // stat sees the truncated size of 4 and a plain file, not a link.
    const auto info = invoke("plugin:fs|stat", {{"path", lang}})["ok"];
    EXPECT_EQ(info["size"], 4);
    EXPECT_EQ(info["isFile"], true);
    EXPECT_EQ(info["isSymlink"], false);
    const std::string events =
        eval_when_set("window.events.some((p) => p.kind === 'create') ? window.events : null");
    EXPECT_NE(events.find(lang), std::string::npos) << events;
    EXPECT_EQ(invoke("plugin:fs|unwatch", {{"rid", watch}}), ok(nullptr));
}

TEST_F(PluginsGuiTest, HttpRequestsStreamTheirBodyAndPassHeadersThrough) {
    // 201 with a 100000-byte body and a custom header, to check status text, headers and body size
    // as the page sees them.
    server_.route(
        "/api/servers",
        {.statuses = {201}, .body = std::string(100000, 'x'), .headers = {{"X-Answer", "42"}}});
    // fetch only builds the request and returns its rid. fetch_send sends it and answers the
    // status, headers and a separate rid for the body.
    const auto request = invoke(
        "plugin:http|fetch", {{"clientConfig",
                               {{"method", "POST"},
                                {"url", server_.url("/api/servers")},
                                {"headers", json::array({json::array({"Authorization", "Bearer t"}),
                                                         json::array({"Accept-Language", "de"})})},
                                {"data", "{\"a\":1}"}}}});
    ASSERT_TRUE(request.contains("ok")) << request;
    const auto response = invoke("plugin:http|fetch_send", {{"rid", request["ok"]}});
    ASSERT_TRUE(response.contains("ok")) << response;
    EXPECT_EQ(response["ok"]["status"], 201);
    EXPECT_EQ(response["ok"]["statusText"], "Created");
    EXPECT_NE(response["ok"]["headers"].dump().find(R"(["X-Answer","42"])"), std::string::npos);
    std::size_t received = 0;
    // The body is read piece by piece until an empty piece. The 1000 rounds only bound the loop if
    // the end never comes.
    for (int i = 0; i < 1000; ++i) {
        const auto piece = invoke("plugin:http|fetch_read_body", {{"rid", response["ok"]["rid"]}});
        ASSERT_TRUE(piece.contains("ok")) << piece;
        if (piece["ok"].empty()) break;
        received += piece["ok"].size();
    }
    EXPECT_EQ(received, 100000u);
    const auto logged = server_.requests("/api/servers");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].method, "POST");
    EXPECT_EQ(logged[0].header("Authorization"), "Bearer t");
    // The request body "{\"a\":1}" is 7 bytes.
    EXPECT_EQ(logged[0].body_bytes, 7u);

    // Cancelled before sending: never sent.
    const auto cancelled = invoke(
        "plugin:http|fetch", {{"clientConfig", {{"method", "GET"}, {"url", server_.url("/x")}}}});
    EXPECT_EQ(invoke("plugin:http|fetch_cancel", {{"rid", cancelled["ok"]}}), ok(nullptr));
    EXPECT_EQ(invoke("plugin:http|fetch_send", {{"rid", cancelled["ok"]}}),
              err("request cancelled"));
    EXPECT_TRUE(server_.requests("/x").empty());
    // After close the rid is gone, so send now fails on the unknown resource id instead.
    EXPECT_EQ(invoke("plugin:resources|close", {{"rid", cancelled["ok"]}}), ok(nullptr));
    EXPECT_EQ(invoke("plugin:http|fetch_send", {{"rid", cancelled["ok"]}}),
              err(fmt::format("resource id {} is invalid", cancelled["ok"].get<int>())));
}

// A body larger than the queue kept for the page: the transfer is held and resumed many times
// while the page reads, and the page still gets every byte.
TEST_F(PluginsGuiTest, APageReadingSteadilyGetsABodyLargerThanItsQueue) {
    // 12 MiB, read entirely from the page's own script, so holding and resuming the transfer
    // happen while the page awaits each piece.
    constexpr std::uint64_t kLength = 12 * 1024 * 1024;
    server_.route("/large", {.generated_length = kLength});
    eval(fmt::format(R"((async () => {{
        const invoke = window.__QORB__.invoke;
        try {{
          const rid = await invoke('plugin:http|fetch',
                                   {{clientConfig: {{method: 'GET', url: {}}}}});
          const response = await invoke('plugin:http|fetch_send', {{rid}});
          let total = 0, pieces = 0;
          for (;;) {{
            const piece = await invoke('plugin:http|fetch_read_body', {{rid: response.rid}});
            if (piece.length === 0) break;
            total += piece.length;
            pieces += 1;
          }}
          window.results.large = {{total, pieces}};
        }} catch (error) {{
          window.results.large = {{error: String(error)}};
        }}
      }})(), null)",
                     json(server_.url("/large")).dump()));
    std::string result;
    webview::testing::run_until(
        [&] {
            result = eval("window.results.large || null");
            return result != "null" && result != "<none>";
        },
        std::chrono::seconds(120));
    const auto got = json::parse(result, nullptr, false);
    ASSERT_TRUE(got.contains("total")) << result;
    EXPECT_EQ(got["total"], kLength);
}

TEST_F(PluginsGuiTest, ImagesMenusAndTraysAreResourcesThePageHolds) {
    // A 2×1 RGBA image: 8 bytes, 4 per pixel.
    const auto image =
        invoke("plugin:image|new",
               {{"rgba", {255, 0, 0, 255, 0, 255, 0, 128}}, {"width", 2}, {"height", 1}})["ok"];
    ASSERT_TRUE(image.is_number()) << image;
    // plugin:menu|new answers a pair: index 0 is the rid, index 1 is the item's id. menu[1] being
    // "tray" checks that pair.
    const auto item = [&](const char* kind, json options) {
        return invoke("plugin:menu|new", {{"kind", kind}, {"options", options}})["ok"];
    };
    const auto show = item("MenuItem", {{"id", "show"}, {"text", "Show"}});
    const auto quit = item("MenuItem", {{"id", "quit"}, {"text", "Quit"}, {"enabled", false}});
    const auto line = item("Predefined", json::object());
    const auto menu = item(
        "Menu", {{"id", "tray"}, {"items", json::array({json::array({show[0], "MenuItem"})})}});
    ASSERT_EQ(menu[1], "tray");
    const json ref = json::array({menu[0], "Menu"});
    const auto nested = item("Submenu", {{"id", "nested"}});
    const auto sub = item(
        "Submenu", {{"id", "sub"}, {"items", json::array({json::array({nested[0], "Submenu"})})}});
    const int tray = sub[0].get<int>() + 1;  // the next resource made
    // Menu "items" are [rid, kind] pairs. items answers [rid, kind, id], and the predefined
    // separator has the id it was given when made.
    check({
        {"plugin:image|size", {{"rid", image}}, ok({{"width", 2}, {"height", 1}})},
        {"plugin:image|rgba", {{"rid", image}}, ok({255, 0, 0, 255, 0, 255, 0, 128})},
        {"plugin:image|new",
         {{"rgba", {1, 2, 3}}, {"width", 1}, {"height", 1}},
         err("invalid image: expected 4 bytes")},
        {"plugin:image|from_bytes",
         {{"bytes", {1, 2, 3}}},
         err("invalid image: read beyond end of data")},
        {"plugin:menu|append",
         {{"rid", menu[0]},
          {"kind", "Menu"},
          {"items", json::array({json::array({line[0], "Predefined"}),
                                 json::array({quit[0], "MenuItem"})})}},
         ok(nullptr)},
        {"plugin:menu|items",
         {{"rid", menu[0]}, {"kind", "Menu"}},
         ok(json::array({json::array({show[0], "MenuItem", "show"}),
                         json::array({line[0], "Predefined", line[1]}),
                         json::array({quit[0], "MenuItem", "quit"})}))},
        {"plugin:menu|get",
         {{"rid", menu[0]}, {"kind", "Menu"}, {"id", "quit"}},
         ok(json::array({quit[0], "MenuItem"}))},
        {"plugin:menu|is_enabled", {{"rid", quit[0]}, {"kind", "MenuItem"}}, ok(false)},
        {"plugin:menu|set_text",
         {{"rid", show[0]}, {"kind", "MenuItem"}, {"text", "Open"}},
         ok(nullptr)},
        {"plugin:menu|text", {{"rid", show[0]}, {"kind", "MenuItem"}}, ok("Open")},
        {"plugin:menu|remove_at",
         {{"rid", menu[0]}, {"kind", "Menu"}, {"position", 1}},
         ok(json::array({line[0], "Predefined", line[1]}))},
        {"plugin:menu|append",
         {{"rid", show[0]}, {"kind", "MenuItem"}, {"items", json::array()}},
         err("not a menu")},
        // No cycle: not the menu into itself, not into a submenu of its own.
        {"plugin:menu|append",
         {{"rid", menu[0]}, {"kind", "Menu"}, {"items", json::array({ref})}},
         err("a menu cannot contain itself")},
        {"plugin:menu|append",
         {{"rid", sub[0]}, {"kind", "Submenu"}, {"items", json::array({ref})}},
         ok(nullptr)},
        {"plugin:menu|prepend",
         {{"rid", menu[0]},
          {"kind", "Menu"},
          {"items", json::array({json::array({sub[0], "Submenu"})})}},
         err("a menu cannot contain itself")},
        {"plugin:menu|insert",
         {{"rid", nested[0]},
          {"kind", "Submenu"},
          {"items", json::array({json::array({sub[0], "Submenu"})})},
          {"position", 0}},
         err("a menu cannot contain itself")},
        {"plugin:menu|popup", {{"rid", menu[0]}, {"kind", "Menu"}}, ok(nullptr)},
        {"plugin:tray|new",
         {{"options", {{"id", "main"}, {"icon", image}, {"tooltip", "QORB"}, {"menu", ref}}}},
         ok(json::array({tray, "main"}))},
        {"plugin:tray|new",
         {{"options", {{"id", "main"}}}},
         err("a tray icon with id main exists")},
        {"plugin:tray|get_by_id", {{"id", "main"}}, ok(tray)},
        {"plugin:tray|set_tooltip", {{"rid", tray}, {"tooltip", "QORB - on"}}, ok(nullptr)},
        {"plugin:tray|set_menu", {{"rid", tray}, {"menu", nullptr}}, ok(nullptr)},
        {"plugin:tray|remove_by_id", {{"id", "main"}}, ok(nullptr)},
        {"plugin:tray|get_by_id", {{"id", "main"}}, ok(nullptr)},
        {"plugin:resources|close", {{"rid", image}}, ok(nullptr)},
        {"plugin:image|size",
         {{"rid", image}},
         err(fmt::format("resource id {} is invalid", image.get<int>()))},
        {"plugin:menu|text",
         {{"rid", image}, {"kind", "MenuItem"}},
         err(fmt::format("resource id {} is invalid", image.get<int>()))},
    });
}

TEST_F(PluginsGuiTest, UpdaterInstallsOnlyAVerifiedNewerBuild) {
    // Over 50000 bytes, so a download one byte short still looks like a whole build.
    const std::string build = "new build " + std::string(50000, 'n');
    // Seed 9: a valid signature from a key the host was not given.
    const testing::Signer stranger(9);
    const std::string path = "/updates/net.qorb.app/webview/linux-x86_64";
    // Points the update endpoint at a new offer before each row.
    const auto offer = [&](const std::string& version, const std::string& file,
                           const std::string& signature) {
        server_.route(path, {.body = json{
                                 {"version", version},
                                 {"url", server_.url(file)},
                                 {"signature", signature},
                                 {"notes",
                                  "n"}}.dump()});
    };
    server_.route("/bin/good", {.body = build});
    // The same build less its last byte, to stand for a truncated download.
    server_.route("/bin/short", {.body = build.substr(0, build.size() - 1)});

    struct Row {
        const char* name;
        std::string version, file, signature;
        json check, install;  // expected answers; install is skipped when check is null
    };
    const json offered = {{"currentVersion", "0.9.2"}, {"version", "0.9.3"}};
    // The release tooling signs the version with the file.
    const auto signed_as = [](const std::string& version) {
        return "timestamp:1700000000\tfile:qorb\tversion:" + version;
    };
    const std::string good = signer_.sign(build, true, signed_as("0.9.3"));
    // Rows run in order, and only the last two install. A failing row always leaves "old build"
    // for the next.
    const Row rows[] = {
        {"downgrade",
         "0.9.1",
         "/bin/good",
         signer_.sign(build, true, signed_as("0.9.1")),
         ok(nullptr),
         {}},
        {"same version",
         "0.9.2",
         "/bin/good",
         signer_.sign(build, true, signed_as("0.9.2")),
         ok(nullptr),
         {}},
        {"bad signature", "0.9.3", "/bin/good", signer_.sign(build + "x", true, signed_as("0.9.3")),
         offered, err("signature verification failed: the signature does not match the file")},
        {"another key", "0.9.3", "/bin/good", stranger.sign(build, true, signed_as("0.9.3")),
         offered, err("signature verification failed: the signature was made with another key")},
        {"truncated download", "0.9.3", "/bin/short", good, offered,
         err("signature verification failed: the signature does not match the file")},
        // An older signed build offered as newer: only the answer's unsigned text says 0.9.3.
        {"signed as older", "0.9.3", "/bin/good", signer_.sign(build, true, signed_as("0.9.1")),
         offered,
         err("signature verification failed: the signed version 0.9.1 is not the offered 0.9.3")},
        {"unreadable signed version", "0.9.3", "/bin/good",
         signer_.sign(build, true, signed_as("latest")), offered,
         err("signature verification failed: the signed comment's version is not a version: "
             "latest")},
        // Installed from here on. The standard signer's comment: a timestamp and the file only.
        {"no signed version", "0.9.3", "/bin/good", signer_.sign(build), offered, ok(nullptr)},
        {"signed newer build", "0.9.3", "/bin/good", good, offered, ok(nullptr)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        offer(row.version, row.file, row.signature);
        const auto found = invoke("plugin:updater|check");
        // Not newer than 0.9.2: check answers null, and nothing is downloaded or replaced.
        if (row.check == ok(nullptr)) {
            EXPECT_EQ(found, row.check);
            EXPECT_EQ(read(root_ / "bin/qorb"), "old build");
            continue;
        }
        // Expected rows report currentVersion 0.9.2 even after the "no signed version" install, so
        // the final row is still offered.
        ASSERT_TRUE(found.contains("ok") && found["ok"].is_object()) << found;
        EXPECT_EQ(found["ok"]["currentVersion"], row.check["currentVersion"]);
        EXPECT_EQ(found["ok"]["version"], row.check["version"]);
        // install before any download is refused. The binary is only ever replaced through
        // download_and_install.
        EXPECT_EQ(invoke("plugin:updater|install", {{"rid", found["ok"]["rid"]}}),
                  err("the update has not been downloaded"));
        EXPECT_EQ(invoke("plugin:updater|download_and_install", {{"rid", found["ok"]["rid"]}}),
                  row.install);
        if (row.install == ok(nullptr)) {
            EXPECT_TRUE(read(root_ / "bin/qorb") == build) << "not replaced by the new build";
        } else {
            EXPECT_EQ(read(root_ / "bin/qorb"), "old build");
        }
    }
    // Whichever build is left, the executable keeps its owner execute bit.
    EXPECT_EQ(stdfs::status(root_ / "bin/qorb").permissions() & stdfs::perms::owner_exec,
              stdfs::perms::owner_exec);
    const auto asked = server_.requests(path);
    ASSERT_FALSE(asked.empty());
    // The first check's request shows the endpoint's placeholders filled for this platform and the
    // running version.
    EXPECT_EQ(asked[0].target, path + "?binaryVersion=0.9.2");
}

}  // namespace
}  // namespace qorb::webview::plugins
