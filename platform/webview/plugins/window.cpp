// The window service: queries and actions on the application's windows.
//
// Page contract ("plugin:window|<command>"). Every command takes {label?: string}, the window's
// label ("main" when absent), and rejects "window LABEL not found" for a label no window has.
// Positions and sizes are physical pixels: logical points times the scale factor.
//   get_all_windows                 -> [label, ...]
//   available_monitors              -> [Monitor, ...]
//   current_monitor                 -> the Monitor showing most of the window, or null
//   primary_monitor                 -> Monitor or null
//   monitor_from_point {x, y}       -> the Monitor at that physical point, or null
//       Monitor = {name: string|null, position: {x, y}, size: {width, height},
//                  workArea: {position: {x, y}, size: {width, height}}, scaleFactor: number}
//   cursor_position                 -> {x, y}, the pointer on the screen
//   inner_position, outer_position  -> {x, y} of the content / of the frame
//   inner_size, outer_size          -> {width, height} of the content / of the frame
//   scale_factor                    -> number
//   title                           -> string
//   theme                           -> "light" or "dark"
//   is_always_on_top, is_closable, is_decorated, is_enabled, is_focused, is_fullscreen,
//   is_maximizable, is_maximized, is_minimizable, is_minimized, is_resizable, is_visible
//                                   -> boolean (maximizable follows resizable: a window the
//                                      user cannot resize cannot be maximized either)
//   hide                            -> null
//   internal_toggle_maximize        -> null; maximizes or restores a maximizable window,
//                                      leaves any other window as it is
//   start_dragging                  -> null; the window follows the pointer until the primary
//                                      button is released (called from a press on the page)
#include "platform/webview/window.hpp"

#include <gtk/gtk.h>

#include "platform/webview/plugins/plugins.hpp"

namespace qorb::webview::plugins {
namespace {

using nlohmann::json;

json point(int x, int y) {
    return {{"x", x}, {"y", y}};
}

json size(int width, int height) {
    return {{"width", width}, {"height", height}};
}

json monitor_json(GdkMonitor* monitor) {
    if (!monitor) return nullptr;
    const int scale = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle geometry, work;
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &work);
    const char* model = gdk_monitor_get_model(monitor);
    return {{"name", model ? json(model) : json(nullptr)},
            {"position", point(geometry.x * scale, geometry.y * scale)},
            {"size", size(geometry.width * scale, geometry.height * scale)},
            {"workArea",
             {{"position", point(work.x * scale, work.y * scale)},
              {"size", size(work.width * scale, work.height * scale)}}},
            {"scaleFactor", static_cast<double>(scale)}};
}

GdkWindowState state_of(GtkWidget* widget) {
    GdkWindow* gdk = gtk_widget_get_window(widget);
    return gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
}

struct Target {
    std::shared_ptr<Window> window;
    GtkWidget* widget;
    GtkWindow* gtk() const { return GTK_WINDOW(widget); }
    int scale() const { return gtk_widget_get_scale_factor(widget); }
};

}  // namespace

