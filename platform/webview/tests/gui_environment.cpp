/*
 * Starts one Xvfb server for the whole test run through a global gtest environment, points GTK and
 * WebKit at it, and provides the bounded waits that the GUI tests use. run_until turns the default
 * main context until a condition holds or time runs out. evaluate, wait_for_load and snapshot each
 * start an asynchronous engine call and then wait for its callback through run_until. If Xvfb is
 * missing the environment skips the tests, or fails them under CI.
 */
#include "platform/webview/tests/gui_environment.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>

#include "platform/webview/main_loop.hpp"

namespace qorb::webview::testing {
namespace {

// CI counts only when the variable is exactly the text true.
bool ci() {
    const char* value = std::getenv("CI");
    return value && std::string_view(value) == "true";
}

std::optional<std::string> find_xvfb() {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        const auto path = std::filesystem::path(dir) / "Xvfb";
        // The first executable Xvfb in this fixed list of directories is used; PATH is not
        // searched.
        if (::access(path.c_str(), X_OK) == 0) return path.string();
    }
    return std::nullopt;
}

class XvfbEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        const auto xvfb = find_xvfb();
        if (!xvfb) {
            // FAIL returns from SetUp, so under CI the skip below is never reached.
            if (ci()) FAIL() << "Xvfb is not installed";
            GTEST_SKIP() << "Xvfb is not installed";
        }
        int fds[2];
        // O_CLOEXEC keeps both ends of the pipe from passing into the child; only the duplicate
        // made below stays open across exec.
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        // Xvfb picks a free display itself and writes its number to this inherited descriptor.
        // Everything the child needs is prepared before fork: it may only exec.
        const int inherited = ::fcntl(fds[1], F_DUPFD, 3);
        ASSERT_GE(inherited, 0);
        const std::string fd = std::to_string(inherited);
        pid_ = ::fork();
        ASSERT_GE(pid_, 0);
        // If execl fails, the child leaves with status 127 through _exit and runs none of the
        // parent's cleanup.
        if (pid_ == 0) {
            ::execl(xvfb->c_str(), "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen",
                    "0", "1024x768x24", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(inherited);
        ::close(fds[1]);
        std::string display;
        pollfd p{fds[0], POLLIN, 0};
        // Xvfb writes the display number and then a newline. Reading stops at the newline, at end
        // of file or after 15 seconds, and polls in 200 ms steps so that the deadline keeps being
        // checked.
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (display.find('\n') == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            if (::poll(&p, 1, 200) <= 0) continue;
            char buf[32];
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            // End of file or an error means Xvfb closed the descriptor or exited before it
            // reported.
            if (n <= 0) break;
            display.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fds[0]);
        if (display.find('\n') == std::string::npos) FAIL() << "Xvfb did not report its display";
        // Drops the newline and keeps only the number, for example 99, which becomes DISPLAY :99.
        display.pop_back();
        ::setenv("DISPLAY", (":" + display).c_str(), 1);
        ::setenv("GDK_BACKEND", "x11", 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        // Tests run as root, where the engine's sandbox refuses to start.
        ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
        // No GPU on a virtual display.
        ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
        ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        ASSERT_TRUE(init()) << "GTK cannot open display :" << display;
    }

    void TearDown() override {
        // There is nothing to stop when SetUp skipped or fork failed.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        // Up to 100 checks 20 ms apart, about two seconds in all, come before SIGKILL.
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            // A poll on no descriptors serves only as a 20 ms sleep.
            pollfd none{-1, 0, 0};
            ::poll(&none, 0, 20);
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

  private:
    pid_t pid_ = -1;
};

// Registering during static initialisation puts the environment in place before the tests run, and
// gtest takes ownership of it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

// Does nothing but stay installed, so each 10 ms tick wakes a blocked iteration.
gboolean wake(gpointer) {
    return G_SOURCE_CONTINUE;
}

}  // namespace

bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    // A ticking source keeps the blocking iteration from outliving the deadline.
    const guint tick = g_timeout_add(10, wake, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline)
        g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    // done() is asked once more, so a condition met during the last iteration counts even though
    // the deadline has passed.
    return done();
}

std::optional<std::string> evaluate(Window& window, const std::string& script,
                                    std::chrono::milliseconds limit) {
    // The shared result outlives this call, so a callback that arrives after a time-out still has
    // somewhere to write.
    auto result = std::make_shared<std::optional<Window::ScriptResult>>();
    window.evaluate_script(script, [result](Window::ScriptResult r) { *result = std::move(r); });
    if (!run_until([&] { return result->has_value(); }, limit)) return std::nullopt;
    // The outer optional says the callback ran, and the inner ScriptResult holds either the JSON
    // text or an error, which fails the current test.
    if (!**result) {
        ADD_FAILURE() << "script failed: " << (*result)->error() << "\n" << script;
        return std::nullopt;
    }
    // Three dereferences, in turn: the shared_ptr, the optional, then the ScriptResult's value.
    return ***result;
}

bool wait_for_load(Window& window, const std::string& url, std::chrono::milliseconds limit) {
    auto loaded = std::make_shared<bool>(false);
    // The handler is set before navigating so that a fast load is not missed, and cleared
    // afterwards so that a later load cannot write to this flag.
    window.on_load_finished([loaded](const std::string&) { *loaded = true; });
    if (!url.empty()) window.navigate(url);
    const bool ok = run_until([&] { return *loaded; }, limit);
    window.on_load_finished({});
    return ok;
}

namespace {

// Shared by snapshot and its callback: done ends the wait, and written reports whether the PNG was
// saved.
struct SnapshotWait {
    bool done = false;
    bool written = false;
    std::string path;
};

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
    auto* wait = static_cast<SnapshotWait*>(data);
    cairo_surface_t* surface =
        webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
    if (surface) {
        wait->written =
            cairo_surface_write_to_png(surface, wait->path.c_str()) == CAIRO_STATUS_SUCCESS;
        cairo_surface_destroy(surface);
    }
    wait->done = true;
}

}  // namespace

bool snapshot(Window& window, const std::string& png_path) {
    // Kept on the heap because the callback may still run after snapshot has returned.
    auto* wait = new SnapshotWait{false, false, png_path};
    webkit_web_view_get_snapshot(static_cast<WebKitWebView*>(window.native_web_view()),
                                 WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                 nullptr, on_snapshot, wait);
    if (!run_until([wait] { return wait->done; }, 10s)) return false;  // the wait leaks on time-out
    const bool written = wait->written;
    delete wait;
    return written;
}

}  // namespace qorb::webview::testing
