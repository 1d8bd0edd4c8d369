"""The tray of the real qorb in a desktop's system tray: built only once texts and a language
exist, then driven by the mouse and the keyboard as a user would."""
import qorb_gui

TEXTS = {"lang": "en_US", "open": "Open QORB", "minimize": "Hide QORB", "connect": "Connect",
         "disconnect": "Disconnect", "disconnectFrom": "Disconnect from",
         "connectWith": "Connect with", "speedtest": "Speed test", "settings": "Settings",
         "quit": "Quit QORB"}

# Menu rows reached with Down from the top (separators are skipped).
OPEN, CONNECT, SPEEDTEST, SETTINGS, QUIT = 1, 2, 3, 4, 5


class TrayTest(qorb_gui.TestCase):
    def choose(self, app, row):
        app.tray.click()
        qorb_gui.wait_until(app.tray.menu_open, 30, "the tray menu")
        app.keys(*(["Down"] * row), "Return")
        qorb_gui.wait_until(lambda: not app.tray.menu_open(), 30, "the tray menu to close")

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
