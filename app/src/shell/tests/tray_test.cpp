/*
 * The tests run Tray against FakeAppHandle with no display. They cover the label helpers and show
 * that the tray is built only once a handle, a chosen language and texts for that language all
 * exist. Later language changes and text changes refresh the items rather than rebuilding. They
 * also cover connection state (icons, labels, tooltip), menu and icon events, and the close and
 * second-instance paths. The TrayTest fixture gives the Tray its handle in SetUp, and item reads
 * the fake tray's current text for an id, so it needs a tray already built.
 */
#include "app/src/shell/tray.hpp"

#include <gtest/gtest.h>

#include "app/src/shell/tests/fake_app_handle.hpp"

namespace qorb::app::shell {
namespace {

using testing::FakeAppHandle;

// Each field is the tag plus its own name, e.g. texts("en-").quit is "en-quit", so a label shows
// both which text set and which field it came from.
TrayTexts texts(const std::string& tag) {
    return {.open = tag + "open",
            .minimize = tag + "minimize",
            .connect = tag + "connect",
            .disconnect = tag + "disconnect",
            .disconnect_from = tag + "disconnectFrom",
            .connect_with = tag + "connectWith",
            .speedtest = tag + "speedtest",
            .settings = tag + "settings",
            .quit = tag + "quit"};
}

TEST(TrayLabels, ConnectItemByCodeAndServer) {
    const TrayTexts t = texts("");
    // An empty server differs from none: it still picks the server form and gives a label with a
    // trailing space.
    const std::optional<std::string> none, empty = "", zurich = "ch-zrh-1";
    struct Case {
        ConnectionCode code;
        std::optional<std::string> server;
        const char* label;
    } cases[] = {
        {0, none, "connect"},
        {0, zurich, "connectWith ch-zrh-1"},
        {0, empty, "connectWith "},
        {1, none, "connect"},
        {1, zurich, "connectWith ch-zrh-1"},
        {2, none, "disconnect"},
        {2, zurich, "disconnectFrom ch-zrh-1"},
        {2, empty, "disconnectFrom "},
        {3, none, "connect"},
        {3, zurich, "connectWith ch-zrh-1"},
    };
    // Only code 2 gives the disconnect labels; codes 0, 1 and 3 all offer to connect.
    for (const auto& c : cases)
        EXPECT_EQ(connect_item_label(t, c.code, c.server), c.label)
            << int(c.code) << " " << c.server.value_or("<none>");
}

TEST(TrayLabels, OpenItemFollowsTheVisibleFlag) {
    const TrayTexts t = texts("");
    // Hidden gives the open text, visible the minimize text.
    EXPECT_EQ(open_item_label(t, false), "open");
    EXPECT_EQ(open_item_label(t, true), "minimize");
}

struct TrayTest : ::testing::Test {
    std::shared_ptr<FakeAppHandle> app = std::make_shared<FakeAppHandle>();
    Tray tray;

