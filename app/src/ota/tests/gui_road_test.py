#!/usr/bin/python3
"""The front-end update road in the real window, through WebDriver (tests/gui/qorb_gui.py).

A bundle (page, script, style sheet, font, image) is signed with the tests' key and served on
loopback by qorb-bundle. The page built into qorb-ota-gui checks, downloads and hot-reloads it;
the window then shows the bundle's page from "ota://localhost/" under the application's security
policy (its script, style, font and image load; an inline script does not run). The next start
shows the bundle at once; after a reset the start after that shows the built-in page again.

ctest sets QORB_BINARY (qorb-ota-gui), QORB_X11_TOOL, QORB_BUNDLE_TOOL and PYTHONPATH.
"""
import os
import pathlib
import struct
import subprocess
import tempfile
import shutil
import zlib

import qorb_gui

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


class UpdateRoadTest(qorb_gui.TestCase):
    def setUp(self):
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="qorb-ota-road-"))
        self.addCleanup(shutil.rmtree, self.work, True)
        bundle = self.work / "bundle"
        for path, data in {"index.html": INDEX.encode(), "js/app.js": SCRIPT.encode(),
                           "css/site.css": STYLE.encode(), "img/logo.png": png(3, 2),
                           "fonts/face.ttf": FONT.read_bytes()}.items():
            (bundle / path).parent.mkdir(parents=True, exist_ok=True)
            (bundle / path).write_bytes(data)
        self.server = subprocess.Popen(
            [os.environ["QORB_BUNDLE_TOOL"], "serve", "--test-key", "--version", "2.0.0",
             str(bundle)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(self._end_server)
        self.served = dict(self.server.stdout.readline().strip().split("=", 1) for _ in range(3))
        # The application this test starts takes its update service from these.
        os.environ["QORB_TEST_OTA_BASE"] = self.served["base"]
        os.environ["QORB_TEST_OTA_KEY"] = self.served["key"]

    def _end_server(self):
        self.server.stdin.close()
        self.server.wait(timeout=10)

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


if __name__ == "__main__":
    qorb_gui.main()
