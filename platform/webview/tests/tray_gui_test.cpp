/*
 * Exercises the tray menu and status icon through their real GTK widgets, plus a notification call
 * with no reachable session bus. The helpers read the GtkMenu returned by Menu::native back into
 * labels and items, so the tests check what the toolkit holds rather than the wrapper's own state.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "platform/webview/notification.hpp"
#include "platform/webview/tests/gui_environment.hpp"
#include "platform/webview/tray.hpp"

namespace qorb::webview::testing {
namespace {

// Builds a size by size RGBA image at 4 bytes a pixel, with red 192 and alpha 255 in every pixel;
// for size 32 that is 4096 bytes.
RgbaImage solid(std::uint32_t size) {
    RgbaImage image{std::vector<std::uint8_t>(std::size_t{size} * size * 4, 0), size, size};
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
        image.pixels[i] = 192;
        image.pixels[i + 3] = 255;
    }
    return image;
}

// Separators carry no label, so they are written as "--" to keep positions aligned with the
// entries.
std::vector<std::string> labels(const Menu& menu) {
    std::vector<std::string> out;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu.native()));
    for (GList* it = children; it; it = it->next) {
        if (GTK_IS_SEPARATOR_MENU_ITEM(it->data))
            out.emplace_back("--");
        else
            out.emplace_back(gtk_menu_item_get_label(GTK_MENU_ITEM(it->data)));
    }
    g_list_free(children);
    return out;
}

// The item stays owned by the menu; only the list of children is freed.
GtkMenuItem* item_at(const Menu& menu, guint index) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu.native()));
    auto* item = GTK_MENU_ITEM(g_list_nth_data(children, index));
    g_list_free(children);
    return item;
}

// Index 3 is Quit, built disabled. Activating items in reverse order checks that the callback gets
// each item's id, not its label or position.
TEST(Tray, MenuItemsKeepTheirOrderTextsAndIds) {
    std::vector<std::string> activated;
    auto menu = std::make_shared<Menu>(
        std::vector<MenuEntry>{MenuEntry::item("open", "Open"), MenuEntry::divider(),
                               MenuEntry::item("connect", "Connect"),
                               MenuEntry::item("quit", "Quit", false)},
        [&](const std::string& id) { activated.push_back(id); });
    EXPECT_EQ(labels(*menu), (std::vector<std::string>{"Open", "--", "Connect", "Quit"}));

    EXPECT_TRUE(menu->set_text("connect", "Disconnect from Zurich"));
    EXPECT_FALSE(menu->set_text("missing", "x"));
    EXPECT_EQ(menu->text("connect"), "Disconnect from Zurich");
    EXPECT_FALSE(gtk_widget_get_sensitive(GTK_WIDGET(item_at(*menu, 3))));
    EXPECT_TRUE(menu->set_enabled("quit", true));
    EXPECT_TRUE(gtk_widget_get_sensitive(GTK_WIDGET(item_at(*menu, 3))));

    gtk_menu_item_activate(item_at(*menu, 2));
    gtk_menu_item_activate(item_at(*menu, 0));
    EXPECT_EQ(activated, (std::vector<std::string>{"connect", "open"}));
}

TEST(Tray, IconCanBeCreatedAndChanged) {
    auto menu = std::make_shared<Menu>(std::vector<MenuEntry>{MenuEntry::item("quit", "Quit")},
                                       [](const std::string&) {});
    TrayIcon tray({.id = "qorb-tray", .icon = solid(32), .tooltip = "QORB"}, menu,
                  [](const TrayEvent&) {});
    EXPECT_EQ(tray.id(), "qorb-tray");
    EXPECT_EQ(tray.tooltip(), "QORB");
    tray.set_tooltip("QORB - Connected");
    EXPECT_EQ(tray.tooltip(), "QORB - Connected");
    tray.set_icon(solid(32));
    tray.set_icon({});  // an empty image leaves the icon as it is
    tray.set_visible(false);
    tray.set_visible(true);
}

// The bus address names a path that does not exist, so connecting fails; only a non-empty error is
// required, not its wording.
TEST(Notification, FailureIsReportedWithoutAService) {
    // This process has no session bus to a notification daemon; the call must say so.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qorb-test-bus", 1);
    auto shown = show_notification("qorb-test", "Title", "Body");
    EXPECT_FALSE(shown);
    if (!shown) {
        EXPECT_FALSE(shown.error().empty());
    }
}

}  // namespace
}  // namespace qorb::webview::testing
