"""The whole life of the real qorb, start to exit, as a user ends it: start, the page loaded,
then Quit from the tray or the page's own exit, also while the page is reading an HTTP body
that a server sends one byte at a time; and a service that takes the link's requests and never
answers, with 42 calls from the page pending on it, until it closes the connection.
Every call must settle, the program must end with status 0, and nothing may be reported on its
standard error by a sanitizer: CI runs this program against a `qorb` built with
AddressSanitizer and UndefinedBehaviorSanitizer (QORB_BINARY), where a finding ends the
program with an error status and its report. The stalled service needs root (it stands at the
service's fixed socket path inside a private mount namespace).

The exit table quits from the page while each kind of work is in flight: a body being read, a
speed test's download, its upload (at the upload's first event), a TCP probe that is never
answered, notifications to a service that never answers, and the sidecar running as the
service (never ends) or installing it (left to finish on its own); and, with the blocking pool
as full as a page can make it, more sidecars running than the pool has threads with a file
call after them, and a notification connecting to a bus that never answers. Each must end with
status 0 and no finding, without waiting for the work; the time each took is printed. Its lookup
rows quit while a page fetch or the send of pending crash reports waits on a name server that
never answers (a stalled lookup preloaded into qorb, exit_work.stalled_lookups).
"""
import http.server
import os
import pathlib
import shutil
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import qorb_gui  # noqa: E402
from exit_work import (FullListener, LoopbackServer, SidecarCopy,  # noqa: E402
                       SilentBus, SilentNotifications, SpeedServer, assert_lookups_stall,
                       findings, stalled_lookups, trickle)
from qorb_fixture import Topology  # noqa: E402

QUIT = 5  # the tray menu's row of "quit", reached with Down from the top
# Commands that each go to the service, cycled to 42 calls.
SERVICE_CALLS = [("vpn_get_status", {}), ("vpn_get_public_key", {}),
                 ("vpn_get_dns_filters", {}), ("vpn_get_allow_local_network", {}),
                 ("vpn_get_session_token", {}), ("vpn_get_state", {}),
                 ("vpn_get_daemon_version", {}), ("vpn_get_daemon_logs", {"count": 5})]
SETTLED_WITH = {"Command timed out", "Daemon not connected", "Command failed: Connection lost"}


class SilentService:
    """Listens at the service's socket, reads whatever comes and never answers."""

    def __init__(self, path):
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(str(path))
        self.listener.listen(8)
        self.lock = threading.Lock()
        self.connections = []
        self.bytes_read = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.connections.append(connection)
            threading.Thread(target=self._read, args=(connection,), daemon=True).start()

    def _read(self, connection):
        while True:
            try:
                chunk = connection.recv(65536)
            except OSError:
                return
            if not chunk:
                return
            with self.lock:
                self.bytes_read += len(chunk)

    def requested(self):
        with self.lock:
            return self.bytes_read > 0

    def close(self):
        """The service ends: it stops listening and closes every connection."""
        # Closing alone would leave the accept that is waiting to take one more connection.
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass  # closed already
        self.listener.close()
        with self.lock:
            for connection in self.connections:
                try:
                    connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                connection.close()


class _TrickleHandler(http.server.BaseHTTPRequestHandler):
    """Sends the head at once, then one byte of the body every half second."""
    protocol_version = "HTTP/1.1"
    LENGTH = 1000  # never reached: the body outlasts every test
    INTERVAL = 0.5

    def log_message(self, *_):
        pass

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(self.LENGTH))
        self.end_headers()
        trickle(self.wfile, b"x" * self.LENGTH, self.INTERVAL)
        self.close_connection = True


class TrickleServer(LoopbackServer):
    def __init__(self):
        super().__init__(_TrickleHandler)
        self.url = f"{self.base}/trickle"


