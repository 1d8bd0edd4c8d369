/*
 * Implements Window over a GtkWindow holding a WebKitWebView and wires the bridge between page and
 * commands. create_window_impl builds the view with a content manager carrying the relay and page
 * scripts, connects every signal with the shared Impl as data and loads the first URL; Window
 * methods then act only while on_destroy has not cleared window and view. Page calls arrive in
 * on_script_message, are checked, parsed and dispatched with a Responder that may answer from any
 * thread. Events go through run_emit, which holds them while a page loads until on_load_changed
 * replays them.
 */
#include "platform/webview/window.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "platform/webview/bridge_script.hpp"
#include "platform/webview/main_loop.hpp"
#include "platform/webview/pixbuf.hpp"
#include "platform/webview/window_internal.hpp"

namespace qorb::webview {
namespace {

constexpr std::string_view kTarget = "qorb::webview::window";

// A pending reply to one page call. WebKit objects are touched on the main thread only, so
// the last owner on another thread hands the release over.
struct PendingReply {
    // Both pointers hold references taken in the constructor and dropped by the destructor.
    WebKitScriptMessageReply* reply;
    JSCContext* context;

    PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply() {
        // The pointers are copied into the lambda, so a release posted to the main thread does not
        // touch this object after it is gone.
        auto release = [reply = reply, context = context] {
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        };
        if (is_main_thread())
            release();
        else
            post_to_main(release);
    }

    // Must run on the main thread; answer sees to that before calling it.
    void send(const std::string& envelope) const {
        JSCValue* value = jsc_value_new_string(context, envelope.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    }
};

// The envelope is built on the caller's thread and only sending moves to the main thread;
// error_handler_t::replace keeps invalid UTF-8 in a result from throwing. The posted lambda holds
// a copy of pending, keeping the reply alive until it is sent.
void answer(const std::shared_ptr<PendingReply>& pending, const Outcome& outcome) {
    std::string envelope =
        outcome ? reply_envelope(
                      true, outcome->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
                : reply_envelope(false, outcome.error());
    if (is_main_thread()) {
        pending->send(envelope);
        return;
    }
    post_to_main([pending, envelope = std::move(envelope)] { pending->send(envelope); });
}

// A null view or a view without an address gives an empty string.
std::string current_uri(WebKitWebView* view) {
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    return uri ? uri : "";
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
    auto* impl = static_cast<Window::Impl*>(data);
    // Every path below answers through pending and returns TRUE, so WebKit always gets a reply,
    // sent now or later.
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));

    // The handler is only visible to the bridge world, and its script only relays for trusted
    // documents; the page address is checked again here so a relay fault cannot open it.
    std::string origin = current_uri(impl->view);
    if (!uri_has_scheme(origin, impl->bridge->trusted_schemes)) {
        log::warn(kTarget, "Refused a command from untrusted page {}", origin);
        answer(pending, std::unexpected(std::string("the page may not call commands")));
        return TRUE;
    }

    // A value that is not a string is parsed as "", and parse with exceptions off gives a
    // discarded value rather than an object, so it is refused as malformed.
    char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    nlohmann::json call = nlohmann::json::parse(text ? text : "", nullptr, false);
    g_free(text);
    if (!call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
        answer(pending, std::unexpected(std::string("malformed command call")));
        return TRUE;
    }
    std::string command = call["cmd"].get<std::string>();
    // A missing args becomes an empty object, and one that is not an object is replaced by one:
    // {"cmd":"x","args":[1]} is dispatched as command x with args {}.
    nlohmann::json args = call.value("args", nlohmann::json::object());
    if (!args.is_object()) args = nlohmann::json::object();

    // The responder captures pending, so the reply lives as long as any copy of the responder,
    // whichever thread holds it.
    Responder responder([pending](Outcome outcome) { answer(pending, outcome); }, command);
    try {
        impl->bridge->commands.dispatch(
            Invocation{command, std::move(args), std::move(origin), std::move(responder)});
    } catch (const std::exception& e) {
        // Unwinding dropped the responder, which rejected the call; the loop must go on.
        log::error(kTarget, "Command {} failed: {}", command, e.what());
    }
    return TRUE;
}

// TRUE stops the close; with no hook, or a hook returning Close, GTK goes on to destroy the
// window.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* impl = static_cast<Window::Impl*>(data);
    if (impl->close_hook && impl->close_hook() == CloseDecision::Keep) return TRUE;
    return FALSE;
}

// Clearing both pointers makes every Window method a no-op afterwards and lets ~Impl skip
// disconnecting from widgets that no longer exist.
void on_destroy(GtkWidget*, gpointer data) {
    auto* impl = static_cast<Window::Impl*>(data);
    impl->window = nullptr;
    impl->view = nullptr;
}

// Connected only when the bridge is under automation.
void on_view_close(WebKitWebView*, gpointer data) {
    auto* impl = static_cast<Window::Impl*>(data);
    if (impl->window) gtk_widget_destroy(impl->window);
    quit();
}

void run_emit(Window::Impl& impl, std::string script);

// Navigations and new windows: only to the window's own schemes. A page that could show any
// site in the application's own frameless window could pass that site off as the application.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
    auto* impl = static_cast<Window::Impl*>(data);
    // A window with no schemes allows every navigation, and decision types other than navigation
    // and new window, such as responses, always pass.
    if (impl->schemes.empty() || (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                                  type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION))
        return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* requested =
        webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string uri = requested ? requested : "";
    // about:blank always passes, whatever the window's schemes.
    if (uri == "about:blank" || uri_has_scheme(uri, impl->schemes)) return FALSE;
    log::warn(kTarget, "Refused to show {} in window {}", uri, impl->label);
    // Ignoring the decision and returning TRUE together stop the load; the address the view had
    // stays current.
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// page_loaded turns false on every load start, so events emitted until the load finishes are held
// rather than run on a document that will be replaced.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* impl = static_cast<Window::Impl*>(data);
    if (event == WEBKIT_LOAD_STARTED) impl->page_loaded = false;
    if (event != WEBKIT_LOAD_FINISHED) return;
    impl->page_loaded = true;
    // Swapping empties the queue before the replay, so each held script runs once, in the order it
    // was emitted.
    std::deque<std::string> held;
    held.swap(impl->held_events);
    for (auto& script : held) run_emit(*impl, std::move(script));
    if (impl->load_hook) impl->load_hook(current_uri(view));
}

