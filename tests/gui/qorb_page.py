"""Driving the real qorb window: start it under WebDriver, and the page's own road as a user
takes it (tabs, switch, adding a server, settings). Used by the GUI road test and the demo."""
import http.server
import pathlib
import threading
import time

from selenium import webdriver
from selenium.webdriver.common.by import By
from selenium.webdriver.webkitgtk.service import Service

APP_NAME = "qorb"  # the application name the window reports to the driver


def start_app(topo, session_limit=60):
    opts = webdriver.WebKitGTKOptions()
    opts.binary_location = str(topo.app_launcher())
    opts.add_argument("--automation")
    opts.set_capability("browserName", APP_NAME)
    service = Service(executable_path="/usr/bin/WebKitWebDriver", log_path=str(topo.work / "webdriver.log"))
    service.start()
    driver = webdriver.Remote(service.service_url, options=opts)
    driver.set_script_timeout(session_limit)
    return driver, service


class Page:
    def __init__(self, driver, shots=None):
        self.d = driver
        self.shots = pathlib.Path(shots) if shots else None
        if self.shots:
            self.shots.mkdir(parents=True, exist_ok=True)
        self.wait_js("return !!document.querySelector('.window')", 30)

    def js(self, script, *args):
        return self.d.execute_script(script, *args)

    def wait_js(self, script, limit=20.0, *args):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            value = self.js(script, *args)
            if value:
                return value
            time.sleep(0.2)
        raise TimeoutError(f"waited {limit:.0f} s for: {script}\nstate: {self.describe()}")

    def describe(self):
        """What the page shows, for a wait that ran out: the connection, the tab, the speed test."""
        return self.js("const c = document.querySelector('.connect'); const s = document.querySelector('.speed');"
                       "return {state: c && c.dataset.state, detail: document.querySelector('#state-detail')?.textContent,"
                       " tab: document.querySelector('[role=tab][aria-selected=true]')?.id,"
                       " speed: s && s.dataset.phase, speedLine: document.querySelector('#st-phase')?.textContent}")

    def shot(self, name):
        if not self.shots:
            return None
        time.sleep(0.3)  # let a transition finish
        path = self.shots / f"{name}.png"
        self.d.find_element(By.CSS_SELECTOR, ".window").screenshot(str(path))
        print("screenshot:", path)
        return path

    def click(self, selector):
        self.d.find_element(By.CSS_SELECTOR, selector).click()

    def tab(self, name):
        self.click(f"#tab-{name}")
        self.wait_js(f"return !document.getElementById('panel-{name}').hidden", 5)

    def wait_service(self, up, limit=30):
        want = "false" if up else "true"
        self.wait_js(f"return (document.querySelector('.connect').dataset.state === 'unreachable') === {want}", limit)

    def wait_state(self, state, limit=20):
        self.wait_js(f"return document.querySelector('.connect').dataset.state === '{state}'", limit)

    def wait_stats(self, limit=20):
        self.wait_js("return document.querySelector('[data-stat=statHandshakes]').textContent !== '–'", limit)

    def public_key(self):
        self.tab("servers")
        return self.wait_js("const k = document.getElementById('public-key');"
                            "return k.classList.contains('muted') ? null : k.textContent", 20)

    def add_server(self, name, location, config_text):
        self.tab("servers")
        self.click("#add-server")
        self.d.find_element(By.ID, "server-name").send_keys(name)
        self.d.find_element(By.ID, "server-location").send_keys(location)
        self.js("document.getElementById('server-config').value = arguments[0]", config_text)
        self.click("#add-server-submit")
        error = self.js("return document.getElementById('import-error')?.textContent || ''")
        if error:
            raise AssertionError(f"import refused: {error}")
        self.wait_js(f"return [...document.querySelectorAll('.server-name')].some(e => e.textContent === {name!r})", 5)

    def set_providers(self, providers):
        self.tab("settings")
        self.js("document.querySelector('details.providers').open = true")
        for i, p in enumerate(providers):
            for field in ("name", "ping_url", "download_url", "upload_url"):
                el = self.d.find_element(By.ID, f"provider-{i}-{field}")
                el.clear()
                el.send_keys(p[field] or "")
        self.click("#providers-save")

    def select_language(self, code):
        self.js("const s = document.getElementById('language'); s.value = arguments[0];"
                "s.dispatchEvent(new Event('change'))", code)

    def tray_toggle(self):
        """The tray's connect item, as the native side reports it to the page."""
        raise NotImplementedError("tray menu activation comes with the application's GUI harness")


class SpeedFixture:
    """Three speed-test providers on loopback: a small GET, a download that streams, an upload sink."""

    def __init__(self):
        handler = _SpeedHandler
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.base = f"http://127.0.0.1:{self.server.server_address[1]}"

    def providers(self):
        return [{"name": f"Loopback {i + 1}", "ping_url": f"{self.base}/ping",
                 "download_url": f"{self.base}/down", "upload_url": f"{self.base}/up"} for i in range(3)]

    def close(self):
        self.server.shutdown()


class _SpeedHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    CHUNK = b"\0" * 65536
    LIMIT = 1 << 40       # more than any stream can take; the client stops reading when done
    STREAM_SECONDS = 30   # and no stream outlives this

    def log_message(self, *_):
        pass

    def do_GET(self):
        if self.path.startswith("/ping"):
            self.send_response(200)
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"ok")
            return
        self.send_response(200)
        self.send_header("Content-Length", str(self.LIMIT))
        self.end_headers()
        end = time.monotonic() + self.STREAM_SECONDS
        try:
            while time.monotonic() < end:
                self.wfile.write(self.CHUNK)
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.close_connection = True

    def do_POST(self):
        left = int(self.headers.get("Content-Length") or 0)
        chunked = self.headers.get("Transfer-Encoding", "").lower() == "chunked"
        try:
            if chunked:
                while True:
                    size = int(self.rfile.readline().strip() or b"0", 16)
                    if size == 0:
                        self.rfile.readline()
                        break
                    self.rfile.read(size + 2)
            else:
                while left > 0:
                    got = self.rfile.read(min(left, 65536))
                    if not got:
                        break
                    left -= len(got)
        except (ConnectionResetError, ValueError):
            return
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()
