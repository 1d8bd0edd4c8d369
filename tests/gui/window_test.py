"""The main window of the real qorb: geometry, no title bar, close hides, page commands."""
import qorb_gui

POLICY = ("default-src 'self' ota: http://ota.localhost; script-src 'self' ota: "
          "http://ota.localhost; style-src 'self' 'unsafe-inline' ota: http://ota.localhost; "
          "img-src 'self' data: https: ota: http://ota.localhost; connect-src 'self' https: ipc: "
          "http://ipc.localhost ota: http://ota.localhost; font-src 'self' data: ota: "
          "http://ota.localhost")


class WindowTest(qorb_gui.TestCase):
    def test_shown_by_setup_at_its_fixed_size_without_a_title_bar(self):
        app = self.start()
        self.assertTrue(app.window_mapped())
        self.assertEqual(app.driver.title, "QORB")
        self.assertEqual(app.driver.current_url, "qorb://localhost/index.html")
        self.assertEqual(app.driver.get_window_size(), {"width": 450, "height": 715})
        hints = app.window_hints()
        self.assertEqual(hints["decorations"], 0, hints)  # no title bar, no frame
        self.assertEqual(hints["min"], (450, 715), hints)  # minimum == maximum: not resizable
        self.assertEqual(hints["max"], (450, 715), hints)
        self.assertEqual(app.driver.execute_script("return [innerWidth, innerHeight]"), [450, 715])
        app.screenshot("main-window")

    def test_close_hides_the_window_and_tells_the_page(self):
        app = self.start()
        app.record_events("window-hidden")
        app.close_window()
        qorb_gui.wait_until(lambda: not app.window_mapped(), 30, "the window to hide")
        self.assertEqual(app.wait_event("window-hidden"), {"event": "window-hidden", "payload": None})
        # The page asks less of the service while nobody sees it; it learns that from here.
        self.assertEqual(app.driver.execute_script("return document.visibilityState"), "hidden")
        # Hidden, not closed: the page still runs and answers.
        self.assertEqual(app.invoke("vpn_get_app_version"), "0.9.2")
        self.assertEqual(len(app.events("window-hidden")), 1)

    def test_page_commands_and_refusals(self):
        app = self.start()
        served = app.driver.execute_async_script(
            "const done = arguments[0];"
            "fetch('qorb://localhost/index.html').then((r) => done("
            "  [r.status, r.headers.get('Content-Type'), r.headers.get('Content-Security-Policy')]),"
            "  (e) => done(String(e)));")
        self.assertEqual(served, [200, "text/html", POLICY])
        self.assertEqual(app.invoke("get_window_mode"), "window")
        self.assertIsNone(app.invoke("set_window_mode", {"mode": "tray"}))
        self.assertFalse(app.invoke("vpn_is_service_running"))
        self.assertTrue(app.invoke("vpn_get_crash_reporting"))
        cases = [
            ("VPN_GET_APP_VERSION", {}, "command VPN_GET_APP_VERSION not found"),
            ("plugin:shell|kill", {}, "command plugin:shell|kill not allowed"),
            ("set_window_visible_cmd", {},
             "invalid args `visible` for command `set_window_visible_cmd`: missing required key"),
        ]
        for name, args, text in cases:
            with self.subTest(name):
                with self.assertRaises(qorb_gui.CommandError) as caught:
                    app.invoke(name, args)
                self.assertEqual(str(caught.exception), text)

    def test_page_hears_the_service_is_not_connected(self):
        app = self.start()
        try:
            app.invoke("vpn_is_daemon_connected")
        except qorb_gui.CommandError as error:
            if "not found" in str(error):
                self.skipTest("the VPN client is not wired into this build")
        # Announced once at start and after every failed attempt while no service listens.
        app.record_events("vpn-daemon-connection")
        event = app.wait_event("vpn-daemon-connection", timeout=30)
        self.assertEqual(sorted(event["payload"]), ["connected", "timestamp"])
        self.assertIs(event["payload"]["connected"], False)
        self.assertRegex(event["payload"]["timestamp"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00$")


if __name__ == "__main__":
    qorb_gui.main()