// The relay goes into the bridge world and the page script into the page's own world, both at
// document start in every frame, so they exist before any of the page's scripts run.
void add_bridge_scripts(WebKitUserContentManager* manager,
                        const std::vector<std::string>& schemes) {
    const std::string relay = relay_script(schemes);
    WebKitUserScript* relay_script =
        webkit_user_script_new_for_world(relay.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                         std::string(kBridgeWorld).c_str(), nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, relay_script);
    webkit_user_script_unref(relay_script);

    const std::string page = page_script(schemes);
    WebKitUserScript* page_script =
        webkit_user_script_new(page.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, page_script);
    webkit_user_script_unref(page_script);
}

struct EvalRequest {
    std::function<void(Window::ScriptResult)> done;
};

// Takes ownership of the request, freed on every return. undefined becomes "null"; other values
// become their JSON text, so the string x comes back as "x" in quotes.
void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<EvalRequest> request(static_cast<EvalRequest*>(data));
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!value) {
        std::string message = error ? error->message : "script failed";
        g_clear_error(&error);
        request->done(std::unexpected(std::move(message)));
        return;
    }
    char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
    std::string text = json ? json : "null";
    g_free(json);
    g_object_unref(value);
    request->done(std::move(text));
}

}  // namespace

// When on_destroy already ran, window is null and the widgets are gone. Otherwise handlers are
// disconnected before destroying, so the destroy signal never reaches an Impl that is being torn
// down.
Window::Impl::~Impl() {
    if (!window) return;
    g_signal_handlers_disconnect_by_data(window, this);
    g_signal_handlers_disconnect_by_data(view, this);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view), this);
    gtk_widget_destroy(window);
}

std::shared_ptr<Window::Impl> create_window_impl(std::shared_ptr<BridgeContext> bridge,
                                                 const WindowOptions& options) {
    // Shared ownership lets emits from other threads hold a weak_ptr that fails once the window is
    // gone.
    auto impl = std::make_shared<Window::Impl>();
    impl->bridge = std::move(bridge);
    impl->label = options.label;
    impl->schemes = options.schemes;

    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    add_bridge_scripts(manager, impl->bridge->trusted_schemes);
    g_signal_connect(manager,
                     fmt::format("script-message-with-reply-received::{}", kBridgeHandler).c_str(),
                     G_CALLBACK(on_script_message), impl.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(
        manager, std::string(kBridgeHandler).c_str(), std::string(kBridgeWorld).c_str());

    // A driven session refuses views that were not made controllable when they were built.
    impl->view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", impl->bridge->web_context, "user-content-manager",
        manager, "is-controlled-by-automation", impl->bridge->automation ? TRUE : FALSE, nullptr));
    // The view holds its own reference to the manager, so ours is dropped here.
    g_object_unref(manager);
    g_signal_connect(impl->view, "load-changed", G_CALLBACK(on_load_changed), impl.get());
    g_signal_connect(impl->view, "decide-policy", G_CALLBACK(on_decide_policy), impl.get());
    // The driver ends its session by closing the view; with its last window the program ends.
    if (impl->bridge->automation)
        g_signal_connect(impl->view, "close", G_CALLBACK(on_view_close), impl.get());

    impl->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(impl->window);
    gtk_window_set_title(window, options.title.c_str());
    gtk_window_set_default_size(window, options.width, options.height);
    gtk_window_set_decorated(window, options.decorated);
    // Minimum size hints are applied only to resizable windows; a fixed-size window keeps the
    // default size alone.
    if (!options.resizable) {
        gtk_window_set_resizable(window, FALSE);
    } else if (options.min_size) {
        GdkGeometry hints{};
        hints.min_width = options.min_size->first;
        hints.min_height = options.min_size->second;
        gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    // An RGBA visual is used only when the screen has one, while the view's background is cleared
    // either way.
    if (options.transparent) {
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(impl->window)))
            gtk_widget_set_visual(impl->window, rgba);
        gtk_widget_set_app_paintable(impl->window, TRUE);
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(impl->view, &clear);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(impl->view));
    gtk_widget_show(GTK_WIDGET(impl->view));
    g_signal_connect(impl->window, "delete-event", G_CALLBACK(on_delete_event), impl.get());
    g_signal_connect(impl->window, "destroy", G_CALLBACK(on_destroy), impl.get());

    // An empty URL loads nothing, leaving the view blank until navigate is called.
    if (!options.url.empty()) webkit_web_view_load_uri(impl->view, options.url.c_str());
    if (options.visible) gtk_widget_show(impl->window);
    return impl;
}

