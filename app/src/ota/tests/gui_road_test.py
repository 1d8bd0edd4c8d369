#!/usr/bin/python3
"""The front-end update road in the real window, through WebDriver (tests/gui/qorb_gui.py).

A bundle (page, script, style sheet, font, image) is signed with the tests' key and served on
loopback by qorb-bundle. The page built into qorb-ota-gui checks, downloads and hot-reloads it;
the window then shows the bundle's page from "ota://localhost/" under the application's security
policy (its script, style, font and image load; an inline script does not run). The next start
shows the bundle at once; after a reset the start after that shows the built-in page again.

The exit table quits from the page while an update check or a bundle download is in flight: a
loopback server in front of qorb-bundle sends the manifest or the bundle's files one byte every
half second; or while an update check waits on a name server that never answers. Each must
end with status 0 and nothing reported by a sanitizer (CI runs this table against a
qorb-ota-gui built with AddressSanitizer and UndefinedBehaviorSanitizer). The start after the
quit during a download removes the folder the download was assembled in.

The table also quits from the page just before or up to 50 ms after it asks for a hot reload,
whose navigation needs the main loop that the quit ends: it must fail at once, not wait for that
loop, and these rows must end within 2 s (7 s with the sanitizers).

ctest sets QORB_BINARY (qorb-ota-gui), QORB_X11_TOOL, QORB_BUNDLE_TOOL and PYTHONPATH.
"""
import http.server
import os
import pathlib
import struct
import subprocess
import sys
import tempfile
import threading
import time
import shutil
import urllib.request
import zlib

import qorb_gui
from exit_work import LoopbackServer, assert_lookups_stall, findings, stalled_lookups, trickle

FONT = pathlib.Path("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf")
LIMIT = 60  # seconds for anything the window must reach

INDEX = """<!doctype html>
<html><head><meta charset="utf-8"><title>bundle</title>
<link rel="stylesheet" href="css/site.css">
<script src="js/app.js"></script>
</head><body>
<p id="text">bundle page</p><img id="logo" src="img/logo.png" alt="">
<script>document.documentElement.dataset.inline = "ran";</script>
</body></html>
"""
SCRIPT = "document.documentElement.dataset.script = 'ran';\n"
EXIT_SCRIPT = "window.__QORB__.invoke('plugin:process|exit', {code: 0});\n"
STYLE = """@font-face { font-family: "BundleFace"; src: url("../fonts/face.ttf"); }
#text { color: rgb(1, 2, 3); font-family: "BundleFace"; }
"""


