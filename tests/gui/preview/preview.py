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
import urllib.parse

from selenium import webdriver
from selenium.webdriver.common.by import By
from selenium.webdriver.webkitgtk.service import Service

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


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # The browser drops connections it no longer needs (a page left mid-load).
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


def serve():
    """The front-end with the stand-in on loopback: (server, base address)."""
    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, f"http://127.0.0.1:{server.server_address[1]}/"


class Preview:
    """MiniBrowser with the page at the window's size (450 by 715), through WebDriver. `env` is
    the environment of the driver and the browser (DISPLAY); the default is this process's."""

    def __init__(self, out=None, env=None):
        self.out = pathlib.Path(out) if out else None
        if self.out:
            self.out.mkdir(parents=True, exist_ok=True)
        self.server, self.base = serve()
        opts = webdriver.WebKitGTKOptions()
        opts.binary_location = MINIBROWSER
        opts.add_argument("--automation")
        self.service = Service(executable_path="/usr/bin/WebKitWebDriver", env=env)
        try:
            self.service.start()
            self.driver = webdriver.Remote(self.service.service_url, options=opts)
        except Exception:
            self.service.stop()
            self.server.shutdown()
            raise
        self.driver.set_script_timeout(30)
        self.driver.set_window_rect(width=450, height=715)
        self.driver.get(self.base + "?scenario=empty")
        inner = self.driver.execute_script("return [innerWidth, innerHeight]")
        self.driver.set_window_rect(width=450 + 450 - inner[0], height=715 + 715 - inner[1])

    def close(self):
        try:
            self.driver.quit()
        finally:
            self.service.stop()
            self.server.shutdown()

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def wait_for(self, script, limit=20.0):
        return wait_for(self.driver, script, limit)

    def go(self, scenario, lang="en-US", **query):
        """Loads the page afresh in `scenario` (see mock_bridge.js) with `lang` stored as the
        user's choice; query items such as service="stopped" pick the rest."""
        url = self.base + "?" + urllib.parse.urlencode({"scenario": scenario, **query})
        self.driver.get(url)
        self.js("localStorage.setItem('qorb.lang', JSON.stringify(arguments[0]))", lang)
        self.driver.get(url)
        self.wait_for("return !!document.querySelector('.window')")
        # The page has chosen its language (after the installer's file) once it tells the tray.
        self.wait_for("return window.__mockCalls.includes('set_tray_language')")

    def tab(self, name):
        self.driver.find_element(By.ID, f"tab-{name}").click()
        self.wait_for(f"return !document.getElementById('panel-{name}').hidden")

    def shot(self, name):
        if not self.out:
            return None
        time.sleep(0.4)
        path = self.out / f"{name}.png"
        self.driver.find_element(By.CSS_SELECTOR, ".window").screenshot(str(path))
        print(path)
        return path


CONFIG_WITH_HOST = ("[Interface]\nAddress = 10.66.0.2/32\n\n[Peer]\n"
                    "PublicKey = q9rN0tAr3alK3yButL00ksLik3OneForPreviewABCDE=\n"
                    "Endpoint = vpn.example:51820\nAllowedIPs = 0.0.0.0/0\n")


def main():
    p = Preview(sys.argv[1] if len(sys.argv) > 1 else "preview-shots")
    d = p.driver
    try:
        for lang in ["en-US", "de", "tr"]:
            p.go("connected", lang)
            p.wait_for("return document.querySelector('.connect').dataset.state === 'connected'")
            p.shot(f"{lang}-connect-connected")
            p.tab("servers")
            p.wait_for("return !document.querySelector('#measure').disabled")
            p.shot(f"{lang}-servers")
            d.find_element(By.ID, "add-server").click()
            p.js("const c = document.getElementById('server-config'); c.value = arguments[0];"
                 "c.dispatchEvent(new Event('input'))", NOTES_CONFIG)
            p.shot(f"{lang}-add-server-notes")
            p.js("document.querySelector('dialog').close()")
            p.tab("speed")
            d.find_element(By.ID, "st-button").click()
            p.wait_for("return document.querySelector('.speed').dataset.phase === 'upload'")
            time.sleep(0.8)
            p.shot(f"{lang}-speedtest")
            p.tab("settings")
            p.shot(f"{lang}-settings")
            p.js("document.querySelector('#panel-settings').scrollTop = 100000")
            p.shot(f"{lang}-settings-bottom")
            p.go("error", lang)
            p.wait_for("return document.querySelector('.connect').dataset.state === 'error'")
            p.shot(f"{lang}-connect-error")
            p.go("connected", lang, speed="fail")
            p.tab("speed")
            d.find_element(By.ID, "st-button").click()
            p.wait_for("return document.querySelector('.speed').dataset.phase === 'error'")
            p.shot(f"{lang}-speedtest-error")
            p.go("connected", lang)
            p.tab("servers")
            d.find_element(By.ID, "new-keypair").click()
            p.shot(f"{lang}-new-keypair-confirm")
            p.go("connected", lang, keypair="fail")
            p.tab("servers")
            d.find_element(By.ID, "new-keypair").click()
            d.find_element(By.CSS_SELECTOR, "dialog .btn.danger").click()
            p.wait_for("return !!document.querySelector('dialog .dialog-detail')")
            p.shot(f"{lang}-new-keypair-failed")
            for service in ["by-hand", "stopped", "not-answering", "absent"]:
                p.go("unreachable" if service != "by-hand" else "connected", lang, service=service)
                p.tab("settings")
                p.js("document.getElementById('service-state').scrollIntoView({block: 'center'})")
                p.wait_for("return !document.getElementById('service-state').textContent.endsWith('…')")
                p.shot(f"{lang}-settings-service-{service}")
        p.go("connected")
        p.tab("servers")
        d.find_element(By.ID, "add-server").click()
        p.js("document.getElementById('server-config').value = arguments[0]", CONFIG_WITH_HOST)
        d.find_element(By.ID, "add-server-submit").click()
        p.shot("en-US-add-server-error")
        p.js("document.querySelector('dialog').close()")
        p.go("connected", "de")
        p.tab("settings")
        d.find_element(By.ID, "diagnostics").click()
        p.shot("de-diagnostics")
        for scenario in ["connecting", "disconnected", "unreachable", "error", "empty"]:
            p.go(scenario)
            time.sleep(0.6)
            p.shot(f"en-US-connect-{scenario}")
        p.go("empty")
        p.tab("servers")
        p.shot("en-US-servers-empty")
        violations = p.js("return window.__cspViolations")
        if violations:
            raise SystemExit(f"content security policy violations: {violations}")
    finally:
        p.close()


if __name__ == "__main__":
    main()
