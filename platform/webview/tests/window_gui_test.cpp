/*
 * Drives real windows through the GuiTest fixture: loading from the embedded scheme, refusal of
 * other schemes, window state and the close hook, reload, and a scheme answered from worker
 * threads. eval returns the JSON text of a result, so strings come back quoted. Scripts whose work
 * finishes later store their result on window and end in ", null", so eval returns "null" at once
 * and eval_when_set reads the stored value.
 */
#include <gtk/gtk.h>

#include <thread>

#include "common/testing/log_capture.hpp"
#include "platform/http/testing/fixture_server.hpp"
#include "platform/webview/tests/gui_fixture.hpp"

namespace qorb::webview::testing {
namespace {

// The screenshot goes under the build directory; the test only checks that snapshot reported
// success.
TEST_F(GuiTest, PageAndItsFilesLoadFromTheEmbeddedScheme) {
    Window& window = open();
    EXPECT_EQ(window.url(), kIndex);
    EXPECT_EQ(eval("document.title"), "\"Fixture\"");
    EXPECT_EQ(eval("window.fixtureReady === true"), "true");  // app.js came through the scheme
    EXPECT_EQ(eval("getComputedStyle(document.body).marginTop"), "\"24px\"");  // so did style.css
    // The comma expression discards the promise, so eval's own result is null while the fetch goes
    // on.
    EXPECT_EQ(eval("fetch('/sub/data.json').then(r => r.json()).then(j => window.data = j), null"),
              "null");
    EXPECT_EQ(eval_when_set("window.data || null"), R"({"nested":true})");
    EXPECT_EQ(eval("fetch('/missing.txt').then(r => window.missing = r.status), null"), "null");
    EXPECT_EQ(eval_when_set("window.missing || null"), "404");

    const std::string shot = std::string(QORB_BUILD_DIR) + "/webview_gui_screenshot.png";
    EXPECT_TRUE(snapshot(window, shot)) << shot;
}

// Whether the page or the program asks: a window given its schemes shows nothing else.
TEST_F(GuiTest, AWindowShowsOnlyItsOwnSchemes) {
    // The local server makes a request to /page observable: its empty request list at the end
    // shows that the refused navigation never reached the network.
    http::testing::FixtureServer server;
    server.route("/page", {.body = "<p>not ours</p>"});
    log::testing::LogCapture log;
    Window& window = open({.schemes = {"qorb"}});
    // Refusals are observed through the warning on_decide_policy logs, since a refused navigation
    // leaves the address unchanged and gives no load event.
    const auto refused = [&](const std::string& uri) {
        return run_until([&] {
            return log.contains(log::Level::Warn, "Refused to show " + uri + " in window main");
        });
    };
    // From the page's own task, as its links and scripts navigate.
    eval("setTimeout(() => location.href = '" + server.url("/page") + "'), null");
    EXPECT_TRUE(refused(server.url("/page")));
    window.navigate("data:text/html,<p>not ours</p>");
    EXPECT_TRUE(refused("data:text/html,<p>not ours</p>"));
    EXPECT_TRUE(server.requests("/page").empty());
    EXPECT_EQ(window.url(), kIndex);

    // Navigations within the qorb scheme pass and log nothing, so the warning count stays at the
    // two refusals above.
    window.navigate("qorb://localhost/probe.html");
    EXPECT_TRUE(wait_for_load(window, "qorb://localhost/probe.html"));
    eval("setTimeout(() => location.href = 'qorb://localhost/'), null");
    EXPECT_TRUE(wait_for_load(window, kIndex));
    EXPECT_EQ(log.messages(log::Level::Warn).size(), 2u);
}

TEST_F(GuiTest, WindowStateAndCloseHook) {
    // Created hidden and fixed-size so that both states can be checked before and after show.
    Window& window = open({.label = "main", .resizable = false, .visible = false});
    EXPECT_EQ(window.label(), "main");
    EXPECT_EQ(app_->window("main").get(), &window);
    EXPECT_EQ(app_->window("other"), nullptr);
    EXPECT_FALSE(window.is_visible());
    window.show();
    window.focus();
    EXPECT_TRUE(window.is_visible());
    // A fixed-size window still gets the size it was asked for.
    auto* gtk_window = GTK_WINDOW(window.native_window());
    int width = 0, height = 0;
    // The size is polled with run_until because it may only be applied once the main loop has run.
    EXPECT_TRUE(run_until([&] {
        gtk_window_get_size(gtk_window, &width, &height);
        return width == 480 && height == 360;
    })) << width
        << "x" << height;
    EXPECT_FALSE(gtk_window_get_resizable(gtk_window));

    int asked = 0;
    // A hook returning Keep makes on_delete_event stop the close, so the window is hidden only by
    // the hook itself and its native window survives.
    window.on_close_requested([&] {
        ++asked;
        window.hide();
        return CloseDecision::Keep;
    });
    gtk_window_close(GTK_WINDOW(window.native_window()));
    EXPECT_TRUE(run_until([&] { return asked == 1; }));
    EXPECT_FALSE(window.is_visible());
    EXPECT_NE(window.native_window(), nullptr);  // hidden, not destroyed

    window.show();
    // Close lets GTK destroy the window; on_destroy then clears the native pointer, which is what
    // run_until waits for.
    window.on_close_requested([] { return CloseDecision::Close; });
    gtk_window_close(GTK_WINDOW(window.native_window()));
    EXPECT_TRUE(run_until([&] { return window.native_window() == nullptr; }));
    EXPECT_FALSE(window.is_visible());
    // After destruction show finds no window and does nothing.
    window.show();  // harmless on a closed window
}

// The marker set before the reload must be gone after it, while fixtureReady is set again by the
// reloaded app script.
TEST_F(GuiTest, ReloadRunsThePageAgain) {
    Window& window = open();
    EXPECT_EQ(eval("window.marker = 1"), "1");
    window.reload();
    ASSERT_TRUE(wait_for_load(window, ""));
    EXPECT_EQ(eval("window.marker === undefined && window.fixtureReady === true"), "true");
}

TEST_F(GuiTest, SchemeAnswersFromAnotherThreadWithStatusTypeAndHeaders) {
    std::vector<std::thread> workers;
    std::vector<std::string> paths;
    // The handler only records the path on the calling thread and hands a copy of the responder to
    // a worker, so each answer arrives later from another thread.
    app_->register_scheme("ota", [&](SchemeRequest request, SchemeResponder responder) {
        paths.push_back(request.path);
        workers.emplace_back([request = std::move(request), responder]() {
            if (request.path == "/")
                responder.respond({200, "text/html", "<title>from ota</title><p>ok</p>", {}});
            else if (request.path == "/strict.html")
                responder.respond({200,
                                   "text/html",
                                   "<script>window.inline = true</script>",
                                   {{"Content-Security-Policy", "script-src 'none'"}}});
            else
                responder.respond(SchemeResponse::text(404, "Not Found"));
        });
    });
    Window& window = open();

    // The window was opened without a URL of its own here, and the test waits until the view
    // reaches the ota page.
    ASSERT_TRUE(wait_for_load(window, "ota://localhost/"));
    EXPECT_EQ(eval("document.title"), "\"from ota\"");
    EXPECT_EQ(eval("fetch('/nothing').then(r => r.text().then(t => window.missing = r.status + "
                   "' ' + r.headers.get('Content-Type') + ' ' + t)), null"),
              "null");
    EXPECT_EQ(eval_when_set("window.missing || null"), "\"404 text/plain Not Found\"");
    // Paths reach the handler as they were written, percent escapes included.
    EXPECT_EQ(eval("fetch('/a%20b.txt?q=1#f').then(() => window.escaped = true), null"), "null");
    EXPECT_EQ(eval_when_set("window.escaped || null"), "true");

    // The policy header is applied: the page's own script is refused, while the bridge, which
    // the engine injects itself, is still there.
    ASSERT_TRUE(wait_for_load(window, "ota://localhost/strict.html"));
    // The script-src 'none' header from the response blocks the inline script, yet __QORB__ exists
    // because add_bridge_scripts injects the page script through the content manager.
    EXPECT_EQ(eval("window.inline === undefined"), "true");
    EXPECT_EQ(eval("typeof window.__QORB__"), "\"object\"");

    // Query and fragment never reach the handler's path, and the percent escape stays encoded.
    // Workers are joined only after every load was observed, so each respond call has already run.
    EXPECT_EQ(paths, (std::vector<std::string>{"/", "/nothing", "/a%20b.txt", "/strict.html"}));
    for (auto& t : workers) t.join();
}

}  // namespace
}  // namespace qorb::webview::testing