def png(width, height):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    rows = b"".join(b"\x00" + b"\xff\x00\x00\xff" * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def location(app):
    try:
        return app.driver.execute_script(
            "return document.readyState === 'complete' ? location.href : null")
    except Exception:  # between two documents
        return None


def serve_bundle(test, script=SCRIPT):
    """Signs a bundle (its script `script`) with the tests' key and serves it with qorb-bundle
    until the test ends; returns what the server printed: its origin ("base"), the public key
    and the bundle's hash."""
    work = pathlib.Path(tempfile.mkdtemp(prefix="qorb-ota-road-"))
    test.addCleanup(shutil.rmtree, work, True)
    bundle = work / "bundle"
    for path, data in {"index.html": INDEX.encode(), "js/app.js": script.encode(),
                       "css/site.css": STYLE.encode(), "img/logo.png": png(3, 2),
                       "fonts/face.ttf": FONT.read_bytes()}.items():
        (bundle / path).parent.mkdir(parents=True, exist_ok=True)
        (bundle / path).write_bytes(data)
    server = subprocess.Popen(
        [os.environ["QORB_BUNDLE_TOOL"], "serve", "--test-key", "--version", "2.0.0",
         str(bundle)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def end_server():
        server.stdin.close()
        server.wait(timeout=10)
        server.stdout.close()
    test.addCleanup(end_server)
    return dict(server.stdout.readline().strip().split("=", 1) for _ in range(3))


class UpdateRoadTest(qorb_gui.TestCase):
    def setUp(self):
        self.served = serve_bundle(self)
        # The application this test starts takes its update service from these.
        os.environ["QORB_TEST_OTA_BASE"] = self.served["base"]
        os.environ["QORB_TEST_OTA_KEY"] = self.served["key"]

    def assert_shows_bundle(self, app):
        qorb_gui.wait_until(lambda: location(app) == "ota://localhost/", LIMIT,
                            "the window to show ota://localhost/")
        page = app.driver.execute_script("""
            const logo = document.getElementById('logo');
            return {
              text: document.getElementById('text').textContent,
              script: document.documentElement.dataset.script || null,
              inline: document.documentElement.dataset.inline || null,
              color: getComputedStyle(document.getElementById('text')).color,
              image: logo.complete ? logo.naturalWidth : -1,
            };""")
        self.assertEqual(page, {"text": "bundle page", "script": "ran", "inline": None,
                                "color": "rgb(1, 2, 3)", "image": 3})
        fonts = app.driver.execute_async_script(
            "const done = arguments[0];"
            "document.fonts.load('16px BundleFace').then(f => done(f.length), e => done(String(e)));")
        self.assertEqual(fonts, 1, "the bundle's font loads")

    def test_check_download_reload_restart_reset(self):
        app = self.start()
        qorb_gui.wait_until(lambda: (location(app) or "").startswith("qorb://"), LIMIT,
                            "the built-in page")
        status = app.invoke("ota_check_update", {"jsVersion": "1.0.0"})
        self.assertTrue(status["hasUpdate"])
        self.assertEqual(status["pendingBundleHash"], self.served["bundle"])
        self.assertIsNone(app.invoke("ota_download_update"))
        # The page that asks goes away with the reload: fire and watch the window. The call
        # leaves only after the script has returned, so the driver has its answer before the
        # page can go.
        app.driver.execute_script(
            "setTimeout(() => window.__QORB__.invoke('ota_hot_reload', {}), 0); return true;")
        self.assert_shows_bundle(app)
        state = pathlib.Path(app.data_dir) / "net.qorb.app" / "ota" / "state.json"
        self.assertIn(f'"activeBundleHash": "{self.served["bundle"]}"', state.read_text())

        app.restart()
        self.assert_shows_bundle(app)
        self.assertIsNone(app.invoke("ota_reset"))

        app.restart()
        qorb_gui.wait_until(lambda: (location(app) or "").startswith("qorb://"), LIMIT,
                            "the built-in page after a reset")
        self.assertEqual(app.driver.title, "built in")
        self.assertIsNone(app.invoke("ota_get_status")["currentBundleHash"])


class _TrickleProxyHandler(http.server.BaseHTTPRequestHandler):
    """Answers each request with the upstream's answer: the head at once, then the body at
    once or, for the paths the server trickles, one byte every half second."""
    protocol_version = "HTTP/1.1"
    INTERVAL = 0.5

    def log_message(self, *_):
        pass

    def do_GET(self):
        with urllib.request.urlopen(self.server.upstream + self.path, timeout=10) as answer:
            status, body = answer.status, answer.read()
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if not self.server.slow(self.path.split("?", 1)[0]):
            try:
                self.wfile.write(body)
            except OSError:
                pass
            return
        self.server.trickling.set()
        trickle(self.wfile, body, self.INTERVAL)
        self.close_connection = True


class TrickleProxy(LoopbackServer):
    """The update service as qorb-bundle serves it, but slow on the paths `slow` picks."""

    def __init__(self, upstream, slow):
        super().__init__(_TrickleProxyHandler)
        self.server.upstream = upstream
        self.server.slow = slow
        self.server.trickling = threading.Event()

    def trickling(self):
        return self.server.trickling.is_set()


def is_check(path):
    return path.endswith("/check")


def is_asset(path):
    return path.startswith("/updates/") and not is_check(path)


def quit_limit(binary):
    """How long a quit of `binary` may take, from the page's exit to its status, whatever was in
    flight: 2 s; with AddressSanitizer, whose leak check at exit alone takes a second or two on a
    busy machine, 7 s (still well short of the 10 s that a quit held by a call on the ended loop
    took)."""
    linked = subprocess.run(["ldd", binary], capture_output=True, text=True, timeout=30).stdout
    return 7.0 if "libasan" in linked else 2.0


class ExitDuringUpdateWorkTest(qorb_gui.TestCase):

    def test_exit_racing_a_hot_reload(self):
        """The page asks for a hot reload and exits a moment after (or just before): the reload
        must not wait for a main loop that has ended, and the quit is not held by it."""
        # The page's timer goes with it when the reload wins the race: the bundle's page then
        # exits as it loads.
        served = serve_bundle(self, EXIT_SCRIPT)
        limit = quit_limit(os.environ["QORB_BINARY"])
        # When the page exits, in ms after it asked for the reload (-1: just before it).
        for delay in (-1, 0, 10, 25, 50):
            with self.subTest(f"exit {delay} ms after a hot reload"):
                app = self.start(env={"QORB_TEST_OTA_BASE": served["base"],
                                      "QORB_TEST_OTA_KEY": served["key"]})
                qorb_gui.wait_until(lambda: (location(app) or "").startswith("qorb://"), LIMIT,
                                    "the built-in page")
                app.invoke("ota_check_update", {"jsVersion": "1.0.0"})
                self.assertIsNone(app.invoke("ota_download_update"))
                # Both calls leave only after the driver's script has returned.
                app.driver.execute_script(
                    "const [delay] = arguments;"
                    "const invoke = window.__QORB__.invoke;"
                    "const exit = () => invoke('plugin:process|exit', {code: 0});"
                    "setTimeout(() => {"
                    "  if (delay < 0) exit();"
                    "  invoke('ota_hot_reload', {});"
                    "  if (delay >= 0) setTimeout(exit, delay);"
                    "}, 100);", delay)
                start = time.monotonic() + 0.1 + max(delay, 0) / 1000
                status = app.exit_status(timeout=120)
                took = time.monotonic() - start
                print(f"exit {delay} ms after a hot reload: {took:.2f} s", file=sys.stderr)
                self.assertEqual(findings(app), [])
                self.assertEqual(status, 0)
                self.assertLess(took, limit)
                app.stop()

    def test_exit_from_the_page_with_update_work_in_flight(self):
        served = serve_bundle(self)
        # (kind, the paths answered slowly, the commands the page runs before the last one,
        # the last one, left in flight)
        rows = [
            ("an update check", is_check, [], "ota_check_update"),
            ("a bundle download", is_asset, ["ota_check_update"], "ota_download_update"),
        ]
        for kind, slow, before, in_flight in rows:
            with self.subTest(kind):
                proxy = TrickleProxy(served["base"], slow)
                self.addCleanup(proxy.close)
                app = self.start(env={"QORB_TEST_OTA_BASE": proxy.base,
                                      "QORB_TEST_OTA_KEY": served["key"]})
                qorb_gui.wait_until(lambda: (location(app) or "").startswith("qorb://"), LIMIT,
                                    "the built-in page")
                for command in before:
                    app.invoke(command, {"jsVersion": "1.0.0"})
                app.driver.execute_script(
                    "window.__QORB__.invoke(arguments[0], {jsVersion: '1.0.0'});", in_flight)
                qorb_gui.wait_until(proxy.trickling, 30, f"{kind} to be under way")
                app.driver.execute_script(
                    "setTimeout(() => window.__QORB__.invoke('plugin:process|exit', {code: 0}),"
                    "           200);")
                start = time.monotonic() + 0.2
                status = app.exit_status(timeout=120)
                print(f"exit with {kind} in flight: {time.monotonic() - start:.2f} s",
                      file=sys.stderr)
                self.assertEqual(findings(app), [])
                self.assertEqual(status, 0)
                if in_flight == "ota_download_update":
                    self.assert_next_start_removes_the_unfinished_download(app, served["bundle"])
                app.stop()

    def assert_next_start_removes_the_unfinished_download(self, app, bundle):
        bundles = pathlib.Path(app.data_dir) / "net.qorb.app" / "ota" / "bundles"
        left = [p.name for p in bundles.glob(".downloading-*")]
        self.assertEqual(left, [".downloading-" + bundle],
                         "the quit leaves its unfinished download behind")
        app.restart()
        qorb_gui.wait_until(lambda: (location(app) or "").startswith("qorb://"), LIMIT,
                            "the built-in page after the restart")
        self.assertEqual(list(bundles.glob(".downloading-*")), [])

    def test_exit_from_the_page_during_an_update_checks_name_lookup(self):
        # The update service's name server never answers: the lookup takes 600 s.
        env = {"QORB_TEST_OTA_BASE": "http://update.stall.invalid",
               "QORB_TEST_OTA_KEY": "A" * 43 + "="}
        app = self.start(env={**env, **stalled_lookups(os.environ["QORB_BINARY"])})
        qorb_gui.wait_until(lambda: (location(app) or "").startswith("qorb://"), LIMIT,
                            "the built-in page")
        assert_lookups_stall(app)
        app.driver.execute_script(
            "window.__check = 'pending';"
            "window.__QORB__.invoke('ota_check_update', {jsVersion: '1.0.0'}).then("
            "  () => { window.__check = 'answered'; }, (e) => { window.__check = String(e); });")
        time.sleep(0.5)
        self.assertEqual(app.driver.execute_script("return window.__check"), "pending")
        app.driver.execute_script(
            "setTimeout(() => window.__QORB__.invoke('plugin:process|exit', {code: 0}), 200);")
        start = time.monotonic() + 0.2
        status = app.exit_status(timeout=120)
        took = time.monotonic() - start
        print(f"exit with an update check in its name lookup: {took:.2f} s", file=sys.stderr)
        self.assertEqual(findings(app), [])
        self.assertEqual(status, 0)
        self.assertLess(took, 10)


if __name__ == "__main__":
    qorb_gui.main()
