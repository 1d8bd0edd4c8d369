// The webview service: the web views inside the windows (one per window here).
//
// Page contract ("plugin:webview|<command>"); `label` is the web view's label, which is its
// window's label ("main" when absent); an unknown one rejects "webview LABEL not found".
//   get_all_webviews                   -> [{label, windowLabel}, ...]
//   webview_position {label?}          -> {x, y}, physical pixels inside its window
//   webview_size {label?}              -> {width, height}, physical pixels
//   internal_toggle_devtools {label?}  -> null; opens the web inspector, or closes it when open.
//       Only in a debug build or a session started for automation; otherwise it rejects
//       "the web inspector is not available in this build" and the inspector stays off.
#include <webkit2/webkit2.h>

#include "platform/webview/plugins/plugins.hpp"
#include "platform/webview/window.hpp"

namespace qorb::webview::plugins {
namespace {

#ifdef NDEBUG
constexpr bool kDebugBuild = false;
#else
constexpr bool kDebugBuild = true;
#endif

}  // namespace

void install_webview(Host& host) {
    constexpr std::string_view kService = "webview";
    auto h = host.shared_from_this();
    const auto view_of = [h](const Call& c) {
        const std::string label = c.arg<std::optional<std::string>>("label").value_or("main");
        auto window = h->app().window(label);
        auto* view = window ? static_cast<GtkWidget*>(window->native_web_view()) : nullptr;
        if (!view) throw Refusal("webview " + label + " not found");
        return view;
    };
    host.add(kService, "get_all_webviews", [h](const Call&) -> Outcome {
        nlohmann::json list = nlohmann::json::array();
        if (h->app().window("main")) list.push_back({{"label", "main"}, {"windowLabel", "main"}});
        return list;
    });
    host.add(kService, "webview_position", [view_of](const Call& c) -> Outcome {
        GtkWidget* view = view_of(c);
        GtkAllocation a{};
        gtk_widget_get_allocation(view, &a);
        const int s = gtk_widget_get_scale_factor(view);
        return nlohmann::json{{"x", a.x * s}, {"y", a.y * s}};
    });
    host.add(kService, "webview_size", [view_of](const Call& c) -> Outcome {
        GtkWidget* view = view_of(c);
        GtkAllocation a{};
        gtk_widget_get_allocation(view, &a);
        const int s = gtk_widget_get_scale_factor(view);
        return nlohmann::json{{"width", a.width * s}, {"height", a.height * s}};
    });
    host.add(kService, "internal_toggle_devtools", [h, view_of](const Call& c) -> Outcome {
        WebKitWebView* view = WEBKIT_WEB_VIEW(view_of(c));
        // The inspector reads and changes everything the page holds, its stored keys included.
        if (!kDebugBuild && !h->app().automation())
            return std::unexpected(std::string("the web inspector is not available in this build"));
        webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view), TRUE);
        WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
        if (webkit_web_inspector_is_attached(inspector) ||
            webkit_web_inspector_get_web_view(inspector))
            webkit_web_inspector_close(inspector);
        else
            webkit_web_inspector_show(inspector);
        return nullptr;
    });
}

}  // namespace qorb::webview::plugins
