"""GUI test harness: drives the real `qorb` through WebDriver on a private virtual display.

Every GUI test program of the application builds on this module; this docstring is its manual.

Writing a test program (tests/gui/<name>_test.py; add <name>_test to the list in
tests/gui/CMakeLists.txt):

    import qorb_gui

    class WindowTest(qorb_gui.TestCase):
        def test_version(self):
            app = self.start()                       # Xvfb + qorb --automation via the driver
            self.assertEqual(app.invoke("vpn_get_app_version"), "0.9.2")

    if __name__ == "__main__":
        qorb_gui.main()

Beside self.start: self.check(app, rows) calls commands from the page and compares each value
or rejection text; self.require_root() skips (fails under CI=true) a test that needs root.

self.start(tray=True) docks a tray host; self.start(env={...}) adds to qorb's environment (after
the variables a run removes, such as DBUS_SESSION_BUS_ADDRESS); QORB_GUI_PRELOAD in it becomes
qorb's LD_PRELOAD, and no other program's.

What `self.start(**options)` gives (a QorbApp, stopped after the test whatever happens):
  app.driver                  the selenium WebDriver session (page = the main window's view)
  app.invoke(name, args={})   calls a command from the page; returns its value or raises
                              qorb_gui.CommandError(text) when the page's promise is rejected
  app.record_events(*names)   from now on the page records these events;
  app.events(name=None)       ... returns them as [{"event": ..., "payload": ...}]
  app.wait_event(name, payload=ANY, timeout=30)  waits for a recorded event, returns it
  app.window_id(), app.window_mapped(), app.window_hints()   the main window seen from X
  app.window_icon()           (w, h, [(r, g, b, a), ...]) of the window's largest icon
  app.close_window()          a close request as the window manager's close button sends it
  app.tray                    the display's system tray (start(tray=True)): .wait_docked(),
                              .docked(), .click(count=1); the menu is then driven with
                              app.keys("Down", "Return")
  app.second_instance()       runs a second `qorb` for the same user; returns its exit status
  app.restart()               ends the driven `qorb` and starts it again for the same user
                              (same HOME and data), with a new driver session
  app.exit_status(timeout)    the exit status of the driven `qorb` once it has ended
  app.screenshot(name)        saves <artifacts>/<name>.png and returns its path
  app.env, app.home, app.data_dir, app.temp_dir   the environment and private folders of this
                              run (temp_dir is qorb's temporary directory, TMPDIR)
  wait_until(predicate, timeout, what)  bounded polling (module function)

Each run has its own Xvfb (-displayfd, so parallel runs never share a display), its own HOME,
XDG_RUNTIME_DIR, XDG_DATA_HOME and XDG_CONFIG_HOME, and ends only the processes it started,
by pid. `qorb` is started by WebKitWebDriver with its automation flag, through a small wrapper
that records its pid, standard error and exit status in the run's folder.

Environment (ctest sets the first two):
  QORB_BINARY      the qorb executable to drive: `qorb`, or `qorb_quiet_page` (the same
                   application with a page that calls nothing by itself)
  QORB_X11_TOOL    the x11_tool helper (close requests, clicks, keys, tray host)
  QORB_GUI_ARTIFACTS   where screenshots and logs go (default: ./gui-artifacts)
Run one program by hand:  QORB_BINARY=build/app/qorb QORB_X11_TOOL=build/tests/gui/x11_tool \\
  /usr/bin/python3 tests/gui/window_test.py -v
"""
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import warnings

from selenium import webdriver
from selenium.webdriver.remote.remote_connection import RemoteConnection
from selenium.webdriver.webkitgtk.service import Service

ANY = object()
DRIVER = "/usr/bin/WebKitWebDriver"
BROWSER_NAME = "qorb"  # the application's name in its automation session
AUTOMATION_FLAG = "--automation"
SESSION_TIMEOUT = 90   # seconds for any one driver request (session creation included)
SESSION_ATTEMPTS = 3   # launches tried when the machine, not qorb, stopped one
# What WebKit says on standard error when the inspector server cannot take the driver's port.
INSPECTOR_FAILED = "Failed to start remote inspector server"
# What qorb says when it cannot reach the test's display.
NO_DISPLAY = "cannot open the display"
SCRIPT_TIMEOUT = 30


class CommandError(Exception):
    """A command's rejection text."""


