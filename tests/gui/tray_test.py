"""The tray of the real qorb in a desktop's system tray: built only once texts and a language
exist, then driven by the mouse and the keyboard as a user would."""
import qorb_gui

TEXTS = {"lang": "en_US", "open": "Open QORB", "minimize": "Hide QORB", "connect": "Connect",
         "disconnect": "Disconnect", "disconnectFrom": "Disconnect from",
         "connectWith": "Connect with", "speedtest": "Speed test", "settings": "Settings",
         "quit": "Quit QORB"}

GREEN, AMBER, RED = (107, 158, 138), (196, 168, 107), (192, 0, 0)

# Menu rows reached with Down from the top (separators are skipped).
OPEN, CONNECT, SPEEDTEST, SETTINGS, QUIT = 1, 2, 3, 4, 5


class TrayTest(qorb_gui.TestCase):
    def choose(self, app, row):
        app.tray.click()
        qorb_gui.wait_until(app.tray.menu_open, 30, "the tray menu")
        app.keys(*(["Down"] * row), "Return")
        qorb_gui.wait_until(lambda: not app.tray.menu_open(), 30, "the tray menu to close")

    def test_window_icon_shows_the_connection_state_before_any_tray(self):
        app = self.start()
        for state, colour in (("connected", GREEN), ("connecting", AMBER), ("Connected", RED),
                              ("error", RED)):
            with self.subTest(state):
                self.assertIsNone(app.invoke("set_tray_connection_state",
                                             {"state": state, "server": "ch-zrh-1"}))

                def painted():
                    icon = app.window_icon()
                    return icon and icon[2][114 * 128 + 60][:3] == colour and icon
                w, h, pixels = qorb_gui.wait_until(painted, 30, f"the {state} bar")
                self.assertEqual((w, h), (128, 128))
                # The bar spans rows 108-119 and columns 8-119 only.
                for x, y in ((8, 108), (119, 119), (8, 119), (119, 108)):
                    self.assertEqual(pixels[y * 128 + x], colour + (255,), (x, y))
                for x, y in ((7, 114), (120, 114), (60, 107), (60, 120)):
                    self.assertNotEqual(pixels[y * 128 + x][:3], colour, (x, y))

    def test_tray_appears_after_texts_and_language_and_its_items_act(self):
        app = self.start(tray=True)
        app.record_events("tray-toggle-vpn", "tray-navigate", "window-hidden")
        app.invoke("register_tray_translations", TEXTS)
        # Texts alone build nothing; the page's commands are answered in order, so a later
        # answer means the earlier one has been handled.
        self.assertEqual(app.invoke("vpn_get_app_version"), "0.9.2")
        self.assertEqual(app.tray.docked(), [])
        self.assertIsNone(app.invoke("set_tray_language", {"lang": "en_US"}))
        app.tray.wait_docked()

        self.choose(app, OPEN)  # visible -> hidden
        qorb_gui.wait_until(lambda: not app.window_mapped(), 30, "open to hide the window")
        app.tray.click(count=2)  # a double click shows it again
        qorb_gui.wait_until(app.window_mapped, 30, "the double click to show the window")

        self.choose(app, CONNECT)
        app.wait_event("tray-toggle-vpn", None)

        app.close_window()
        qorb_gui.wait_until(lambda: not app.window_mapped(), 30, "the close to hide the window")
        self.choose(app, SPEEDTEST)
        app.wait_event("tray-navigate", "/speedtest")
        qorb_gui.wait_until(app.window_mapped, 30, "speedtest to show the window")
        self.choose(app, SETTINGS)
        app.wait_event("tray-navigate", "/settings")

        self.choose(app, QUIT)
        self.assertEqual(app.exit_status(), 0)


if __name__ == "__main__":
    qorb_gui.main()