class LifetimeTest(qorb_gui.TestCase):
    def assert_ended_cleanly(self, app):
        status = app.exit_status(timeout=120)
        self.assertEqual(findings(app), [])
        self.assertEqual(status, 0)

    def page_loaded(self, app):
        self.assertEqual(app.invoke("vpn_get_app_version"), "0.9.2")

    def quit_from_tray(self, app):
        app.tray.wait_docked(timeout=60)
        app.tray.click()
        qorb_gui.wait_until(app.tray.menu_open, 30, "the tray menu")
        app.keys(*(["Down"] * QUIT), "Return")

    def test_start_then_quit_from_the_tray(self):
        app = self.start(tray=True)
        self.page_loaded(app)
        self.quit_from_tray(app)
        self.assert_ended_cleanly(app)

    def test_start_then_exit_from_the_page(self):
        app = self.start()
        self.page_loaded(app)
        # The exit never answers: it is called a moment after the driver's own script returned.
        app.driver.execute_script(
            "setTimeout(() => window.__QORB__.invoke('plugin:process|exit', {code: 0}), 200);")
        self.assert_ended_cleanly(app)

    def read_a_trickling_body(self, app):
        """The page fetches from a server that sends its body one byte every half second and
        keeps reading it; returns once the page has read some of it, with the next read
        pending and the transfer running."""
        server = TrickleServer()
        self.addCleanup(server.close)
        app.driver.execute_script(
            "const invoke = window.__QORB__.invoke;"
            "window.__body = {bytes: 0, error: null};"
            "(async () => {"
            "  const rid = await invoke('plugin:http|fetch',"
            "                           {clientConfig: {method: 'GET', url: arguments[0]}});"
            "  const response = await invoke('plugin:http|fetch_send', {rid});"
            "  for (;;) {"
            "    const piece = await invoke('plugin:http|fetch_read_body', {rid: response.rid});"
            "    if (piece.length === 0) break;"
            "    window.__body.bytes += piece.length;"
            "  }"
            "})().catch((e) => { window.__body.error = String(e); });", server.url)

        def some_read():
            body = app.driver.execute_script("return window.__body")
            self.assertIsNone(body["error"])
            return body["bytes"] >= 2
        qorb_gui.wait_until(some_read, 30, "the page to read the body's first bytes")

    def test_quit_from_the_tray_while_the_page_reads_an_http_body(self):
        app = self.start(tray=True)
        self.page_loaded(app)
        self.read_a_trickling_body(app)
        self.quit_from_tray(app)
        self.assert_ended_cleanly(app)

    def test_exit_from_the_page_while_it_reads_an_http_body(self):
        app = self.start()
        self.page_loaded(app)
        self.read_a_trickling_body(app)
        app.driver.execute_script(
            "setTimeout(() => window.__QORB__.invoke('plugin:process|exit', {code: 0}), 200);")
        self.assert_ended_cleanly(app)

    def start_on_a_silent_service(self, tray):
        """qorb linked to a service that takes every request and answers none: the link has
        connected and sent its first status, which stays unanswered."""
        self.require_root()
        build = pathlib.Path(os.environ["QORB_BINARY"]).resolve().parents[1]
        topo = Topology(build)
        self.addCleanup(topo.close)
        self.addCleanup(os.environ.__setitem__, "QORB_BINARY", os.environ["QORB_BINARY"])
        os.environ["QORB_BINARY"] = str(topo.app_launcher(own_home=False))
        (topo.root / "run").mkdir(parents=True, exist_ok=True)
        app = self.start(tray=tray)
        self.page_loaded(app)
        service = SilentService(topo.socket)
        self.addCleanup(service.close)
        qorb_gui.wait_until(service.requested, 30, "the link's first request")
        return app, service

    def test_calls_pending_on_a_stalled_service_that_then_closes_the_connection(self):
        app, service = self.start_on_a_silent_service(tray=True)
        calls = [SERVICE_CALLS[i % len(SERVICE_CALLS)] for i in range(42)]
        app.driver.execute_script(
            "window.__stall = arguments[0].map(() => null);"
            "arguments[0].forEach(([name, args], i) => window.__QORB__.invoke(name, args).then("
            "  () => { window.__stall[i] = {ok: true}; },"
            "  (e) => { window.__stall[i] = {ok: false, error: String(e)}; }));", calls)
        time.sleep(1)
        service.close()

        def all_settled():
            results = app.driver.execute_script("return window.__stall")
            return results if all(r is not None for r in results) else None
        results = qorb_gui.wait_until(all_settled, 90, "every call to settle", interval=0.5)
        self.assertEqual(len(results), 42)
        for result in results:
            self.assertFalse(result["ok"], result)
            self.assertIn(result["error"], SETTLED_WITH)
        self.assertFalse(app.invoke("vpn_is_daemon_connected"))

        self.quit_from_tray(app)
        self.assert_ended_cleanly(app)

    def test_calls_pending_on_a_silent_service_when_the_page_exits(self):
        # The service never answers: the link's first status stays on the wire, 32 calls wait
        # in its queue and 10 for room when the page exits. Their tasks end with the runtime;
        # under AddressSanitizer any of them left behind is a LeakSanitizer finding.
        app, service = self.start_on_a_silent_service(tray=False)
        self.assertTrue(app.invoke("vpn_is_daemon_connected"))
        calls = [SERVICE_CALLS[i % len(SERVICE_CALLS)] for i in range(42)]
        app.driver.execute_script(
            "arguments[0].forEach(([name, args]) => window.__QORB__.invoke(name, args));"
            "setTimeout(() => window.__QORB__.invoke('plugin:process|exit', {code: 0}), 200);",
            calls)
        self.assert_ended_cleanly(app)

    def test_notifications_to_a_service_that_never_answers_are_refused_in_time(self):
        # Each call has its own bound; calls do not wait behind each other.
        folder = tempfile.mkdtemp(prefix="qorb-bus-")
        self.addCleanup(shutil.rmtree, folder, True)
        notifications = SilentNotifications(folder)
        self.addCleanup(notifications.close)
        app = self.start(env={"DBUS_SESSION_BUS_ADDRESS": notifications.address})
        self.page_loaded(app)
        app.driver.execute_script(
            "window.__notes = [null, null, null];"
            "['one', 'two', 'three'].forEach((title, i) =>"
            "  window.__QORB__.invoke('plugin:notification|notify', {options: {title}}).then("
            "    () => { window.__notes[i] = 'shown'; },"
            "    (e) => { window.__notes[i] = String(e); }));")

        def settled():
            notes = app.driver.execute_script("return window.__notes")
            return notes if all(n is not None for n in notes) else None
        for note in qorb_gui.wait_until(settled, 40, "every notification call to settle"):
            self.assertEqual(note, "Timeout was reached")

    # The exit table: each kind prepares its work in the running page; the page then exits.

    def exit_soon(self, app):
        """The page exits 200 ms after the driver's script has returned; returns that moment."""
        app.driver.execute_script(
            "setTimeout(() => window.__QORB__.invoke('plugin:process|exit', {code: 0}), 200);")
        return time.monotonic() + 0.2

    def speed_test(self, app, download, duration, exit_at_upload, delay_ms=0):
        server = SpeedServer()
        self.addCleanup(server.close)
        app.driver.execute_script(
            "window.__phases = [];"
            "window.__QORB__.listen('speedtest-progress', (e) => {"
            "  window.__phases.push(e.payload.phase);"
            "  if (arguments[1] && e.payload.phase === 'upload' && !window.__exiting) {"
            "    window.__exiting = true;"
            "    setTimeout(() => window.__QORB__.invoke('plugin:process|exit', {code: 0}),"
            "               arguments[2]);"
            "  }"
            "});"
            "window.__QORB__.invoke('speedtest_start', {config: arguments[0]});",
            server.config(download, duration), exit_at_upload, delay_ms)

        def in_download():
            phases = app.driver.execute_script("return window.__phases")
            return phases.count("download") >= 2
        if not exit_at_upload:
            qorb_gui.wait_until(in_download, 30, "the speed test's download")
        return not exit_at_upload

    def exit_kinds(self):
        """(kind, env of qorb, binary folder or None, prepare(app) -> whether the test then
        exits, after(copy) run once qorb has ended)."""
        def body(app):
            self.read_a_trickling_body(app)
            return True

        def download(app):
            return self.speed_test(app, "/down/slow", 60, exit_at_upload=False)

        def upload(app):
            return self.speed_test(app, "/down", 1, exit_at_upload=True)

        def upload_running(app):
            return self.speed_test(app, "/down", 1, exit_at_upload=True, delay_ms=300)

        def probe(app):
            target = FullListener()
            self.addCleanup(target.close)
            app.driver.execute_script(
                "window.__QORB__.invoke('tcp_ping', {host: '127.0.0.1', port: arguments[0],"
                "                                    timeoutMs: 60000});", target.port)
            time.sleep(0.5)
            return True

        bus_folder = pathlib.Path(tempfile.mkdtemp(prefix="qorb-bus-"))
        self.addCleanup(shutil.rmtree, bus_folder, True)
        notifications = SilentNotifications(bus_folder)
        self.addCleanup(notifications.close)

        def notify(app):
            app.driver.execute_script(
                "for (const title of ['one', 'two', 'three'])"
                "  window.__QORB__.invoke('plugin:notification|notify', {options: {title}});")
            qorb_gui.wait_until(notifications.started, 30, "the notification service's start")
            return True

        sidecar = SidecarCopy(os.environ["QORB_BINARY"],
                              tempfile.mkdtemp(prefix="qorb-sidecar-") + "/bin")
        self.addCleanup(shutil.rmtree, sidecar.folder.parent, True)
        self.addCleanup(sidecar.close)

        def execute(argument):
            def run(app):
                app.driver.execute_script(
                    "window.__QORB__.invoke('plugin:shell|execute',"
                    "  {program: 'sidecar/daemon', args: [arguments[0]], options: {sidecar: true}});",
                    argument)
                qorb_gui.wait_until(sidecar.started, 30, "the sidecar's start")
                return True
            return run

        def install_finishes(copy):
            self.assertIsNone(copy.done(), "the exit waited for the install")
            self.assertEqual(qorb_gui.wait_until(copy.done, 60, "the install's end"), "--install")

        return [
            ("an HTTP body being read", {}, None, body, None),
            ("the speed test's download", {}, None, download, None),
            ("the speed test's upload, at its first event", {}, None, upload, None),
            ("the speed test's upload, 300 ms in", {}, None, upload_running, None),
            ("a TCP probe never answered", {}, None, probe, None),
            ("three notifications to a service that never answers",
             {"DBUS_SESSION_BUS_ADDRESS": notifications.address}, None, notify, None),
            ("the sidecar running as the service", {}, sidecar, execute("--daemon"), None),
            ("the sidecar installing the service", {}, sidecar, execute("--install"),
             install_finishes),
        ]

    def test_exit_from_the_page_with_work_in_flight(self):
        self.exit_with(self.exit_kinds())

    def pool_exit_kinds(self):
        """Work that once held every thread of the blocking pool: more sidecars running than
        the pool has threads, with a file call made after them; and a notification whose
        session bus takes the connection and never answers."""
        sidecar = SidecarCopy(os.environ["QORB_BINARY"],
                              tempfile.mkdtemp(prefix="qorb-sidecar-") + "/bin")
        self.addCleanup(shutil.rmtree, sidecar.folder.parent, True)
        self.addCleanup(sidecar.close)

        def sidecars_and_a_file_call(app):
            app.driver.execute_script(
                "for (let i = 0; i < 20; i++)"
                "  window.__QORB__.invoke('plugin:shell|execute',"
                "    {program: 'sidecar/daemon', args: ['--daemon'], options: {sidecar: true}});")
            qorb_gui.wait_until(lambda: sidecar.running() == 20, 30, "every sidecar to start")
            app.driver.execute_script(
                "window.__QORB__.invoke('plugin:fs|exists', {path: arguments[0]});",
                os.path.join(app.temp_dir, "qorb_installer_lang.txt"))
            return True

        bus = SilentBus(tempfile.mkdtemp(prefix="qorb-bus-"))
        self.addCleanup(shutil.rmtree, bus.folder, True)
        self.addCleanup(bus.close)

        def notify_on_a_silent_bus(app):
            bus.listen()
            app.driver.execute_script(
                "window.__QORB__.invoke('plugin:notification|notify', {options: {title: 'one'}});")
            qorb_gui.wait_until(bus.connected, 30, "the connection to the bus")
            return True

        return [
            ("20 sidecars running as the service and a file call", {}, sidecar,
             sidecars_and_a_file_call, None),
            ("a notification connecting to a bus that never answers",
             {"DBUS_SESSION_BUS_ADDRESS": bus.address}, None, notify_on_a_silent_bus, None),
        ]

    def test_exit_from_the_page_with_the_blocking_pool_full(self):
        self.exit_with(self.pool_exit_kinds())

    def exit_with(self, kinds):
        """Each kind's work prepared in a qorb of its own, which the page then ends."""
        binary = os.environ["QORB_BINARY"]
        self.addCleanup(os.environ.__setitem__, "QORB_BINARY", binary)
        for kind, env, copy, prepare, after in kinds:
            with self.subTest(kind):
                os.environ["QORB_BINARY"] = str(copy.binary) if copy else binary
                app = self.start(env=env)
                # Ended whatever happens: a qorb left running would take the next row's start
                # as a second launch.
                try:
                    self.page_loaded(app)
                    exits_after = prepare(app)
                    start = self.exit_soon(app) if exits_after else time.monotonic()
                    self.assert_ended_cleanly(app)
                    print(f"exit with {kind} in flight: {time.monotonic() - start:.2f} s",
                          file=sys.stderr)
                    if after:
                        after(copy)
                finally:
                    app.stop()

    # The exit table's lookups: work whose name server never answers.

    def lookup_kinds(self):
        """(kind, env of qorb, prepare(app), after(app) run once qorb has ended)."""
        def page_fetch(app):
            app.driver.execute_script(
                "const invoke = window.__QORB__.invoke;"
                "window.__lookup = 'pending';"
                "invoke('plugin:http|fetch',"
                "       {clientConfig: {method: 'GET', url: 'http://page.stall.invalid/'}})"
                "  .then((rid) => invoke('plugin:http|fetch_send', {rid}))"
                "  .then(() => { window.__lookup = 'answered'; },"
                "        (e) => { window.__lookup = String(e); });")
            time.sleep(0.5)
            self.assertEqual(app.driver.execute_script("return window.__lookup"), "pending")

        # Reports that crashes left: the next start sends them one after the other, and the
        # lookup of each send waits until the send's connection time-out (5 s). With as many as
        # the spool keeps, the sending outlasts the start of any build and the exit comes
        # during a lookup.
        data = pathlib.Path(tempfile.mkdtemp(prefix="qorb-crash-"))
        self.addCleanup(shutil.rmtree, data, True)
        spool = data / "net.qorb.app" / "crash-reports"
        spool.mkdir(parents=True)
        reports = [spool / f"crash-{1700000000 + i}-1.json" for i in range(20)]
        for report in reports:
            report.write_text("{}")

        def reports_stay(_app):
            self.assertTrue(all(r.exists() for r in reports), "the reports stay for the next start")

        return [
            ("a page fetch", {}, page_fetch, None),
            ("pending crash reports",
             {"XDG_DATA_HOME": str(data), "QORB_CRASH_DSN": "http://crash.stall.invalid/r"},
             lambda app: None, reports_stay),
        ]

    def test_exit_from_the_page_during_a_name_lookup(self):
        for kind, env, prepare, after in self.lookup_kinds():
            with self.subTest(kind):
                app = self.start(env={**env, **stalled_lookups(os.environ["QORB_BINARY"])})
                self.page_loaded(app)
                assert_lookups_stall(app)
                prepare(app)
                start = self.exit_soon(app)
                self.assert_ended_cleanly(app)
                took = time.monotonic() - start
                print(f"exit with {kind} in its name lookup: {took:.2f} s", file=sys.stderr)
                # The lookup takes 600 s: an exit that waited for it would take that long.
                self.assertLess(took, 10)
                if after:
                    after(app)
                app.stop()


if __name__ == "__main__":
    qorb_gui.main()