def wait_until(predicate, timeout=30, what="condition", interval=0.1):
    """Polls predicate() until it returns a true value (which is returned) or time runs out."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


def _run(argv, env, timeout=30):
    return subprocess.run(argv, env=env, capture_output=True, text=True, timeout=timeout)


class _Xvfb:
    def __init__(self):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp",
             "-screen", "0", "1280x1024x24"], pass_fds=(write_end,),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + 30
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([read_end], [], [], 0.5)
            if ready:
                chunk = os.read(read_end, 16)
                if not chunk:
                    break
                number += chunk
        os.close(read_end)
        if not number.endswith(b"\n"):
            self.stop()
            raise RuntimeError("Xvfb did not report its display")
        self.display = ":" + number.decode().strip()

    def stop(self):
        _end(self.process)


def _end(process, grace=5):
    if process and process.poll() is None:
        process.terminate()
        try:
            process.wait(grace)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(grace)


class TrayHost:
    """The display's system tray, as a desktop panel provides it."""

    def __init__(self, tool, env, program):
        self.tool, self.env, self.program = tool, env, program
        self.process = subprocess.Popen([tool, "tray-host"], env=env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self._lines = []
        self._lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()
        wait_until(lambda: "ready" in self._snapshot(), 30, "the tray host")

    def _read(self):
        for line in self.process.stdout:
            with self._lock:
                self._lines.append(line.strip())

    def _snapshot(self):
        with self._lock:
            return list(self._lines)

    def docked(self):
        """[(window, x, y, w, h)] of every icon docked so far."""
        out = []
        for line in self._snapshot():
            if line.startswith("docked "):
                _, window, x, y, w, h = line.split()
                out.append((window, int(x), int(y), int(w), int(h)))
        return out

    def wait_docked(self, timeout=30):
        return wait_until(self.docked, timeout, "a status icon in the tray")[-1]

    def icon_geometry(self):
        """(x, y, w, h) on the screen of the icon docked last (a status icon may dock anew)."""
        window = self.docked()[-1][0]
        info = _run(["xwininfo", "-id", window], self.env).stdout
        value = lambda label: int(re.search(rf"{label}:\s+(-?\d+)", info).group(1))
        return (value("Absolute upper-left X"), value("Absolute upper-left Y"),
                value("Width"), value("Height"))

    def click(self, count=1):
        x, y, w, h = self.icon_geometry()
        _run([self.tool, "click", str(x + w // 2), str(y + h // 2), str(count)], self.env)

    def menu_open(self):
        """True while the application's pop-up menu is on the screen."""
        tree = _run(["xwininfo", "-root", "-tree"], self.env).stdout
        pattern = rf'^\s*(0x[0-9a-f]+) "{re.escape(self.program)}": \("{re.escape(self.program)}" "[^"]*"\)\s+(\d+)x(\d+)'
        for window, w, h in re.findall(pattern, tree, re.M):
            if (int(w), int(h)) in ((10, 10), (450, 715)):
                continue  # the application's hidden leader and its main window
            info = _run(["xwininfo", "-id", window], self.env).stdout
            if "Map State: IsViewable" in info:
                return True
        return False

    def stop(self):
        if self.process.stdin:
            try:
                self.process.stdin.close()
            except OSError:
                pass
        _end(self.process)
        if self.process.stdout:
            self.process.stdout.close()


_WRAPPER = """#!/bin/sh
# Starts qorb for the driver and keeps its pid, standard error and exit status. What a test
# preloads (QORB_GUI_PRELOAD) goes to qorb alone, not to the driver.
if [ -n "$QORB_GUI_PRELOAD" ]; then export LD_PRELOAD="$QORB_GUI_PRELOAD"; fi
"$QORB_GUI_BINARY" "$@" 2>>"$QORB_GUI_RUN/qorb.stderr" &
child=$!
echo "$child" > "$QORB_GUI_RUN/qorb.pid"
trap 'kill -TERM "$child" 2>/dev/null' TERM INT
wait "$child"
status=$?
while kill -0 "$child" 2>/dev/null; do wait "$child"; status=$?; done
echo "$status" > "$QORB_GUI_RUN/qorb.status"
exit "$status"
"""


class QorbApp:
    WRAPPER = _WRAPPER  # the launch script the driver runs

    def __init__(self, name, tray=False, env=None):
        self.name = name
        self.binary = os.path.abspath(os.environ["QORB_BINARY"])
        self.tool = os.path.abspath(os.environ["QORB_X11_TOOL"])
        self.artifacts = os.path.abspath(os.environ.get("QORB_GUI_ARTIFACTS", "gui-artifacts"))
        os.makedirs(self.artifacts, exist_ok=True)
        self.run_dir = tempfile.mkdtemp(prefix="qorb-gui-")
        self.home = os.path.join(self.run_dir, "home")
        runtime_dir = os.path.join(self.run_dir, "runtime")
        self.data_dir = os.path.join(self.home, ".local", "share")
        self.temp_dir = os.path.join(self.run_dir, "tmp")
        for path in (self.home, self.data_dir, self.temp_dir):
            os.makedirs(path, exist_ok=True)
        os.makedirs(runtime_dir, mode=0o700)
        self.xvfb = _Xvfb()
        self.env = dict(os.environ)
        self.env.update({
            "DISPLAY": self.xvfb.display, "GDK_BACKEND": "x11", "NO_AT_BRIDGE": "1",
            "HOME": self.home, "XDG_RUNTIME_DIR": runtime_dir, "XDG_DATA_HOME": self.data_dir,
            "TMPDIR": self.temp_dir,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "LIBGL_ALWAYS_SOFTWARE": "1",
            # As root the engine's sandbox cannot start; the tests' pages are our own.
            "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1",
            "QORB_GUI_BINARY": self.binary, "QORB_GUI_RUN": self.run_dir,
        })
        for variable in ("WEBKIT_DISABLE_COMPOSITING_MODE", "WEBKIT_DISABLE_DMABUF_RENDERER",
                         "DBUS_SESSION_BUS_ADDRESS", "QORB_CRASH_DSN"):
            self.env.pop(variable, None)
        self.env.update(env or {})
        self.program = os.path.basename(self.binary)
        self.tray = TrayHost(self.tool, self.env, self.program) if tray else None
        self.wrapper = os.path.join(self.run_dir, "qorb-launch")
        with open(self.wrapper, "w") as f:
            f.write(self.WRAPPER)
        os.chmod(self.wrapper, 0o755)
        self.service = None
        self.driver = None
        try:
            self._start_driver()
        except BaseException:
            # The test never gets this object to stop: what was started ends here.
            self.stop()
            raise

    def _start_driver(self):
        RemoteConnection.set_timeout(SESSION_TIMEOUT)
        reasons = []
        for _ in range(SESSION_ATTEMPTS):
            reason = self._try_session()
            if reason is None:
                self.driver.set_script_timeout(SCRIPT_TIMEOUT)
                return
            print(f"qorb_gui: launching again: {reason}", file=sys.stderr, flush=True)
            reasons.append(reason)
        raise RuntimeError(f"no driver session in {SESSION_ATTEMPTS} launches: {reasons}")

    def _try_session(self):
        """Starts the driver and qorb through it: None once the session is there, or why this
        launch cannot give one and another may. The driver itself notices neither case and
        would wait until its request times out:
        - it picks a free port, lets it go and hands it to qorb for the web view's inspector
          server; on a busy machine another program can take the port first, and qorb says so
          on standard error;
        - qorb could not reach the test's display and ended.
        qorb ending for any other reason before the session is a failure of its own."""
        stderr = os.path.join(self.run_dir, "qorb.stderr")
        status = os.path.join(self.run_dir, "qorb.status")
        offset = os.path.getsize(stderr) if os.path.exists(stderr) else 0
        self.service = Service(executable_path=DRIVER, env=self.env,
                               log_path=os.path.join(self.run_dir, "driver.log"))
        self.service.start()
        options = webdriver.WebKitGTKOptions()
        options.binary_location = self.wrapper
        options.add_argument(AUTOMATION_FLAG)
        options.set_capability("browserName", BROWSER_NAME)
        outcome = {}

        def connect():
            try:
                outcome["driver"] = webdriver.Remote(self.service.service_url, options=options)
            except Exception as error:  # handed to the waiting thread
                outcome["error"] = error
        session = threading.Thread(target=connect, daemon=True)
        session.start()

        def said():
            if not os.path.exists(stderr):
                return ""
            with open(stderr, errors="replace") as f:
                f.seek(offset)
                return f.read()

        def why_not():
            if INSPECTOR_FAILED in said():
                return "the inspector server could not take the driver's port"
            if self._launch_ended():
                with open(status) as f:
                    return f"qorb ended with status {f.read().strip()} before the session"
            return None
        reason = None
        while session.is_alive() and reason is None:
            session.join(0.1)
            reason = why_not()
        if reason is None:
            if "error" in outcome:
                raise outcome["error"]
            self.driver = outcome["driver"]
            return None
        # Ending the driver ends the session request.
        self._stop_driver()
        self._end_qorb()
        session.join(SESSION_TIMEOUT)
        self._forget_qorb()
        output = said()
        if INSPECTOR_FAILED not in output and NO_DISPLAY not in output:
            raise RuntimeError(f"{reason}; its standard error:\n{output[-4000:]}")
        return reason

    # The page.

    def invoke(self, name, args=None):
        reply = self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "window.__QORB__.invoke(arguments[0], arguments[1]).then("
            "  (value) => done({ok: true, value: value === undefined ? null : value}),"
            "  (error) => done({ok: false, error: String(error)}));",
            name, args or {})
        if not reply["ok"]:
            raise CommandError(reply["error"])
        return reply["value"]

    def record_events(self, *names):
        self.driver.execute_script(
            "window.__qorbEvents = window.__qorbEvents || [];"
            "for (const name of arguments[0])"
            "  window.__QORB__.listen(name, (e) => window.__qorbEvents.push("
            "      {event: e.event, payload: e.payload}));", list(names))

    def events(self, name=None):
        recorded = self.driver.execute_script("return window.__qorbEvents || []") or []
        return [e for e in recorded if name is None or e["event"] == name]

    def wait_event(self, name, payload=ANY, timeout=30):
        def found():
            for event in self.events(name):
                if payload is ANY or event["payload"] == payload:
                    return event
            return None
        return wait_until(found, timeout, f'event "{name}"')

    # The window as the X server sees it.

    def window_id(self):
        def find():
            tree = _run(["xwininfo", "-root", "-tree"], self.env).stdout
            match = re.search(rf'^\s*(0x[0-9a-f]+) "QORB": \("{re.escape(self.program)}"', tree,
                              re.M)
            return match.group(1) if match else None
        return wait_until(find, 30, "the main window")

    def window_mapped(self):
        info = _run(["xwininfo", "-id", self.window_id()], self.env).stdout
        return "Map State: IsViewable" in info

    def window_hints(self):
        """{"decorations": int or None, "min": (w, h), "max": (w, h)} from the window's hints."""
        out = _run(["xprop", "-id", self.window_id(), "_MOTIF_WM_HINTS", "WM_NORMAL_HINTS"],
                   self.env).stdout
        hints = {"decorations": None, "min": None, "max": None}
        motif = re.search(r"_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = (.*)", out)
        if motif:
            fields = [int(v, 0) for v in motif.group(1).split(",")]
            if fields[0] & 2:  # the decorations field is set
                hints["decorations"] = fields[2]
        for key, label in (("min", "minimum"), ("max", "maximum")):
            size = re.search(rf"program specified {label} size: (\d+) by (\d+)", out)
            if size:
                hints[key] = (int(size.group(1)), int(size.group(2)))
        return hints

    def window_icon(self):
        """(width, height, [(r, g, b, a) per pixel]) of the largest icon the window carries, or
        None before it has one."""
        out = _run(["xprop", "-id", self.window_id(), "-notype", "32c", "_NET_WM_ICON"],
                   self.env).stdout
        if "=" not in out:
            return None
        words = [int(w) for w in out.split("=", 1)[1].replace(",", " ").split()]
        best, i = None, 0
        while i + 2 <= len(words) and words[i] > 0 and words[i + 1] > 0:
            w, h = words[i], words[i + 1]
            if best is None or w > best[0]:
                best = (w, h, i + 2)
            i += 2 + w * h
        if best is None:
            return None
        w, h, start = best
        argb = [v & 0xFFFFFFFF for v in words[start:start + w * h]]
        return w, h, [((v >> 16) & 255, (v >> 8) & 255, v & 255, v >> 24) for v in argb]

    def close_window(self):
        _run([self.tool, "close", self.window_id()], self.env)

    def keys(self, *names):
        _run([self.tool, "keys", *names], self.env)

    # The process.

    def second_instance(self, timeout=60):
        return _run([self.binary], self.env, timeout).returncode

    def restart(self):
        self._stop_driver()
        self._end_qorb()
        self._forget_qorb()
        self._start_driver()

    def _launch_ended(self):
        """True once the qorb of the latest launch has ended and its status is written (not a
        status of the launch before, written late)."""
        pid_path = os.path.join(self.run_dir, "qorb.pid")
        if not os.path.exists(os.path.join(self.run_dir, "qorb.status")):
            return False
        try:
            with open(pid_path) as f:
                os.kill(int(f.read()), 0)
        except ProcessLookupError:
            return True
        except (OSError, ValueError):  # not launched yet, or its pid half written
            return False
        return False

    def _forget_qorb(self):
        for leftover in ("qorb.pid", "qorb.status"):
            path = os.path.join(self.run_dir, leftover)
            if os.path.exists(path):
                os.remove(path)

    def exit_status(self, timeout=30):
        path = os.path.join(self.run_dir, "qorb.status")
        def read():
            if not os.path.exists(path):
                return None
            with open(path) as f:
                return f.read().strip()
        return int(wait_until(read, timeout, "qorb to end"))

    def screenshot(self, name):
        path = os.path.join(self.artifacts, f"{name}.png")
        self.driver.save_screenshot(path)
        return path

    def _stop_driver(self):
        if self.driver:
            try:
                self.driver.quit()
            except Exception:  # the application may already have ended
                pass
            self.driver = None
        if self.service:
            self.service.stop()
            self.service = None

    def stop(self):
        self._stop_driver()
        self._end_qorb()
        if self.tray:
            self.tray.stop()
        self.xvfb.stop()
        for log in ("qorb.stderr", "driver.log"):
            source = os.path.join(self.run_dir, log)
            if os.path.exists(source):
                shutil.copy(source, os.path.join(self.artifacts, f"{self.name}.{log}"))
        # The web view's helper processes can outlive qorb by a moment and still write their
        # shader cache into HOME, which makes a single removal fail half-way.
        def removed():
            shutil.rmtree(self.run_dir, ignore_errors=True)
            return not os.path.exists(self.run_dir)
        try:
            wait_until(removed, 10, f"{self.run_dir} to go", interval=0.2)
        except AssertionError:
            pass  # a folder left behind is no reason to fail the test

    def _end_qorb(self):
        path = os.path.join(self.run_dir, "qorb.pid")
        if not os.path.exists(path):
            return
        with open(path) as f:
            pid = int(f.read())
        status = os.path.join(self.run_dir, "qorb.status")
        deadline = time.monotonic() + 10
        for sig in (signal.SIGTERM, signal.SIGKILL):
            if os.path.exists(status):
                return
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                # Gone: its launcher writes the status a moment later, and a status written
                # after the next launch began would be taken for that launch's.
                deadline = time.monotonic() + 5
                while time.monotonic() < deadline and not os.path.exists(status):
                    time.sleep(0.05)
                return
            while time.monotonic() < deadline and not os.path.exists(status):
                time.sleep(0.1)
            deadline = time.monotonic() + 5


class TestCase(unittest.TestCase):
    def check(self, app, rows):
        """Calls each command from the page. rows: (command, args, expected value), or
        (command, args, CommandError(text)) for the rejection the page must see."""
        for name, args, expected in rows:
            with self.subTest(name, args=args):
                if isinstance(expected, CommandError):
                    with self.assertRaises(CommandError) as caught:
                        app.invoke(name, args)
                    self.assertEqual(str(caught.exception), str(expected))
                else:
                    self.assertEqual(app.invoke(name, args), expected)

    def require_root(self):
        """Skips a test that needs root (network namespaces, TUN, mounts); with CI=true a
        missing root is a failure."""
        if os.geteuid() != 0:
            if os.environ.get("CI") == "true":
                self.fail("needs root (network namespaces, TUN, mounts)")
            self.skipTest("needs root (network namespaces, TUN, mounts)")

    def start(self, app_class=None, **options):
        # Selenium 4.8 warns about its own capability conversion on every session (the test
        # runner resets warning filters per test, so this is set here).
        warnings.filterwarnings("ignore", category=DeprecationWarning, module="selenium")
        app = (app_class or QorbApp)(self.id().rsplit(".", 1)[-1], **options)
        self.addCleanup(app.stop)
        return app


def main():
    unittest.main(verbosity=2)
