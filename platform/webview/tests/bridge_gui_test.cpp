/*
 * Drives the JavaScript bridge in a real web view. BridgeTest, built on GuiTest, registers three
 * commands, then opens the fixture page and runs scripts either in the page through eval and
 * eval_when_set or in the bridge's isolated world. Scripts start commands with the page's call
 * helper, and the tests poll window.results and window.events until the outcomes appear. The tests
 * cover answers from worker threads, events sent before loading or from other threads, and
 * untrusted pages, frames and windows that must get neither commands nor events.
 */
#include <webkit2/webkit2.h>

#include <atomic>
#include <thread>

#include "platform/webview/bridge_script.hpp"
#include "platform/webview/main_loop.hpp"
#include "platform/webview/tests/gui_fixture.hpp"

namespace qorb::webview::testing {
namespace {

// Commands are registered in SetUp before any window opens. TearDown joins the add workers before
// GuiTest releases the window and the app, so every worker has finished first.
class BridgeTest : public GuiTest {
  protected:
    void SetUp() override {
        GuiTest::SetUp();
        // Answers from a worker thread, as command tasks on the runtime do.
        app_->commands().add("add", [this](Invocation call) {
            // The invocation is moved into a thread, so the handler returns at once and the answer
            // comes later from that thread; workers_ keeps the thread so TearDown can join it.
            workers_.emplace_back([call = std::move(call)]() mutable {
                const int a = call.args.value("a", 0), b = call.args.value("b", 0);
                call.responder.resolve({{"sum", a + b}, {"origin", call.origin}});
            });
        });
        app_->commands().add("fail",
                             [](Invocation call) { call.responder.reject("no such server"); });
        app_->commands().add("count", [this](Invocation call) {
            // calls_ counts every call that reaches this handler, which lets the untrusted-page
            // tests show that none got through.
            ++calls_;
            call.responder.resolve(calls_.load());
        });
    }

    void TearDown() override {
        for (auto& t : workers_) t.join();
        GuiTest::TearDown();
    }

    // Evaluates in the bridge's isolated world, which page scripts cannot reach.
    std::string eval_in_bridge_world(const std::string& script) {
        // The native view is a WebKitWebView, so WebKit's own evaluate call can target the world
        // named kBridgeWorld.
        auto* view = static_cast<WebKitWebView*>(window_->native_web_view());
        // The result is shared between this frame and the Done handed to the callback, so a
        // callback that arrives after run_until has given up still writes to live memory.
        auto result = std::make_shared<std::optional<std::string>>();
        struct Done {
            std::shared_ptr<std::optional<std::string>> result;
        };
        webkit_web_view_evaluate_javascript(
            view, script.c_str(), -1, std::string(kBridgeWorld).c_str(), nullptr, nullptr,
            [](GObject* source, GAsyncResult* res, gpointer data) {
                // Taking the Done into a unique_ptr frees it on every path through the callback.
                std::unique_ptr<Done> done(static_cast<Done*>(data));
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(
                    WEBKIT_WEB_VIEW(source), res, nullptr);
                // A failed evaluation, or a value with no JSON form, is recorded as <error>; the
                // JSON text is freed once it has been copied.
                char* json = value ? jsc_value_to_json(value, 0) : nullptr;
                *done->result = json ? json : "<error>";
                g_free(json);
                if (value) g_object_unref(value);
            },
            new Done{result});
        run_until([&] { return result->has_value(); });
        return result->value_or("<none>");
    }