void install_window(Host& host) {
    constexpr std::string_view kService = "window";
    auto h = host.shared_from_this();
    const auto target = [h](const Call& c) {
        const std::string label = c.arg<std::optional<std::string>>("label").value_or("main");
        auto window = h->app().window(label);
        auto* widget = window ? static_cast<GtkWidget*>(window->native_window()) : nullptr;
        if (!widget) throw Refusal("window " + label + " not found");
        return Target{std::move(window), widget};
    };
    // A query answered from the window.
    const auto query = [&host, target](std::string_view name, auto fn) {
        host.add(kService, name, [target, fn](const Call& c) -> Outcome { return fn(target(c)); });
    };

    host.add(kService, "get_all_windows", [h](const Call&) -> Outcome {
        json labels = json::array();
        if (h->app().window("main")) labels.push_back("main");
        return labels;
    });
    host.add(kService, "available_monitors", [](const Call&) -> Outcome {
        GdkDisplay* display = gdk_display_get_default();
        json list = json::array();
        for (int i = 0; display && i < gdk_display_get_n_monitors(display); ++i)
            list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
        return list;
    });
    host.add(kService, "primary_monitor", [](const Call&) -> Outcome {
        GdkDisplay* display = gdk_display_get_default();
        GdkMonitor* primary = display ? gdk_display_get_primary_monitor(display) : nullptr;
        if (!primary && display && gdk_display_get_n_monitors(display) > 0)
            primary = gdk_display_get_monitor(display, 0);
        return monitor_json(primary);
    });
    host.add(kService, "monitor_from_point", [](const Call& c) -> Outcome {
        const double x = c.arg<double>("x"), y = c.arg<double>("y");
        GdkDisplay* display = gdk_display_get_default();
        for (int i = 0; display && i < gdk_display_get_n_monitors(display); ++i) {
            GdkMonitor* m = gdk_display_get_monitor(display, i);
            GdkRectangle g;
            gdk_monitor_get_geometry(m, &g);
            const int s = gdk_monitor_get_scale_factor(m);
            if (x >= g.x * s && x < (g.x + g.width) * s && y >= g.y * s && y < (g.y + g.height) * s)
                return monitor_json(m);
        }
        return nullptr;
    });
    host.add(kService, "cursor_position", [](const Call&) -> Outcome {
        GdkDisplay* display = gdk_display_get_default();
        GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) return std::unexpected(std::string("no pointer on this display"));
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        return point(x, y);
    });

    query("current_monitor", [](const Target& t) -> json {
        GdkWindow* gdk = gtk_widget_get_window(t.widget);
        if (!gdk) return nullptr;
        return monitor_json(gdk_display_get_monitor_at_window(gdk_display_get_default(), gdk));
    });
    query("inner_position", [](const Target& t) -> json {
        GdkWindow* gdk = gtk_widget_get_window(t.widget);
        int x = 0, y = 0;
        if (gdk) gdk_window_get_origin(gdk, &x, &y);
        return point(x * t.scale(), y * t.scale());
    });
    query("outer_position", [](const Target& t) -> json {
        int x = 0, y = 0;
        gtk_window_get_position(t.gtk(), &x, &y);
        return point(x * t.scale(), y * t.scale());
    });
    query("inner_size", [](const Target& t) -> json {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(t.widget));
        GtkAllocation a{};
        gtk_widget_get_allocation(child ? child : t.widget, &a);
        return size(a.width * t.scale(), a.height * t.scale());
    });
    query("outer_size", [](const Target& t) -> json {
        GdkWindow* gdk = gtk_widget_get_window(t.widget);
        GdkRectangle frame{};
        if (gdk) {
            gdk_window_get_frame_extents(gdk, &frame);
        } else {
            gtk_window_get_size(t.gtk(), &frame.width, &frame.height);
        }
        return size(frame.width * t.scale(), frame.height * t.scale());
    });
    query("scale_factor", [](const Target& t) -> json { return static_cast<double>(t.scale()); });
    query("title", [](const Target& t) -> json {
        const char* title = gtk_window_get_title(t.gtk());
        return title ? title : "";
    });
    query("theme", [](const Target&) -> json {
        gboolean dark = FALSE;
        if (GtkSettings* settings = gtk_settings_get_default())
            g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
        return dark ? "dark" : "light";
    });
    query("is_always_on_top", [](const Target& t) -> json {
        return (state_of(t.widget) & GDK_WINDOW_STATE_ABOVE) != 0;
    });
    query("is_closable",
          [](const Target& t) -> json { return gtk_window_get_deletable(t.gtk()) != FALSE; });
    query("is_decorated",
          [](const Target& t) -> json { return gtk_window_get_decorated(t.gtk()) != FALSE; });
    query("is_enabled",
          [](const Target& t) -> json { return gtk_widget_get_sensitive(t.widget) != FALSE; });
    query("is_focused",
          [](const Target& t) -> json { return gtk_window_is_active(t.gtk()) != FALSE; });
    query("is_fullscreen", [](const Target& t) -> json {
        return (state_of(t.widget) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    });
    query("is_maximizable",
          [](const Target& t) -> json { return gtk_window_get_resizable(t.gtk()) != FALSE; });
    query("is_maximized", [](const Target& t) -> json {
        return (state_of(t.widget) & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    });
    query("is_minimizable", [](const Target&) -> json { return true; });
    query("is_minimized", [](const Target& t) -> json {
        return (state_of(t.widget) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    });
    query("is_resizable",
          [](const Target& t) -> json { return gtk_window_get_resizable(t.gtk()) != FALSE; });
    query("is_visible", [](const Target& t) -> json { return t.window->is_visible(); });
    query("hide", [](const Target& t) -> json {
        t.window->hide();
        return nullptr;
    });
    query("internal_toggle_maximize", [](const Target& t) -> json {
        if (!gtk_window_get_resizable(t.gtk())) return nullptr;
        if (state_of(t.widget) & GDK_WINDOW_STATE_MAXIMIZED)
            gtk_window_unmaximize(t.gtk());
        else
            gtk_window_maximize(t.gtk());
        return nullptr;
    });
    query("start_dragging", [](const Target& t) -> json {
        GdkDisplay* display = gtk_widget_get_display(t.widget);
        GdkSeat* seat = gdk_display_get_default_seat(display);
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) throw Refusal("no pointer on this display");
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(t.gtk(), 1, x, y, gtk_get_current_event_time());
        return nullptr;
    });
}

}  // namespace qorb::webview::plugins
