/*
 * Wraps a GtkMenu and a deprecated GtkStatusIcon behind pimpl classes. Menu builds its widgets
 * once from its entries, keeps a map from id to widget for later updates, and routes every
 * activation through one C callback that reads the id stored on the widget. TrayIcon holds a
 * shared Menu, turns button presses into TrayEvents and opens the menu either on the popup-menu
 * signal or, for the left button, after a delay that lets a double click arrive first. Both Impls
 * are handed to GTK as callback data, so their handlers are disconnected in the destructors before
 * the Impl is freed.
 */
#include "platform/webview/tray.hpp"

#include <gtk/gtk.h>

#include <map>

#include "platform/webview/pixbuf.hpp"

// GtkStatusIcon is the toolkit's only status icon; it is deprecated in favour of desktop
// specific services that this platform layer does not depend on.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace qorb::webview {

// items holds only entries that are not separators; with a duplicate id the map keeps the later
// widget, while both stay in the menu.
struct Menu::Impl {
    GtkWidget* menu = nullptr;
    std::map<std::string, GtkWidget*> items;
    std::function<void(const std::string&)> on_activate;
};

namespace {

// The id is read from the widget's data instead of being captured, so one handler serves every
// item; a widget without "qorb-id" or a Menu without a callback is ignored.
void on_item_activate(GtkMenuItem* item, gpointer data) {
    auto* impl = static_cast<Menu::Impl*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "qorb-id"));
    if (id && impl->on_activate) impl->on_activate(id);
}

}  // namespace

Menu::Menu(const std::vector<MenuEntry>& entries,
           std::function<void(const std::string& id)> on_activate)
    : impl_(std::make_unique<Impl>()) {
    impl_->on_activate = std::move(on_activate);
    // ref_sink takes over the floating reference, so the menu lives until the destructor's unref
    // even though no container holds it.
    impl_->menu = GTK_WIDGET(g_object_ref_sink(gtk_menu_new()));
    for (const auto& entry : entries) {
        GtkWidget* widget = entry.separator ? gtk_separator_menu_item_new()
                                            : gtk_menu_item_new_with_label(entry.text.c_str());
        if (!entry.separator) {
            gtk_widget_set_sensitive(widget, entry.enabled);
            // The id is duplicated and freed by GLib along with the widget, so it does not depend
            // on the entry's lifetime.
            g_object_set_data_full(G_OBJECT(widget), "qorb-id", g_strdup(entry.id.c_str()), g_free);
            // The Impl pointer stays valid as callback data because the destructor disconnects
            // these handlers before impl_ is freed.
            g_signal_connect(widget, "activate", G_CALLBACK(on_item_activate), impl_.get());
            impl_->items[entry.id] = widget;
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(impl_->menu), widget);
        gtk_widget_show(widget);
    }
}

Menu::~Menu() {
    // Disconnected first, so an activation during teardown cannot reach a freed Impl.
    for (const auto& [id, widget] : impl_->items)
        g_signal_handlers_disconnect_by_data(widget, impl_.get());
    // Destroying tears down the menu and its items; the unref then drops the reference taken by
    // ref_sink.
    gtk_widget_destroy(impl_->menu);
    g_object_unref(impl_->menu);
}

bool Menu::set_text(const std::string& id, const std::string& text) {
    const auto it = impl_->items.find(id);
    if (it == impl_->items.end()) return false;
    gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
    return true;
}

bool Menu::set_enabled(const std::string& id, bool enabled) {
    const auto it = impl_->items.find(id);
    if (it == impl_->items.end()) return false;
    gtk_widget_set_sensitive(it->second, enabled);
    return true;
}

// An unknown id and a null label both give an empty string.
std::string Menu::text(const std::string& id) const {
    const auto it = impl_->items.find(id);
    if (it == impl_->items.end()) return {};
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(it->second));
    return label ? label : "";
}

void* Menu::native() const {
    return impl_->menu;
}

struct TrayIcon::Impl {
    std::string id;
    GtkStatusIcon* icon = nullptr;
    std::shared_ptr<Menu> menu;
    bool menu_on_left_click = true;
    std::function<void(const TrayEvent&)> on_event;
    guint pending_popup = 0;  // a left click's menu, held back until no second click can come

    // Does nothing without a menu; gtk_status_icon_position_menu places the menu next to icon.
    void popup(guint button, guint32 time) const {
        if (!menu) return;
        gtk_menu_popup(GTK_MENU(menu->native()), nullptr, nullptr, gtk_status_icon_position_menu,
                       icon, button, time);
    }
};

