#!/usr/bin/python3
"""Screenshots of every screen of the front-end against a stand-in native side.

Serves frontend/ on loopback with mock_bridge.js injected, drives WebKitGTK's MiniBrowser
through WebDriver (run it under xvfb-run) and writes one PNG per screen into the folder given:

    xvfb-run -a tests/gui/preview/preview.py build/screenshots/preview
"""
import http.server
import pathlib
import sys
import threading
import time

from selenium import webdriver
from selenium.webdriver.common.by import By

HERE = pathlib.Path(__file__).resolve().parent
# The policy the application serves its pages with.
CSP = ("default-src 'self' ota: http://ota.localhost; script-src 'self' ota: http://ota.localhost; "
       "style-src 'self' 'unsafe-inline' ota: http://ota.localhost; img-src 'self' data: https: ota: http://ota.localhost; "
       "connect-src 'self' https: ipc: http://ipc.localhost ota: http://ota.localhost; "
       "font-src 'self' data: ota: http://ota.localhost")
FRONTEND = HERE.parents[2] / "frontend"
# A file whose import is told what the service does differently: search domains only, a split tunnel.
NOTES_CONFIG = ("[Interface]\nAddress = 10.66.0.2\nDNS = corp.example\n\n[Peer]\n"
                "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\nEndpoint = 198.18.0.20:51820\n"
                "AllowedIPs = 10.66.0.0/16\n")
MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **kw):
        super().__init__(*a, directory=str(FRONTEND), **kw)

    def log_message(self, *_):
        pass

    def do_GET(self):
        path = self.path.split("?")[0]
        if path == "/__mock.js":
            body = (HERE / "mock_bridge.js").read_bytes()
            return self.reply(body, "text/javascript")
        if path in ("/", "/index.html"):
            html = (FRONTEND / "index.html").read_text()
            html = html.replace('<script type="module"', '<script src="/__mock.js"></script>\n<script type="module"', 1)
            return self.reply(html.encode(), "text/html", {"Content-Security-Policy": CSP})
        return super().do_GET()

    def reply(self, body, kind, headers=None):
        self.send_response(200)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def wait_for(driver, script, limit=10.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if driver.execute_script(script):
            return True
        time.sleep(0.1)
    raise TimeoutError(script)


def main():
    out = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "preview-shots")
    out.mkdir(parents=True, exist_ok=True)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{server.server_address[1]}/"

    opts = webdriver.WebKitGTKOptions()
    opts.binary_location = MINIBROWSER
    opts.add_argument("--automation")
    driver = webdriver.WebKitGTK(options=opts)
    try:
        driver.set_window_rect(width=450, height=715)
        driver.get(base + "?scenario=empty")
        inner = driver.execute_script("return [innerWidth, innerHeight]")
        driver.set_window_rect(width=450 + 450 - inner[0], height=715 + 715 - inner[1])

        def shot(name):
            time.sleep(0.4)
            path = out / f"{name}.png"
            driver.find_element(By.CSS_SELECTOR, ".window").screenshot(str(path))
            print(path)

        def go(scenario, lang="en-US"):
            driver.get(base + "?scenario=" + scenario)
            driver.execute_script("localStorage.setItem('qorb.lang', JSON.stringify(arguments[0]))", lang)
            driver.get(base + "?scenario=" + scenario)
            wait_for(driver, "return !!document.querySelector('.window')")

        def tab(name):
            driver.find_element(By.ID, f"tab-{name}").click()

        for lang in ["en-US", "de", "tr"]:
            go("connected", lang)
            wait_for(driver, "return document.querySelector('.connect').dataset.state === 'connected'")
            shot(f"{lang}-connect-connected")
            tab("servers")
            wait_for(driver, "return !document.querySelector('#measure').disabled")
            shot(f"{lang}-servers")
            driver.find_element(By.ID, "add-server").click()
            driver.execute_script("const c = document.getElementById('server-config'); c.value = arguments[0];"
                                  "c.dispatchEvent(new Event('input'))", NOTES_CONFIG)
            shot(f"{lang}-add-server-notes")
            driver.execute_script("document.querySelector('dialog').close()")
            tab("speed")
            driver.find_element(By.ID, "st-button").click()
            wait_for(driver, "return document.querySelector('.speed').dataset.phase === 'upload'")
            time.sleep(0.8)
            shot(f"{lang}-speedtest")
            tab("settings")
            shot(f"{lang}-settings")
            driver.execute_script("document.querySelector('#panel-settings').scrollTop = 100000")
            shot(f"{lang}-settings-bottom")
        go("connected")
        tab("servers")
        driver.find_element(By.ID, "add-server").click()
        driver.execute_script("document.getElementById('server-config').value = arguments[0]",
                              "[Interface]\nAddress = 10.66.0.2/32\n\n[Peer]\nPublicKey = q9rN0tAr3alK3yButL00ksLik3OneForPreviewABCDE=\n"
                              "Endpoint = vpn.example:51820\nAllowedIPs = 0.0.0.0/0\n")
        driver.find_element(By.ID, "add-server-submit").click()
        shot("en-US-add-server-error")
        driver.execute_script("document.querySelector('dialog').close()")
        driver.find_element(By.ID, "new-keypair").click()
        shot("en-US-new-keypair-confirm")
        go("connected", "de")
        tab("settings")
        driver.find_element(By.ID, "diagnostics").click()
        shot("de-diagnostics")
        for scenario in ["connecting", "disconnected", "unreachable", "error", "empty"]:
            go(scenario)
            time.sleep(0.6)
            shot(f"en-US-connect-{scenario}")
        go("empty")
        tab("servers")
        shot("en-US-servers-empty")
        violations = driver.execute_script("return window.__cspViolations")
        if violations:
            raise SystemExit(f"content security policy violations: {violations}")
    finally:
        driver.quit()
        server.shutdown()


if __name__ == "__main__":
    main()
