"""The connect road through the real window: the real qorb and qorb-daemon, a wireguard-go peer.

The service runs in the client namespace of the namespace fixture (qorb_fixture.py), qorb in
the same namespace and sandbox, driven through WebDriver with a system tray (qorb_gui.py). The
test takes the road a user takes: the peer is added as a server through the page, the switch
connects, the screen says Connected and the tray's bar turns green, a ping crosses the tunnel,
the tray's item disconnects and connects, a DNS filter reaches the service's resolver file, a
speed test runs against loopback providers, the service is killed (the page says it is not
reachable) and started again (the page recovers), and the language changes the tray's texts.
Screenshots of every screen go to <artifacts>/road/. Needs root.
"""
import os
import pathlib
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import qorb_gui  # noqa: E402
from qorb_fixture import PEER_ADDR, Topology, screen_pixel  # noqa: E402
from qorb_page import Page, SpeedFixture  # noqa: E402

# Status bar colours of the tray image, by connection code.
GREEN, RED = (107, 158, 138), (192, 0, 0)
# Tray menu rows reached with Down from the top (separators are skipped).
CONNECT_ROW = 2


def near(a, b, slack=6):
    return all(abs(x - y) <= slack for x, y in zip(a, b))


class RoadTest(qorb_gui.TestCase):
    def tray_bar(self, app):
        """The colour in the middle of the status bar of the docked tray icon (the bar covers rows
        26 to 29 of the 32-pixel image; the tray may show it scaled)."""
        x, y, w, h = app.tray.icon_geometry()
        return screen_pixel(app.env["DISPLAY"], x + w // 2, y + (h * 55) // 64)

    def wait_tray_bar(self, app, colour, what):
        return qorb_gui.wait_until(lambda: near(self.tray_bar(app), colour) and self.tray_bar(app), 30, what)

    def choose_in_tray(self, app, row):
        self.open_tray_menu(app)
        app.keys(*(["Down"] * row), "Return")
        qorb_gui.wait_until(lambda: not app.tray.menu_open(), 30, "the tray menu to close")

    def open_tray_menu(self, app):
        app.tray.click()
        qorb_gui.wait_until(app.tray.menu_open, 30, "the tray menu")

    def tray_menu_width(self, app):
        """The width of the tray's pop-up menu, which follows the texts of its items."""
        self.open_tray_menu(app)
        tree = subprocess.run(["xwininfo", "-root", "-tree"], env=app.env, capture_output=True, text=True).stdout
        name = re.escape(app.tray.program)
        widths = []
        for window, w, h in re.findall(rf'^\s*(0x[0-9a-f]+) "{name}": \("{name}" "[^"]*"\)\s+(\d+)x(\d+)', tree, re.M):
            if (int(w), int(h)) in ((10, 10), (450, 715)):
                continue  # the application's hidden leader and its main window
            info = subprocess.run(["xwininfo", "-id", window], env=app.env, capture_output=True, text=True).stdout
            if "Map State: IsViewable" in info:
                widths.append(int(w))
        app.keys("Escape")
        qorb_gui.wait_until(lambda: not app.tray.menu_open(), 30, "the tray menu to close")
        return max(widths)

    def test_connect_road(self):
        self.require_root()
        build = pathlib.Path(os.environ["QORB_BINARY"]).resolve().parents[1]
        shots = pathlib.Path(os.environ.get("QORB_GUI_ARTIFACTS", "gui-artifacts")).resolve() / "road"
        topo = Topology(build)
        self.addCleanup(topo.close)
        topo.up()
        topo.start_daemon()
        topo.enter_client()
        speed = SpeedFixture()
        self.addCleanup(speed.close)
        os.environ["QORB_BINARY"] = str(topo.app_launcher(own_home=False))

        app = self.start(tray=True)
        page = Page(app.driver, shots)
        app.tray.wait_docked()
        page.wait_service(True)
        page.shot("connect-no-server")

        # The key the peer must know, read where a user reads it, then the peer as a server.
        topo.allow_client(page.public_key())
        page.add_server("Lab peer", "Lab, Rack 1", topo.client_config_text())
        page.shot("servers")

        page.tab("connect")
        page.click("#vpn-switch")
        page.wait_state("connected", 30)
        page.wait_stats()
        page.shot("connect-connected")
        self.wait_tray_bar(app, GREEN, "the green bar in the tray")
        subprocess.run(["ping", "-c", "3", "-W", "2", PEER_ADDR], check=True, capture_output=True)

        self.choose_in_tray(app, CONNECT_ROW)
        page.wait_state("disconnected", 30)
        self.wait_tray_bar(app, RED, "the red bar in the tray")
        self.choose_in_tray(app, CONNECT_ROW)
        page.wait_state("connected", 30)
        width_en = self.tray_menu_width(app)

        page.tab("settings")
        page.shot("settings")
        resolver = topo.resolver_file
        before = resolver.read_text() if resolver.exists() else ""
        page.click("#dns-ads")
        qorb_gui.wait_until(lambda: resolver.exists() and resolver.read_text() != before, 30,
                            "the DNS filter to reach the resolver file")
        page.wait_state("connected", 30)

        page.set_providers(speed.providers())
        page.tab("speed")
        started = time.monotonic()
        page.click("#st-button")
        # Any end counts, so a run that ends wrongly fails here at once with what the page shows.
        page.wait_js("return ['done', 'error', 'cancelled'].includes(document.querySelector('.speed').dataset.phase)", 60)
        print(f"speed test: {page.describe()['speed']} after {time.monotonic() - started:.1f} s")
        page.shot("speedtest")
        self.assertEqual(page.describe()["speed"], "done", page.describe())

        topo.kill_daemon()
        page.wait_service(False)
        page.tab("connect")
        page.shot("connect-unreachable")
        topo.start_daemon()
        page.wait_service(True)
        page.wait_state("connected", 30)  # the service brings the saved tunnel back itself

        page.tab("settings")
        page.select_language("de")
        page.wait_js("return document.getElementById('tab-settings').textContent.includes('Einstellungen')", 10)
        page.shot("settings-de")
        width_de = self.tray_menu_width(app)
        self.assertNotEqual(width_de, width_en, "the tray menu kept the English texts")
        page.tab("connect")
        page.shot("connect-de")


if __name__ == "__main__":
    unittest.main(verbosity=2)
