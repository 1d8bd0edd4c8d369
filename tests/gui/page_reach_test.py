"""What the page of the real qorb reaches: its own use of the file system (the installer's
language file, read once and removed) keeps working, and the main window shows only the
application's own pages."""
import http.server
import os
import threading

import qorb_gui


class _Handler(http.server.BaseHTTPRequestHandler):
    seen = []

    def do_GET(self):
        _Handler.seen.append(self.path)
        body = b"<p>not the application</p>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class PageReachTest(qorb_gui.TestCase):
    def test_the_page_takes_its_language_from_the_installer_file_and_removes_it(self):
        app = self.start()
        lang = os.path.join(app.temp_dir, "qorb_installer_lang.txt")
        with open(lang, "w") as f:
            f.write("tr\n")
        # The page reads the file when it starts: start it again.
        app.driver.refresh()
        qorb_gui.wait_until(lambda: not os.path.exists(lang), 30, "the page to remove the file")
        qorb_gui.wait_until(
            lambda: app.driver.execute_script("return document.documentElement.lang") == "tr",
            30, "the page to take the installer's language")

    def test_the_main_window_shows_only_the_applications_pages(self):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        url = "http://127.0.0.1:%d/phish" % server.server_address[1]
        app = self.start()
        start = app.driver.current_url
        self.assertTrue(start.startswith("qorb://"), start)
        app.driver.execute_script("window.__stayed = true;"
                                  "setTimeout(() => { location.href = arguments[0]; }, 0)", url)
        # Nothing tells the page of a refusal: it is given time to go, and must not have gone.
        # (Before, the window showed the other site within a second.)
        left = lambda: _Handler.seen or app.driver.current_url != start
        with self.assertRaises(AssertionError):
            qorb_gui.wait_until(left, 5, "the window to leave the application's page")
        self.assertEqual(_Handler.seen, [])
        self.assertEqual(app.driver.current_url, start)
        self.assertTrue(app.driver.execute_script("return window.__stayed === true"))
        # The page still answers, from its own address.
        self.assertEqual(app.invoke("vpn_get_app_version"), "0.9.2")


if __name__ == "__main__":
    qorb_gui.main()
