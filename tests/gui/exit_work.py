"""Work in flight for the exit tests of lifetime_test.py: servers and services on loopback or in
the test's own folders that keep a transfer, a probe, a call or a child of qorb running for as
long as the test wants. Every process started here is ended by its pid."""
import http.server
import json
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import threading
import time


class _SpeedHandler(http.server.BaseHTTPRequestHandler):
    """/ping answers at once; /down sends a body that outlasts the test, quickly or one small
    piece every half second (/down/slow); /up takes an upload and reads it slowly."""
    protocol_version = "HTTP/1.1"
    LENGTH = 1 << 34

    def log_message(self, *_):
        pass

    def do_GET(self):
        if self.path == "/ping":
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        slow = self.path.startswith("/down/slow")
        self.send_response(200)
        self.send_header("Content-Length", str(self.LENGTH))
        self.end_headers()
        piece = b"x" * (64 if slow else 65536)
        deadline = time.monotonic() + 120
        try:
            while time.monotonic() < deadline:
                self.wfile.write(piece)
                if slow:
                    self.wfile.flush()
                    time.sleep(0.5)
        except OSError:
            pass
        self.close_connection = True

    def do_POST(self):
        left = int(self.headers.get("Content-Length", "0"))
        deadline = time.monotonic() + 120
        try:
            while left > 0 and time.monotonic() < deadline:
                chunk = self.rfile.read(min(left, 4096))
                if not chunk:
                    break
                left -= len(chunk)
                time.sleep(0.05)
        except OSError:
            pass
        self.close_connection = True


# What a sanitizer writes when it finds something.
FINDINGS = ("ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer",
            "AddressSanitizer:DEADLYSIGNAL")


def findings(app):
    """The sanitizer lines in what the driven qorb wrote to its standard error."""
    path = os.path.join(app.run_dir, "qorb.stderr")
    if not os.path.exists(path):
        return []
    with open(path, errors="replace") as f:
        return [line.rstrip() for line in f if any(marker in line for marker in FINDINGS)]


def trickle(wfile, body, interval, limit=120):
    """Writes `body` one byte at a time, `interval` seconds apart, for `limit` seconds at most;
    a client that goes away ends it quietly."""
    deadline = time.monotonic() + limit
    try:
        for byte in body:
            if time.monotonic() > deadline:
                break
            wfile.write(bytes([byte]))
            wfile.flush()
            time.sleep(interval)
    except OSError:
        pass


class LoopbackServer:
    """An HTTP server on a free loopback port, serving `handler` on threads of its own."""

    def __init__(self, handler):
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.base = f"http://127.0.0.1:{self.server.server_address[1]}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class SpeedServer(LoopbackServer):
    def __init__(self):
        super().__init__(_SpeedHandler)

    def config(self, download, duration):
        """The page's speed-test configuration (JSON text) with one provider here."""
        return json.dumps({
            "providers": [{"name": "loopback", "ping_url": f"{self.base}/ping",
                           "download_url": f"{self.base}{download}",
                           "upload_url": f"{self.base}/up"}],
            "ping_count": 1, "connect_timeout_ms": 5000, "test_duration_secs": duration,
            "warmup_secs": 0, "stream_count": 2, "progress_interval_ms": 100})


class FullListener:
    """A TCP port on loopback whose backlog is full: a further connection attempt is never
    answered, so a probe of it waits for its own time limit."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(0)
        self.port = self.listener.getsockname()[1]
        self.fillers = []
        for _ in range(8):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            try:
                s.connect(("127.0.0.1", self.port))
            except BlockingIOError:
                pass
            self.fillers.append(s)
        time.sleep(0.2)

    def close(self):
        for s in self.fillers:
            s.close()
        self.listener.close()


def _pids_in(path):
    try:
        return [int(word) for word in pathlib.Path(path).read_text().split()]
    except (OSError, ValueError):
        return []


def _end_pid_in(path):
    for pid in _pids_in(path):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


class SilentNotifications:
    """A session bus of the test's own on which the notification service is started on demand
    and never appears: every call to it waits until the caller's own time limit."""

    def __init__(self, folder):
        self.folder = pathlib.Path(folder)
        services = self.folder / "services"
        services.mkdir(parents=True)
        self.pid_file = self.folder / "notifications.pid"
        (services / "notifications.service").write_text(
            "[D-BUS Service]\nName=org.freedesktop.Notifications\n"
            f"Exec=/bin/sh -c 'echo $$ > {self.pid_file}; exec sleep 600'\n")
        socket_path = self.folder / "bus"
        config = self.folder / "bus.conf"
        config.write_text(f"""<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={socket_path}</listen>
  <servicedir>{services}</servicedir>
  <auth>EXTERNAL</auth>
  <limit name="service_start_timeout">600000</limit>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
""")
        self.bus = subprocess.Popen(["dbus-daemon", f"--config-file={config}", "--nofork",
                                     "--print-address"], stdout=subprocess.PIPE, text=True)
        self.address = self.bus.stdout.readline().strip()

    def started(self):
        return self.pid_file.exists()

    def close(self):
        _end_pid_in(self.pid_file)
        self.bus.kill()
        self.bus.wait(10)
        self.bus.stdout.close()


