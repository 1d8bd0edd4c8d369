#!/usr/bin/python3
"""The front-end update road in the real window, under Xvfb, through WebDriver.

A bundle (page, script, style sheet, font, image) is signed with the tests' key and served on
loopback by qorb-bundle. The page built into qorb-ota-gui checks, downloads and hot-reloads it;
the window then shows the bundle's page from "ota://localhost/" under the application's security
policy (its script, style, font and image load; an inline script does not run). The next start
shows the bundle at once; after a reset the start after that shows the built-in page again.

    xvfb-run -a gui_road_test.py <qorb-ota-gui> <qorb-bundle>
"""
import os
import pathlib
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zlib

from selenium import webdriver

APP, TOOL = sys.argv[1], sys.argv[2]
FONT = pathlib.Path("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf")
LIMIT = 60.0  # seconds for anything the window must reach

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
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def eventually(probe, what):
    end = time.monotonic() + LIMIT
    last = None
    while time.monotonic() < end:
        try:
            last = probe()
            if last:
                return last
        except Exception as e:  # the page may be between two documents
            last = e
        time.sleep(0.2)
    raise AssertionError(f"{what} (last: {last!r})")


class Session:
    """One launch of the application, driven by WebKitWebDriver."""

    def __init__(self):
        opts = webdriver.WebKitGTKOptions()
        opts.binary_location = APP
        opts.add_argument("--automation")
        opts.set_capability("browserName", "qorb")
        self.driver = webdriver.WebKitGTK(options=opts)
        driver_pid = self.driver.service.process.pid
        children = pathlib.Path(f"/proc/{driver_pid}/task/{driver_pid}/children").read_text().split()
        self.app_pid = int(children[0]) if children else None

    def invoke(self, name, args=None):
        return self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "window.__QORB__.invoke(arguments[0], arguments[1])"
            ".then(v => done({ok: v === undefined ? null : v}), e => done({error: String(e)}));",
            name, args or {})

    def js(self, script):
        return self.driver.execute_script(script)

    def close(self):
        try:
            self.driver.quit()
        finally:
            # The window only hides on close; the application this test started ends by its pid.
            if self.app_pid:
                end = time.monotonic() + 10
                while time.monotonic() < end and pathlib.Path(f"/proc/{self.app_pid}").exists():
                    time.sleep(0.1)
                if pathlib.Path(f"/proc/{self.app_pid}").exists():
                    os.kill(self.app_pid, signal.SIGTERM)
                    end = time.monotonic() + 10
                    while time.monotonic() < end and pathlib.Path(f"/proc/{self.app_pid}").exists():
                        time.sleep(0.1)


def shows_bundle(session):
    eventually(lambda: session.js("return location.href") == "ota://localhost/"
               and session.js("return document.readyState") == "complete",
               "the window shows ota://localhost/")
    page = session.js("""
        const logo = document.getElementById('logo');
        return {
          text: document.getElementById('text').textContent,
          script: document.documentElement.dataset.script || null,
          inline: document.documentElement.dataset.inline || null,
          color: getComputedStyle(document.getElementById('text')).color,
          image: logo.complete ? logo.naturalWidth : -1,
        };""")
    check(page["text"] == "bundle page", f"the bundle's page: {page}")
    check(page["script"] == "ran", f"the bundle's script ran: {page}")
    check(page["inline"] is None, f"the security policy blocks inline scripts: {page}")
    check(page["color"] == "rgb(1, 2, 3)", f"the bundle's style sheet applies: {page}")
    check(page["image"] == 3, f"the bundle's image loads: {page}")
    fonts = session.driver.execute_async_script(
        "const done = arguments[0];"
        "document.fonts.load('16px BundleFace').then(f => done(f.length), e => done(String(e)));")
    check(fonts == 1, f"the bundle's font loads: {fonts}")


def main():
    work = pathlib.Path(tempfile.mkdtemp(prefix="qorb-ota-gui-"))
    server = None
    try:
        bundle = work / "bundle"
        for path, data in {"index.html": INDEX.encode(), "js/app.js": SCRIPT.encode(),
                           "css/site.css": STYLE.encode(), "img/logo.png": png(3, 2),
                           "fonts/face.ttf": FONT.read_bytes()}.items():
            (bundle / path).parent.mkdir(parents=True, exist_ok=True)
            (bundle / path).write_bytes(data)
        server = subprocess.Popen([TOOL, "serve", "--test-key", "--version", "2.0.0", str(bundle)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        served = dict(server.stdout.readline().strip().split("=", 1) for _ in range(3))

        home = work / "home"
        (home / "runtime").mkdir(parents=True)
        os.chmod(home / "runtime", 0o700)
        os.environ.update({
            "HOME": str(home), "XDG_DATA_HOME": str(home / "data"),
            "XDG_RUNTIME_DIR": str(home / "runtime"), "XDG_CONFIG_HOME": str(home / "config"),
            "QORB_TEST_OTA_BASE": served["base"], "QORB_TEST_OTA_KEY": served["key"],
        })
        state = home / "data" / "net.qorb.app" / "ota" / "state.json"

        # First start: the built-in page; check, download, hot reload.
        s = Session()
        try:
            eventually(lambda: s.js("return location.href").startswith("qorb://"), "the built-in page")
            status = s.invoke("ota_check_update", {"jsVersion": "1.0.0"})
            check(status.get("ok", {}).get("hasUpdate") is True, f"the check finds the update: {status}")
            check(status["ok"]["pendingBundleHash"] == served["bundle"], f"the bundle's hash: {status}")
            result = s.invoke("ota_download_update")
            check(result == {"ok": None}, f"the download: {result}")
            s.js("window.__QORB__.invoke('ota_hot_reload', {}); return true;")
            shows_bundle(s)
            check(f'"activeBundleHash": "{served["bundle"]}"' in state.read_text(), "the state names the bundle")
        finally:
            s.close()

        # Second start: the bundle at once; reset for the next start.
        s = Session()
        try:
            shows_bundle(s)
            result = s.invoke("ota_reset")
            check(result == {"ok": None}, f"the reset: {result}")
        finally:
            s.close()

        # Third start: the built-in page again.
        s = Session()
        try:
            eventually(lambda: s.js("return location.href").startswith("qorb://")
                       and s.js("return document.title") == "built in", "the built-in page after a reset")
            status = s.invoke("ota_get_status")
            check(status["ok"]["currentBundleHash"] is None, f"no active bundle: {status}")
        finally:
            s.close()
        print("update road: ok")
    finally:
        if server:
            server.stdin.close()
            server.wait(timeout=10)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
