/*
 * Builds the WebKit context behind the application and keeps its windows by label. The constructor
 * creates a web context over either a folder-backed or an in-memory website data manager and, when
 * automation is asked for, hooks the driver's session start. register_scheme sends each scheme's
 * requests through on_scheme_request to a heap-held SchemeHandler. That handler's responder may
 * answer on any thread, but the WebKit request is finished on the main thread through
 * PendingRequest. The shared BridgeContext carries the context, the trusted schemes and the
 * commands into every window. emit queues delivery to all windows on the main loop, holding Impl
 * only weakly.
 */
#include "platform/webview/app.hpp"

#include <libsoup/soup.h>

#include <cstdio>
#include <map>
#include <stdexcept>

#include "common/log.hpp"
#include "platform/webview/main_loop.hpp"
#include "platform/webview/window_internal.hpp"

namespace qorb::webview {
namespace {

// One scheme request in flight. It is finished, and released, on the main thread only.
struct PendingRequest {
    // A reference taken in the constructor and dropped in the destructor, so the request stays
    // alive while a handler answers later.
    WebKitURISchemeRequest* request;

    // g_object_ref returns a plain gpointer, so the cast gives back the request type.
    explicit PendingRequest(WebKitURISchemeRequest* r)
        : request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))) {}
    // Copies are deleted so that the single reference is released exactly once.
    PendingRequest(const PendingRequest&) = delete;
    PendingRequest& operator=(const PendingRequest&) = delete;
    ~PendingRequest() {
        // The last shared owner may be a responder dropped on a worker thread; the release is then
        // posted to the main thread.
        if (is_main_thread())
            g_object_unref(request);
        else
            post_to_main([r = request] { g_object_unref(r); });
    }

    void finish(const SchemeResponse& answer) const {
        // g_bytes_new copies the body, so `answer` may go away once finish returns.
        GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
        webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
        webkit_uri_scheme_response_set_content_type(response, answer.media_type.c_str());
        // The media type also goes into the header list, where the page's fetch() reads it.
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Type", answer.media_type.c_str());
        for (const auto& [name, value] : answer.headers)
            soup_message_headers_append(headers, name.c_str(), value.c_str());
        // Each object created above holds one reference owned here, and that reference is released
        // once the request has been finished with the response.
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }
};

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    const auto& handler = *static_cast<SchemeHandler*>(data);
    // WebKit may report no method; the request is then treated as a GET.
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    SchemeRequest call{webkit_uri_scheme_request_get_uri(request),
                       webkit_uri_scheme_request_get_path(request), method ? method : "GET"};
    // Shared so that the responder and a task posted from another thread can each keep the request
    // alive.
    auto pending = std::make_shared<PendingRequest>(request);
    // Whatever thread answers, finish runs on the main thread, either directly or through
    // post_to_main.
    SchemeResponder responder([pending](SchemeResponse answer) {
        if (is_main_thread()) {
            pending->finish(answer);
            return;
        }
        // The answer is moved into the posted task, so the body is not copied again.
        post_to_main([pending, answer = std::move(answer)] { pending->finish(answer); });
    });
    try {
        // The handler takes the responder and may keep it, answering later from any thread.
        handler(std::move(call), std::move(responder));
    } catch (const std::exception& e) {
        // The dropped responder has answered 500; the loop must go on.
        log::error("qorb::webview::app", "Scheme handler failed: {}", e.what());
    }
}

// The destroy callback given to webkit_web_context_register_uri_scheme; it frees the handler copy
// made in register_scheme.
void delete_handler(gpointer data) {
    delete static_cast<SchemeHandler*>(data);
}

}  // namespace

// Shared by App and by the emissions it queues; those emissions hold it only weakly.
struct App::Impl {
    std::shared_ptr<BridgeContext> bridge;
    // std::less<> lets window() look a label up by string_view without building a string.
    std::map<std::string, std::shared_ptr<Window>, std::less<>> windows;
    AppOptions options;
};

namespace {

// The driver's session asks for a browsing context: it gets the main window's view (the first
// window when there is no "main"); the program opens no windows for the driver.
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto* impl = static_cast<App::Impl*>(data);
    auto it = impl->windows.find("main");
    if (it == impl->windows.end()) it = impl->windows.begin();
    // With no windows at all, the session gets no view.
    if (it == impl->windows.end()) return nullptr;
    return WEBKIT_WEB_VIEW(it->second->native_web_view());
}

