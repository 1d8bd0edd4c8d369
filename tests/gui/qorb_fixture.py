"""The whole product on one machine, for GUI road tests and the application demo.

    client namespace                router namespace         peer namespace
    qorb-daemon --daemon (sandbox)  forwards 198.18/15       wireguard-go, 10.66.0.1
    qorb (sandbox, WebDriver)       198.18.0.1 / 198.19.0.1  198.19.0.2:51820
    198.18.0.2

Needs root. Names carry the process id and a counter (as tests/lib's fixture names them, so the
namespace script sweeps what a killed run left behind); everything made here is removed by
close(), and only processes started here are ended, by their pid. The calling process joins the client namespace
(enter_client), so WebKitWebDriver, qorb and the test's own probes all run there; the X display
is reached through its file-system socket, which namespaces do not hide.
"""
import ctypes
import os
import pathlib
import shutil
import signal
import subprocess
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[2]
SANDBOX = REPO / "tests" / "tools" / "qorb-sandbox"
NETNS_ADD = REPO / "tests" / "tools" / "qorb-netns-add"
CLONE_NEWNET = 0x40000000
PEER_ADDR = "10.66.0.1"
CLIENT_ADDR = "10.66.0.2"
ENDPOINT = "198.19.0.2:51820"


def run(*cmd, check=True, capture=False, input=None):
    r = subprocess.run(cmd, check=check, text=True, input=input,
                       stdout=subprocess.PIPE if capture else None, stderr=subprocess.PIPE if capture else None)
    return r.stdout if capture else r


def wait_until(what, probe, limit=20.0, step=0.1):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        value = probe()
        if value:
            return value
        time.sleep(step)
    raise TimeoutError(f"waited {limit:.0f} s for {what}")