    // Set before each test body; a test wanting a Tray without a handle makes its own.
    void SetUp() override { tray.set_app_handle(app); }
    std::string item(const std::string& id) { return app->tray->texts.at(id); }
};

TEST_F(TrayTest, NoTrayUntilAHandleALanguageAndItsTextsExist) {
    Tray bare;
    // Without a handle these texts cause no build attempt.
    bare.set_tray_menu_texts(texts("a-"));  // no handle yet
    EXPECT_FALSE(bare.has_tray());

    tray.register_tray_texts("en_US", texts("en-"));
    tray.rebuild_tray();  // no language chosen
    EXPECT_FALSE(tray.has_tray());
    tray.set_tray_language("de_DE");  // chosen, but without texts
    EXPECT_FALSE(tray.has_tray());
    // None of the three calls above even tried to build.
    EXPECT_TRUE(app->builds.empty());

    tray.set_tray_language("en_US");
    ASSERT_TRUE(tray.has_tray());
    ASSERT_EQ(app->builds.size(), 1u);
    const TraySpec& spec = app->builds[0];
    EXPECT_EQ(spec.id, "qorb-tray");
    EXPECT_EQ(spec.tooltip, "QORB");
    std::vector<std::string> menu;
    // Separators are flattened to "--" so the whole menu is compared at once.
    for (const auto& e : spec.menu) menu.push_back(e.separator ? "--" : e.id + "=" + e.text);
    EXPECT_EQ(menu, (std::vector<std::string>{"open=en-open", "--", "connect=en-connect",
                                              "speedtest=en-speedtest", "settings=en-settings",
                                              "--", "quit=en-quit"}));
    for (const auto& e : spec.menu) EXPECT_TRUE(e.enabled);
    // No state was set, so the build paints code 0.
    EXPECT_EQ(spec.icon, tray_image(0));
    // The window icon is repainted as part of the build.
    ASSERT_EQ(app->window->icons.size(), 1u);  // the window icon follows the build
    EXPECT_EQ(app->window->icons[0], window_image(0));

    tray.set_tray_language("en_US");  // never rebuilt, only refreshed
    EXPECT_EQ(app->builds.size(), 1u);
}

TEST_F(TrayTest, AFailedBuildLeavesNoTray) {
    // The failed build is still recorded in builds, but has_tray stays false.
    app->tray_fails = true;
    tray.set_tray_menu_texts(texts(""));
    EXPECT_FALSE(tray.has_tray());
    app->tray_fails = false;
    // The menu texts were stored under "current", so choosing that language builds from them.
    tray.set_tray_language("current");
    EXPECT_TRUE(tray.has_tray());
}

TEST_F(TrayTest, MenuTextsGoUnderCurrentAndUseOpenForMinimize) {
    tray.set_window_visible_flag(true);
    tray.set_tray_menu_texts(texts("c-"));
    // With no language chosen yet, menu texts also make "current" the language.
    EXPECT_EQ(tray.language(), "current");
    ASSERT_TRUE(tray.has_tray());
    EXPECT_EQ(item("open"), "c-open");  // visible, but no minimize text was given
    tray.set_window_visible_flag(false);
    EXPECT_EQ(item("open"), "c-open");
}

TEST_F(TrayTest, LanguageRules) {
    tray.register_tray_texts("en_US", texts("en-"));
    tray.register_tray_texts("de_DE", texts("de-"));
    tray.set_tray_language("en_US");
    EXPECT_EQ(item("quit"), "en-quit");

    // Menu texts after a chosen language: stored under "current", the language stays.
    tray.set_tray_menu_texts(texts("c-"));
    EXPECT_EQ(tray.language(), "en_US");
    // The "current" texts are stored but unused while en_US stays the language.
    EXPECT_EQ(item("quit"), "en-quit");

    // An unregistered language: the language changes, the items keep their texts.
    tray.set_tray_language("tr_TR");
    EXPECT_EQ(tray.language(), "tr_TR");
    EXPECT_EQ(item("quit"), "en-quit");

    tray.set_tray_language("de_DE");
    EXPECT_EQ(item("quit"), "de-quit");

    // Registering again replaces; visible only at the next refresh.
    tray.register_tray_texts("de_DE", texts("de2-"));
    EXPECT_EQ(item("quit"), "de-quit");
    tray.refresh_tray_texts();
    EXPECT_EQ(item("quit"), "de2-quit");
}

// State given before any tray exists is stored and used by the first build.
TEST_F(TrayTest, ConnectionStateRepaintsRelabelsAndSetsTheTooltip) {
    // Before any tray: stored, the window icon repainted, the later build uses both.
    tray.set_tray_connection_state("connected", "QORB - Connected", "ch-zrh-1");
    EXPECT_EQ(tray.connection_code(), 2);
    ASSERT_EQ(app->window->icons.size(), 1u);
    // The window icon is repainted at once, even though no tray exists yet.
    EXPECT_EQ(app->window->icons.back(), window_image(2));
    tray.set_tray_menu_texts(texts(""));
    EXPECT_EQ(app->builds.at(0).icon, tray_image(2));
    EXPECT_EQ(item("connect"), "disconnectFrom ch-zrh-1");

    // A missing tooltip puts back the default "QORB", and a missing server gives the plain label.
    tray.set_tray_connection_state("connected", std::nullopt, std::nullopt);
    EXPECT_EQ(item("connect"), "disconnect");
    EXPECT_EQ(app->tray->tooltips.back(), "QORB");

    tray.set_tray_connection_state("Connected", "tip", "x");  // not a known state: code 0
    EXPECT_EQ(tray.connection_code(), 0);
    EXPECT_EQ(app->tray->icons.back(), tray_image(0));
    EXPECT_EQ(app->window->icons.back(), window_image(0));
    EXPECT_EQ(app->tray->tooltips.back(), "tip");
    EXPECT_EQ(item("connect"), "connectWith x");

    tray.set_tray_connection_state("connecting", std::nullopt, std::nullopt);
    EXPECT_EQ(app->tray->icons.back(), tray_image(1));
    tray.set_tray_connection_state("error", std::nullopt, std::nullopt);
    EXPECT_EQ(app->tray->icons.back(), tray_image(3));
}

TEST_F(TrayTest, MenuItemsAct) {
    tray.set_tray_menu_texts(texts(""));
    auto& window = *app->window;

    // Show comes before focus in the recorded calls.
    tray.on_tray_menu_event("open");  // hidden -> shown and focused
    EXPECT_TRUE(window.visible);
    EXPECT_EQ(window.calls, (std::vector<std::string>{"show", "focus"}));
    EXPECT_TRUE(tray.window_visible());
    EXPECT_EQ(item("open"), "open");  // set_tray_menu_texts gave no minimize text

    tray.on_tray_menu_event("open");  // shown -> hidden
    EXPECT_FALSE(window.visible);
    EXPECT_FALSE(tray.window_visible());

    // Connect only emits an event; speedtest also shows the hidden window before navigating.
    tray.on_tray_menu_event("connect");
    tray.on_tray_menu_event("speedtest");
    EXPECT_TRUE(window.visible);
    tray.on_tray_menu_event("settings");
    // An unknown id emits nothing, so only three events are recorded.
    tray.on_tray_menu_event("unknown");
    ASSERT_EQ(app->events.size(), 3u);
    EXPECT_EQ(app->events[0], (std::pair<std::string, nlohmann::json>{"tray-toggle-vpn", nullptr}));
    EXPECT_EQ(app->events[1],
              (std::pair<std::string, nlohmann::json>{"tray-navigate", "/speedtest"}));
    EXPECT_EQ(app->events[2],
              (std::pair<std::string, nlohmann::json>{"tray-navigate", "/settings"}));
    EXPECT_TRUE(app->exits.empty());

    tray.on_tray_menu_event("quit");
    // Quit exits once, with status 0.
    EXPECT_EQ(app->exits, (std::vector<int>{0}));

    // Without the window, navigation items do nothing at all.
    app->has_window = false;
    tray.on_tray_menu_event("speedtest");
    tray.on_tray_menu_event("open");
    // Neither item emitted anything or failed once main_window returns null.
    EXPECT_EQ(app->events.size(), 3u);
}

TEST_F(TrayTest, OnlyALeftDoubleClickTogglesTheWindow) {
    tray.register_tray_texts("en", texts(""));
    tray.set_tray_language("en");
    // Neither a single click nor a double click whose second value is 3 touches the window.
    tray.on_tray_icon_event({webview::TrayClick::Single, 1});
    tray.on_tray_icon_event({webview::TrayClick::Double, 3});
    EXPECT_TRUE(app->window->calls.empty());
    tray.on_tray_icon_event({webview::TrayClick::Double, 1});
    EXPECT_TRUE(app->window->visible);
    // Texts from register_tray_texts carry a minimize label, unlike those from
    // set_tray_menu_texts.
    EXPECT_EQ(item("open"), "minimize");
    tray.on_tray_icon_event({webview::TrayClick::Double, 1});
    EXPECT_FALSE(app->window->visible);
    EXPECT_EQ(item("open"), "open");
}

TEST_F(TrayTest, CloseHidesAndTellsThePage) {
    tray.register_tray_texts("en", texts(""));
    tray.set_tray_language("en");
    app->window->visible = true;
    // Tray keeps its own flag and does not read the window's, so both are set here.
    tray.set_window_visible_flag(true);
    EXPECT_EQ(item("open"), "minimize");

    // True follows from the hide succeeding.
    EXPECT_TRUE(tray.on_main_window_close_requested());
    EXPECT_FALSE(app->window->visible);
    EXPECT_FALSE(tray.window_visible());
    EXPECT_EQ(item("open"), "open");
    ASSERT_EQ(app->events.size(), 1u);
    EXPECT_EQ(app->events[0], (std::pair<std::string, nlohmann::json>{"window-hidden", nullptr}));

    // When hiding fails the close goes ahead and nothing is emitted.
    app->window->hide_fails = true;
    tray.set_window_visible_flag(true);
    EXPECT_FALSE(tray.on_main_window_close_requested());
    EXPECT_EQ(app->events.size(), 1u);
    // A failed hide leaves the flag as it was.
    EXPECT_TRUE(tray.window_visible());
}

TEST_F(TrayTest, SecondInstanceBringsTheWindowForwardButKeepsTheFlag) {
    // The calls run show, unminimize, focus in that order, yet Tray's own visible flag is left
    // false.
    tray.on_second_instance();
    EXPECT_EQ(app->window->calls, (std::vector<std::string>{"show", "unminimize", "focus"}));
    EXPECT_FALSE(tray.window_visible());
}

}  // namespace
}  // namespace qorb::app::shell