// Reports the program's name and version to a new automation session and answers its requests for
// a view.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* impl = static_cast<App::Impl*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, impl->options.name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    // Missing parts stay 0: "1.4.2" gives 1.4.2, "2.0" gives 2.0.0, and text that is not numeric
    // gives 0.0.0.
    std::sscanf(impl->options.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, static_cast<guint64>(major),
                                        static_cast<guint64>(minor), static_cast<guint64>(micro));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // impl is passed as a raw pointer; it must stay valid for as long as the session can emit.
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), impl);
}

}  // namespace

App::App(AppOptions options) : impl_(std::make_shared<Impl>()) {
    impl_->options = std::move(options);
    // The custom deleter unrefs the web context only when the last owner of the bridge goes,
    // whether that is the App or a window.
    impl_->bridge = std::shared_ptr<BridgeContext>(new BridgeContext, [](BridgeContext* b) {
        if (b->web_context) g_object_unref(b->web_context);
        delete b;
    });
    const auto& o = impl_->options;
    const auto folder = [](const std::filesystem::path& p) {
        // An empty path becomes a null directory, so WebKit is given no folder for that property.
        return p.empty() ? nullptr : p.c_str();
    };
    // Ephemeral only when both folders are empty; if one is set, the other is passed as null.
    WebKitWebsiteDataManager* data =
        o.data_dir.empty() && o.cache_dir.empty()
            ? webkit_website_data_manager_new_ephemeral()
            : webkit_website_data_manager_new("base-data-directory", folder(o.data_dir),
                                              "base-cache-directory", folder(o.cache_dir), nullptr);
    impl_->bridge->web_context = webkit_web_context_new_with_website_data_manager(data);
    // The context was handed the manager, so the local reference is dropped here.
    g_object_unref(data);
    if (o.automation) {
        impl_->bridge->automation = true;
        webkit_web_context_set_automation_allowed(impl_->bridge->web_context, TRUE);
        g_signal_connect(impl_->bridge->web_context, "automation-started",
                         G_CALLBACK(on_automation_started), impl_.get());
    }
}

// Reflects the option given at construction, not whether a driver session has actually started.
bool App::automation() const {
    return impl_->options.automation;
}

App::~App() {
    // Handlers registered with impl_.get() are disconnected because windows may keep the context
    // alive after the App.
    g_signal_handlers_disconnect_by_data(impl_->bridge->web_context, impl_.get());
    impl_->windows.clear();
}

// Marks the scheme secure and CORS-enabled, then registers the handler. The trusted list is read
// when a window is created, so schemes must be registered before that.
void App::register_scheme(const std::string& scheme, SchemeHandler handler, bool trusted) {
    WebKitWebContext* context = impl_->bridge->web_context;
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_scheme_request,
                                           new SchemeHandler(std::move(handler)), delete_handler);
    // An untrusted scheme is still served, but its pages get no bridge.
    if (trusted) impl_->bridge->trusted_schemes.push_back(scheme);
}

Commands& App::commands() {
    return impl_->bridge->commands;
}

std::shared_ptr<Window> App::create_window(WindowOptions options) {
    // A duplicate label throws before any window is built, so the existing window stays untouched.
    if (impl_->windows.contains(options.label))
        throw std::logic_error("a window with this label exists: " + options.label);
    auto window = std::make_shared<Window>(create_window_impl(impl_->bridge, options));
    impl_->windows.emplace(options.label, window);
    return window;
}

std::shared_ptr<Window> App::window(std::string_view label) const {
    const auto it = impl_->windows.find(label);
    return it == impl_->windows.end() ? nullptr : it->second;
}

void App::emit(std::string_view event, const nlohmann::ordered_json& payload) {
    // The event is copied into a string because the view may not outlive the call; the payload is
    // copied into the task as well.
    post_to_main([weak = std::weak_ptr<Impl>(impl_), event = std::string(event), payload] {
        // If the App is gone before the task runs, the lock fails and the emission is dropped.
        if (auto impl = weak.lock())
            for (const auto& [label, window] : impl->windows) window->emit(event, payload);
    });
}

}  // namespace qorb::webview