_SIDECAR = """#!/bin/sh
# Stands in for the service program beside qorb: "--daemon" never ends, "--install" and
# "--uninstall" take 20 s (longer than any exit, even a sanitized one) and then leave a mark.
trap '' PIPE
case "$1" in
  --daemon) echo $$ >> "{folder}/sidecar.pid"; exec sleep 600 ;;
  *) touch "{folder}/sidecar.started"; sleep 20; echo "$1" > "{folder}/sidecar.done"
     echo finished ;;
esac
"""


class SidecarCopy:
    """qorb copied into a folder of its own beside a stand-in of its sidecar, so the page's
    `shell|execute` of "sidecar/daemon" runs the stand-in."""

    def __init__(self, binary, folder):
        self.folder = pathlib.Path(folder)
        self.folder.mkdir(parents=True)
        self.binary = self.folder / pathlib.Path(binary).name
        shutil.copy2(binary, self.binary)
        sidecar = self.folder / "qorb-daemon"
        sidecar.write_text(_SIDECAR.format(folder=self.folder))
        sidecar.chmod(0o755)

    def started(self):
        return any((self.folder / name).exists() for name in ("sidecar.pid", "sidecar.started"))

    def running(self):
        """How many run as the service."""
        return len(_pids_in(self.folder / "sidecar.pid"))

    def done(self):
        path = self.folder / "sidecar.done"
        return path.read_text().strip() if path.exists() else None

    def close(self):
        _end_pid_in(self.folder / "sidecar.pid")
        shutil.rmtree(self.folder, ignore_errors=True)


def stalled_lookups(binary):
    """The environment of a qorb whose name server never answers: its lookups of names under
    "stall.invalid" wait 600 s (platform/http/testing/stalled_lookup.c, preloaded into qorb
    alone, after the sanitizer's runtime when qorb has one; ctest names the library in
    QORB_STALLED_LOOKUP)."""
    linked = subprocess.run(["ldd", binary], capture_output=True, text=True, timeout=30).stdout
    first = [line.split("=>", 1)[1].split()[0] for line in linked.splitlines()
             if "libasan.so" in line and "=>" in line]
    return {"QORB_GUI_PRELOAD": " ".join(first + [os.environ["QORB_STALLED_LOOKUP"]])}


def assert_lookups_stall(app):
    """Fails unless the stalled lookup is loaded into the driven qorb, so that no name of the
    test ever reaches a real name server."""
    with open(os.path.join(app.run_dir, "qorb.pid")) as f:
        pid = int(f.read())
    with open(f"/proc/{pid}/maps") as f:
        maps = f.read()
    if os.path.realpath(os.environ["QORB_STALLED_LOOKUP"]) not in maps:
        raise AssertionError("the stalled lookup is not loaded into qorb")


class SilentBus:
    """A session bus address with nothing behind it until listen(); from then on its socket
    takes every connection and answers nothing, not even the authentication. (What the toolkit
    connects to at start must fail at once, not hang: it is made to listen once qorb runs.)"""

    def __init__(self, folder):
        self.folder = pathlib.Path(folder)
        self.path = self.folder / "bus"
        self.address = f"unix:path={self.path}"
        self.listener = None
        self.lock = threading.Lock()
        self.connections = []

    def listen(self):
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(str(self.path))
        self.listener.listen(8)
        threading.Thread(target=self._accept, args=(self.listener,), daemon=True).start()

    def _accept(self, listener):
        while True:
            try:
                connection, _ = listener.accept()
            except OSError:
                return
            with self.lock:
                self.connections.append(connection)

    def connected(self):
        with self.lock:
            return bool(self.connections)

    def close(self):
        if self.listener:
            try:
                self.listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.listener.close()
        with self.lock:
            for connection in self.connections:
                connection.close()
