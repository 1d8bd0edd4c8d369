"""One qorb per user: a second launch hands over to the first, which comes forward. A local
client that connects to the instance socket and says nothing holds neither a launch nor the
quit, and a launch that the first instance read but never took (it was ending) comes up as the
first instance itself."""
import fcntl
import json
import os
import socket
import subprocess
import sys
import tempfile
import shutil
import time

import qorb_gui

SOCKET = "net.qorb.app.sock"
LOCK = "net.qorb.app.lock"
QUIT_LIMIT = 2.0  # seconds from the page's exit to the status (of a build without sanitizers)
TAKEN = b"!"  # the first instance's word that it took a launch


def unix_connection(path):
    connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    connection.settimeout(10)
    connection.connect(path)
    return connection


def hand_over(path, args):
    """Speaks as a later launch to the instance listening at `path`: True once it took the
    launch, False when it said nothing; None when nobody listens there."""
    try:
        connection = unix_connection(path)
    except OSError:
        return None
    with connection:
        connection.sendall(json.dumps({"args": args, "cwd": "/"}).encode())
        connection.shutdown(socket.SHUT_WR)
        try:
            return connection.recv(1) == TAKEN
        except OSError:
            return False


class SingleInstanceTest(qorb_gui.TestCase):
    def test_second_launch_brings_the_first_forward_and_exits(self):
        app = self.start()
        app.close_window()
        qorb_gui.wait_until(lambda: not app.window_mapped(), 30, "the window to hide")
        self.assertEqual(app.second_instance(), 0)
        qorb_gui.wait_until(app.window_mapped, 30, "the first window to come forward")
        # Still the one window of the one process.
        self.assertEqual(app.invoke("vpn_get_app_version"), "0.9.2")

    def test_silent_local_clients_do_not_hold_the_quit(self):
        app = self.start()
        self.assertEqual(app.invoke("vpn_get_app_version"), "0.9.2")
        path = os.path.join(app.env["XDG_RUNTIME_DIR"], SOCKET)
        silent = unix_connection(path)
        self.addCleanup(silent.close)
        half = unix_connection(path)
        self.addCleanup(half.close)
        half.sendall(b'{"args": ["qorb"')
        time.sleep(0.5)  # both are in the listener's hands
        app.driver.execute_script(
            "setTimeout(() => window.__QORB__.invoke('plugin:process|exit', {code: 0}), 200);")
        start = time.monotonic() + 0.2
        status = app.exit_status(timeout=60)
        took = time.monotonic() - start
        print(f"exit with two silent clients on the instance socket: {took:.2f} s",
              file=sys.stderr)
        self.assertEqual(status, 0)
        self.assertLess(took, QUIT_LIMIT)

    def test_a_launch_the_ending_instance_did_not_take_comes_up_as_the_first(self):
        # The display and environment of a driven run; the launch gets folders of its own.
        app = self.start()
        folder = tempfile.mkdtemp(prefix="qorb-launch-")
        self.addCleanup(shutil.rmtree, folder, True)
        runtime = os.path.join(folder, "runtime")
        os.mkdir(runtime, 0o700)
        home = os.path.join(folder, "home")
        os.mkdir(home)
        env = dict(app.env, XDG_RUNTIME_DIR=runtime, HOME=home,
                   XDG_DATA_HOME=os.path.join(home, "data"),
                   XDG_CONFIG_HOME=os.path.join(home, "config"),
                   XDG_CACHE_HOME=os.path.join(home, "cache"), TMPDIR=folder)
        path = os.path.join(runtime, SOCKET)

        # The instance that is ending: it holds the lock and hears the launch, but its main
        # loop has gone, so nothing takes it; it lets the lock go a moment later.
        lock = open(os.path.join(runtime, LOCK), "w")
        self.addCleanup(lock.close)
        fcntl.flock(lock, fcntl.LOCK_EX)
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(listener.close)
        listener.bind(path)
        listener.listen(8)
        listener.settimeout(60)
        with open(os.path.join(folder, "qorb.stderr"), "w") as stderr:
            launch = subprocess.Popen([app.binary], env=env, stderr=stderr)

        def end_launch():
            if launch.poll() is None:
                launch.terminate()
                try:
                    launch.wait(10)
                except subprocess.TimeoutExpired:
                    launch.kill()
                    launch.wait(10)
        self.addCleanup(end_launch)
        connection, _ = listener.accept()
        with connection:
            connection.settimeout(10)
            message = b""
            while chunk := connection.recv(4096):
                message += chunk
        self.assertEqual(json.loads(message)["args"], [app.binary])
        time.sleep(0.5)
        os.unlink(path)
        listener.close()
        lock.close()

        # It has not ended on the word of a window that will not come: it is the first now,
        # and its live main loop takes the next launch.
        qorb_gui.wait_until(lambda: hand_over(path, ["qorb", "--next"]), 60,
                            "the launch to come up and take the next one")
        self.assertIsNone(launch.poll(), "the launch ended")


if __name__ == "__main__":
    qorb_gui.main()