// The Impl is shared, and ~Impl runs only when its last owner, Window or a locked weak_ptr, lets
// go.
Window::Window(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Window::~Window() = default;

const std::string& Window::label() const {
    return impl_->label;
}

void Window::show() {
    if (impl_->window) gtk_widget_show(impl_->window);
}

void Window::hide() {
    if (impl_->window) gtk_widget_hide(impl_->window);
}

void Window::focus() {
    if (impl_->window) gtk_window_present(GTK_WINDOW(impl_->window));
}

void Window::minimize() {
    if (impl_->window) gtk_window_iconify(GTK_WINDOW(impl_->window));
}

void Window::unminimize() {
    if (impl_->window) gtk_window_deiconify(GTK_WINDOW(impl_->window));
}

bool Window::is_visible() const {
    return impl_->window && gtk_widget_get_visible(impl_->window);
}

void Window::set_title(const std::string& title) {
    if (impl_->window) gtk_window_set_title(GTK_WINDOW(impl_->window), title.c_str());
}

void Window::set_icon(const RgbaImage& icon) {
    if (!impl_->window) return;
    GdkPixbuf* pixbuf = pixbuf_from_rgba(icon);
    if (!pixbuf) return;
    gtk_window_set_icon(GTK_WINDOW(impl_->window), pixbuf);
    g_object_unref(pixbuf);
}

void Window::navigate(const std::string& url) {
    if (impl_->view) webkit_web_view_load_uri(impl_->view, url.c_str());
}

void Window::reload() {
    if (impl_->view) webkit_web_view_reload(impl_->view);
}

std::string Window::url() const {
    return current_uri(impl_->view);
}

// A closed window reports its error to done at once, on the calling thread.
void Window::evaluate_script(const std::string& script, std::function<void(ScriptResult)> done) {
    if (!impl_->view) {
        if (done) done(std::unexpected(std::string("the window is closed")));
        return;
    }
    // Without done, no callback is registered and the result is discarded; with it, on_evaluated
    // takes ownership of the request.
    auto* request = done ? new EvalRequest{std::move(done)} : nullptr;
    webkit_web_view_evaluate_javascript(impl_->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        request ? on_evaluated : nullptr, request);
}

namespace {

// A page that is loading would lose events; a bounded number waits for it, the oldest dropped.
constexpr std::size_t kMaxHeldEvents = 256;

// A closed view drops the event. While a page loads, at most kMaxHeldEvents are held: the 257th
// pushes out the oldest. Once loaded, the script runs in the bridge world and only when the
// current address matches trusted_schemes; otherwise it is dropped.
void run_emit(Window::Impl& impl, std::string script) {
    if (!impl.view) return;
    if (!impl.page_loaded) {
        if (impl.held_events.size() == kMaxHeldEvents) impl.held_events.pop_front();
        impl.held_events.push_back(std::move(script));
        return;
    }
    if (!uri_has_scheme(current_uri(impl.view), impl.bridge->trusted_schemes)) return;
    webkit_web_view_evaluate_javascript(impl.view, script.c_str(), -1,
                                        std::string(kBridgeWorld).c_str(), nullptr, nullptr,
                                        nullptr, nullptr);
}

}  // namespace

// error_handler_t::replace keeps a payload holding invalid UTF-8 from throwing here.
void Window::emit(std::string_view event, const nlohmann::ordered_json& payload) {
    std::string script =
        emit_script(event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    // On the main thread at once, so events emitted there keep their order with those that
    // other threads queued earlier.
    if (is_main_thread()) {
        run_emit(*impl_, std::move(script));
        return;
    }
    // The weak pointer lets a window closed before the main thread runs this drop the event
    // instead of being kept alive.
    post_to_main([weak = std::weak_ptr<Impl>(impl_), script = std::move(script)]() mutable {
        if (auto impl = weak.lock()) run_emit(*impl, std::move(script));
    });
}

// Replaces any earlier hook; on_delete_event reads whichever is set when a close is asked.
void Window::on_close_requested(std::function<CloseDecision()> hook) {
    impl_->close_hook = std::move(hook);
}

void Window::on_load_finished(std::function<void(const std::string&)> hook) {
    impl_->load_hook = std::move(hook);
}

// Null once the window has been destroyed.
void* Window::native_window() const {
    return impl_->window;
}
void* Window::native_web_view() const {
    return impl_->view;
}

}  // namespace qorb::webview