class Topology:
    made_here = 0  # the counter in the names: never the same name twice in one process

    def __init__(self, build_dir):
        self.build = pathlib.Path(build_dir)
        self.id = f"{os.getpid()}x{Topology.made_here}"
        Topology.made_here += 1
        self.ns = {k: f"qorb-{k}{self.id}" for k in ("c", "r", "p")}
        self.wg_if = f"qwg{self.id}"
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="qorb-gui."))
        self.root = self.work / "root"
        self.procs = []
        self.daemon = None
        self.peer = None
        self.made = []

    # --- network ---------------------------------------------------------------------------

    def up(self):
        c, r, p = self.ns["c"], self.ns["r"], self.ns["p"]
        # Each with its loopback up and its own resolv.conf; the names carry our pid, so close()
        # may delete all of them whatever the script got to.
        self.made = [c, r, p]
        run(str(NETNS_ADD), c, r, p)
        i = self.id
        run("ip", "link", "add", f"qc{i}", "netns", c, "type", "veth", "peer", "name", f"qrc{i}", "netns", r)
        run("ip", "link", "add", f"qp{i}", "netns", p, "type", "veth", "peer", "name", f"qrp{i}", "netns", r)
        for ns, dev, addr in ((c, f"qc{i}", "198.18.0.2/30"), (r, f"qrc{i}", "198.18.0.1/30"),
                              (r, f"qrp{i}", "198.19.0.1/30"), (p, f"qp{i}", "198.19.0.2/30")):
            self.ns_run(ns, "ip", "addr", "add", addr, "dev", dev)
            self.ns_run(ns, "ip", "link", "set", dev, "up")
        self.ns_run(r, "sysctl", "-qw", "net.ipv4.ip_forward=1")
        self.ns_run(c, "ip", "route", "add", "default", "via", "198.18.0.1")
        self.ns_run(p, "ip", "route", "add", "default", "via", "198.19.0.1")
        self.start_peer()
        return self

    def ns_run(self, ns, *cmd, **kw):
        return run("ip", "netns", "exec", ns, *cmd, **kw)

    def start_peer(self):
        p = self.ns["p"]
        key = self.work / "peer.key"
        old = os.umask(0o077)
        try:
            key.write_text(run("wg", "genkey", capture=True))
            (self.work / "psk").write_text(run("wg", "genpsk", capture=True))
        finally:
            os.umask(old)
        self.peer_public = run("wg", "pubkey", capture=True, input=key.read_text()).strip()
        self.psk = (self.work / "psk").read_text().strip()
        env = dict(os.environ, WG_PROCESS_FOREGROUND="1", WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD="1")
        # Our own name: a socket there is an earlier process's, and `wg` would find it dead.
        pathlib.Path(f"/var/run/wireguard/{self.wg_if}.sock").unlink(missing_ok=True)
        with open(self.work / "wireguard-go.log", "w") as log:
            self.peer = subprocess.Popen(["ip", "netns", "exec", p, "wireguard-go", self.wg_if], env=env,
                                         stdout=log, stderr=subprocess.STDOUT)
        wait_until("the peer's interface", lambda: subprocess.run(
            ["ip", "netns", "exec", p, "ip", "link", "show", self.wg_if], capture_output=True).returncode == 0, 10)
        self.ns_run(p, "wg", "set", self.wg_if, "private-key", str(key), "listen-port", "51820")
        self.ns_run(p, "ip", "addr", "add", f"{PEER_ADDR}/24", "dev", self.wg_if)
        self.ns_run(p, "ip", "link", "set", self.wg_if, "up")

    def allow_client(self, client_public):
        self.ns_run(self.ns["p"], "wg", "set", self.wg_if, "peer", client_public, "preshared-key",
                    str(self.work / "psk"), "allowed-ips", f"{CLIENT_ADDR}/32")

    def client_config_text(self):
        """The configuration a server operator hands to the user of this device."""
        return (f"[Interface]\nAddress = {CLIENT_ADDR}/32\n\n[Peer]\nPublicKey = {self.peer_public}\n"
                f"PresharedKey = {self.psk}\nEndpoint = {ENDPOINT}\nAllowedIPs = 10.66.0.0/24\n")

    # --- the service -------------------------------------------------------------------------

    @property
    def socket(self):
        return self.root / "run" / "daemon.sock"

    @property
    def resolver_file(self):
        return self.root / "resolver" / "qorb"

    def start_daemon(self):
        self.root.mkdir(exist_ok=True)
        with open(self.work / "daemon.log", "a") as log:
            self.daemon = subprocess.Popen(
                ["ip", "netns", "exec", self.ns["c"], str(SANDBOX), str(self.root),
                 str(self.build / "daemon" / "qorb-daemon"), "--daemon"], stdout=log, stderr=subprocess.STDOUT)
        wait_until("the service's socket", lambda: self.socket.is_socket() or self.daemon.poll() is not None, 15)
        if self.daemon.poll() is not None:
            raise RuntimeError("qorb-daemon ended at start:\n" + (self.work / "daemon.log").read_text())

    def kill_daemon(self):
        if self.daemon and self.daemon.poll() is None:
            self.daemon.send_signal(signal.SIGKILL)
            self.daemon.wait(10)
        self.daemon = None

    # --- the application ---------------------------------------------------------------------

    def enter_client(self):
        """This process (and what it starts from now on) joins the client namespace."""
        libc = ctypes.CDLL(None, use_errno=True)
        fd = os.open(f"/run/netns/{self.ns['c']}", os.O_RDONLY)
        try:
            if libc.setns(fd, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
        finally:
            os.close(fd)

    def app_launcher(self, own_home=True):
        """A program WebKitWebDriver can start: qorb inside the service's sandbox (so it finds the
        service's socket at its fixed path). It is called `qorb`, as the window's class says.
        With own_home, a home of its own, so nothing of the user's data is touched."""
        home = self.work / "home"
        home.mkdir(exist_ok=True)
        (self.work / "bin").mkdir(exist_ok=True)
        launcher = self.work / "bin" / "qorb"
        env = (f"export HOME='{home}' XDG_DATA_HOME='{home}/data' XDG_CONFIG_HOME='{home}/config' "
               f"XDG_CACHE_HOME='{home}/cache' XDG_RUNTIME_DIR='{home}/run'\nmkdir -p -m 700 '{home}/run'\n")
        launcher.write_text(
            "#!/bin/sh\n" + (env if own_home else "") +
            f"exec '{SANDBOX}' '{self.root}' '{self.build / 'app' / 'qorb'}' \"$@\"\n")
        launcher.chmod(0o755)
        return launcher

    def close(self):
        self.kill_daemon()
        if self.peer and self.peer.poll() is None:
            self.peer.terminate()
            try:
                self.peer.wait(10)
            except subprocess.TimeoutExpired:
                self.peer.kill()
        for ns in self.made:
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
            shutil.rmtree(pathlib.Path("/etc/netns") / ns, ignore_errors=True)
        try:
            os.unlink(f"/var/run/wireguard/{self.wg_if}.sock")
        except FileNotFoundError:
            pass
        shutil.rmtree(self.work, ignore_errors=True)


def screen_pixel(display, x, y):
    """The (r, g, b) the X server shows at (x, y) of the screen of `display` (":99")."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XGetImage.restype = ctypes.c_void_p
    x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                              ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    x11.XGetPixel.restype = ctypes.c_ulong
    x11.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay(display.encode())
    if not dpy:
        raise RuntimeError(f"cannot open display {display}")
    try:
        image = x11.XGetImage(dpy, x11.XDefaultRootWindow(dpy), x, y, 1, 1, 0xFFFFFFFF, 2)  # ZPixmap
        if not image:
            raise RuntimeError("XGetImage failed")
        pixel = x11.XGetPixel(image, 0, 0)  # one pixel's image is left to the process's end
        return ((pixel >> 16) & 255, (pixel >> 8) & 255, pixel & 255)
    finally:
        x11.XCloseDisplay(dpy)