    std::vector<std::thread> workers_;
    std::atomic<int> calls_{0};
};

TEST_F(BridgeTest, CommandsResolveAndReject) {
    open();
    // Each call only starts the command and yields null; the outcome is written to window.results
    // under the call's first argument and read later.
    EXPECT_EQ(eval("call('add', 'add', {a: 2, b: 40}), null"), "null");
    EXPECT_EQ(eval("call('fail', 'fail'), null"), "null");
    EXPECT_EQ(eval("call('unknown', 'no_such_command', {}), null"), "null");

    // Compared as parsed JSON, so the order of the object's keys does not matter.
    EXPECT_EQ(nlohmann::json::parse(eval_when_set("window.results.add || null")),
              nlohmann::json::parse(R"({"ok":{"origin":"qorb://localhost/","sum":42}})"));
    EXPECT_EQ(eval_when_set("window.results.fail || null"), R"({"err":"no such server"})");
    EXPECT_EQ(eval_when_set("window.results.unknown || null"),
              R"({"err":"command no_such_command not found"})");
}

TEST_F(BridgeTest, EventsEmittedWhileThePageLoadsReachItOnceLoaded) {
    // As at start-up: the window's page starts loading and events go out at once.
    window_ = app_->create_window({.label = "main", .title = "qorb test", .url = kIndex});
    window_->emit("greeting", {{"n", 1}});
    app_->emit("greeting", {{"n", 2}});
    ASSERT_TRUE(wait_for_load(*window_, ""));
    EXPECT_EQ(eval_when_set("window.events.length == 2 ? window.events : null"),
              R"([["greeting",{"n":1}],["greeting",{"n":2}]])");
}

TEST_F(BridgeTest, EventsReachListenersInOrderAndUnlistenHolds) {
    open();
    // Emitted from another thread, as the VPN client does.
    std::thread emitter([this] {
        // The page is not listening for muted, so window.events should hold just the two
        // greetings, in the order they were emitted by the app and the window.
        app_->emit("muted", "unlistened before");
        app_->emit("greeting", {{"n", 1}});
        window_->emit("greeting", nullptr);
    });
    emitter.join();
    EXPECT_EQ(eval_when_set("window.events.length === 2 ? window.events : null"),
              R"([["greeting",{"n":1}],["greeting",null]])");
}

TEST_F(BridgeTest, UntrustedPagesCannotReachCommandsOrEvents) {
    open();
    // The relay exists in the isolated world on the trusted page, which gives its absence on the
    // pages below its meaning.
    ASSERT_EQ(eval_in_bridge_world("typeof window.__qorbRelay"), "\"object\"");

    for (const std::string url :
         {"data:text/html,<title>elsewhere</title><p>untrusted</p>", "about:blank"}) {
        SCOPED_TRACE(url);
        // Each untrusted page replaces the trusted one, and the checks cover the page world, the
        // message handler and the isolated world.
        ASSERT_TRUE(wait_for_load(*window_, url));
        EXPECT_EQ(eval("typeof window.__QORB__"), "\"undefined\"");
        EXPECT_EQ(eval("!!(window.webkit && window.webkit.messageHandlers && "
                       "window.webkit.messageHandlers.qorb)"),
                  "false");
        EXPECT_EQ(eval_in_bridge_world("typeof window.__qorbRelay"), "\"undefined\"");
        // A page that knows the relay's protocol still finds nobody listening.
        EXPECT_EQ(eval("document.dispatchEvent(new CustomEvent('__qorb_invoke', {detail: "
                       "JSON.stringify({id: 1, cmd: 'count', args: {}})})), "
                       "window.got = [], document.addEventListener('__qorb_event', e => "
                       "window.got.push(e.detail)), null"),
                  "null");
        app_->emit("greeting", "secret");
        bool flushed = false;
        // A task posted after the emit has to run before the page is read.
        post_to_main([&flushed] { flushed = true; });
        ASSERT_TRUE(run_until([&] { return flushed; }));
        EXPECT_EQ(eval_in_bridge_world("1"), "1");  // whatever was sent to the page has run
        EXPECT_EQ(eval("window.got.length"), "0");
    }
    // Back on a trusted page one call goes through: it is the first the handler ever saw, and
    // the untrusted page got no event.
    ASSERT_TRUE(wait_for_load(*window_, kIndex));
    EXPECT_EQ(eval("call('count', 'count'), null"), "null");
    EXPECT_EQ(eval_when_set("window.results.count || null"), R"({"ok":1})");
    // Exactly 1 shows that the __qorb_invoke events dispatched by the untrusted pages never
    // reached the handler.
    EXPECT_EQ(calls_.load(), 1);
}

TEST_F(BridgeTest, FramesFromElsewhereInsideATrustedPageGetNoBridge) {
    open();
    // A srcdoc frame gets its own document inside the trusted page; its onload records what the
    // frame sees as __QORB__.
    EXPECT_EQ(eval("const f = document.createElement('iframe'); f.srcdoc = '<p>inner</p>';"
                   "f.onload = () => window.frameState = typeof f.contentWindow.__QORB__;"
                   "document.body.appendChild(f), null"),
              "null");
    EXPECT_EQ(eval_when_set("window.frameState || null"), "\"undefined\"");
}

TEST_F(BridgeTest, OurFrameInsideAPageFromElsewhereIsRefused) {
    // The frame's own document is ours, so its relay runs; the window shows a page from
    // elsewhere, so the native side refuses the call all the same.
    app_->register_scheme(
        "plain",
        [](SchemeRequest, SchemeResponder responder) {
            // The outer page keeps the last message posted to it in window.got, which is where the
            // test expects the refusal to arrive.
            responder.respond({200,
                               "text/html",
                               "<script>window.got = null; addEventListener('message', (e) => "
                               "window.got = e.data);</script>"
                               "<iframe src='qorb://localhost/probe.html'></iframe>",
                               {}});
        },
        /*trusted=*/false);
    open({.url = "plain://localhost/"});
    EXPECT_EQ(eval_when_set("window.got"), R"({"err":"the page may not call commands"})");
    // The refused call never reached the count handler.
    EXPECT_EQ(calls_.load(), 0);
}

}  // namespace
}  // namespace qorb::webview::testing