namespace {

// Runs once from the timeout. Clearing pending_popup first lets the next click schedule again; the
// press event is gone by now, so the menu opens as for button 1 at the current time.
gboolean popup_after_click(gpointer data) {
    auto* impl = static_cast<TrayIcon::Impl*>(data);
    impl->pending_popup = 0;
    impl->popup(1, GDK_CURRENT_TIME);
    return G_SOURCE_REMOVE;
}

// The left button is handled here whole. Its menu opens only once the double-click time has
// passed without a second click: an open menu takes the pointer, and a double click could
// never reach the icon.
gboolean on_left_button(TrayIcon::Impl* impl, const GdkEventButton* event) {
    // GDK delivers the first press before a GDK_2BUTTON_PRESS, so the double click cancels the
    // popup that press scheduled and reports Double; with a double-click time of 400 ms, a second
    // press at 250 ms removes the timeout before it fires.
    if (event->type == GDK_2BUTTON_PRESS) {
        if (impl->pending_popup) g_source_remove(impl->pending_popup);
        impl->pending_popup = 0;
        if (impl->on_event) impl->on_event({TrayClick::Double, 1});
        return TRUE;
    }
    // Other event types, such as a third press, are swallowed; TRUE on every path stops further
    // handling of the left button.
    if (event->type != GDK_BUTTON_PRESS) return TRUE;
    // A press while a popup is pending schedules no second timeout. Single is still reported on
    // every press, so a double click reports Single and then Double.
    if (impl->menu_on_left_click && !impl->pending_popup) {
        // 400 is only the starting value; g_object_get overwrites it with the toolkit's
        // double-click time.
        gint double_click_ms = 400;
        g_object_get(gtk_settings_get_default(), "gtk-double-click-time", &double_click_ms,
                     nullptr);
        impl->pending_popup =
            g_timeout_add(static_cast<guint>(double_click_ms), popup_after_click, impl);
    }
    if (impl->on_event) impl->on_event({TrayClick::Single, 1});
    return TRUE;
}

// Opens the menu at once with the signal's button and time, then reports a Single click for that
// button.
void on_tray_popup(GtkStatusIcon*, guint button, guint time, gpointer data) {
    auto* impl = static_cast<TrayIcon::Impl*>(data);
    impl->popup(button, time);
    if (impl->on_event) impl->on_event({TrayClick::Single, button});
}

// Buttons other than the left return FALSE, so GTK's own handling of the press still runs after a
// Double is reported.
gboolean on_tray_press(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto* impl = static_cast<TrayIcon::Impl*>(data);
    if (event->button == 1) return on_left_button(impl, event);
    if (event->type == GDK_2BUTTON_PRESS && impl->on_event)
        impl->on_event({TrayClick::Double, event->button});
    return FALSE;
}

}  // namespace

TrayIcon::TrayIcon(const TrayOptions& options, std::shared_ptr<Menu> menu,
                   std::function<void(const TrayEvent&)> on_event)
    : impl_(std::make_unique<Impl>()) {
    // All fields are set before any signal is connected, so no handler sees a partly built Impl.
    impl_->id = options.id;
    impl_->menu = std::move(menu);
    impl_->menu_on_left_click = options.menu_on_left_click;
    impl_->on_event = std::move(on_event);
    impl_->icon = gtk_status_icon_new();
    gtk_status_icon_set_name(impl_->icon, options.id.c_str());
    // set_icon returns without change when pixbuf_from_rgba gives no pixbuf, so a missing or empty
    // image leaves the icon unset.
    set_icon(options.icon);
    set_tooltip(options.tooltip);
    g_signal_connect(impl_->icon, "popup-menu", G_CALLBACK(on_tray_popup), impl_.get());
    g_signal_connect(impl_->icon, "button-press-event", G_CALLBACK(on_tray_press), impl_.get());
    gtk_status_icon_set_visible(impl_->icon, TRUE);
}

TrayIcon::~TrayIcon() {
    // The pending timeout holds the Impl pointer, so it is removed before the Impl is freed.
    if (impl_->pending_popup) g_source_remove(impl_->pending_popup);
    g_signal_handlers_disconnect_by_data(impl_->icon, impl_.get());
    gtk_status_icon_set_visible(impl_->icon, FALSE);
    g_object_unref(impl_->icon);
}

const std::string& TrayIcon::id() const {
    return impl_->id;
}

void TrayIcon::set_icon(const RgbaImage& icon) {
    GdkPixbuf* pixbuf = pixbuf_from_rgba(icon);
    if (!pixbuf) return;
    // The status icon keeps its own reference, so ours is dropped right after setting it.
    gtk_status_icon_set_from_pixbuf(impl_->icon, pixbuf);
    g_object_unref(pixbuf);
}

void TrayIcon::set_tooltip(const std::string& text) {
    gtk_status_icon_set_tooltip_text(impl_->icon, text.c_str());
}

std::string TrayIcon::tooltip() const {
    gchar* text = gtk_status_icon_get_tooltip_text(impl_->icon);
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

void TrayIcon::set_visible(bool visible) {
    gtk_status_icon_set_visible(impl_->icon, visible);
}

// A popup still pending opens whichever menu is set when its timeout fires.
void TrayIcon::set_menu(std::shared_ptr<Menu> menu) {
    impl_->menu = std::move(menu);
}

}  // namespace qorb::webview

G_GNUC_END_IGNORE_DEPRECATIONS
