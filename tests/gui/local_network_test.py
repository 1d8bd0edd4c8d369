"""What the page says about the local network, against the routes the real service sets up.

The real qorb and qorb-daemon in the namespace fixture (qorb_fixture.py), a wireguard-go peer,
and an IPv6 network beside the client's IPv4 one. For each form of AllowedIPs, with the
allow-local-network switch off and on, the test connects through the page, reads the switch's
hint and the note the settings show for the chosen server, and asks the client's routing
(`ip route get`, in the client's namespace) where four addresses go: one on the client's own
network and one in another private range, of each family, and one in a private range the
server's AllowedIPs name. The table below says each text beside the routes it claims; one
service and one window serve every row, reconnecting between them. Needs root.
"""
import os
import pathlib
import re
import subprocess
import sys
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import qorb_gui  # noqa: E402
from qorb_fixture import Topology  # noqa: E402
from qorb_page import Page  # noqa: E402

OWN_V4, OTHER_V4, NAMED_V4 = "198.18.0.1", "192.168.77.1", "10.66.0.5"
OWN_V6, OTHER_V6 = "fd18::1", "fd99::1"
ADDRESSES = (OWN_V4, OTHER_V4, NAMED_V4, OWN_V6, OTHER_V6)
L, T = "outside", "tunnel"

HINT = ("The network this computer is on always stays reachable outside the tunnel. On: the other private ranges "
        "(10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, and IPv6 outside 2000::/3) bypass the tunnel as well, except "
        "those a server's AllowedIPs name. Off: they go through the tunnel.")
OWN = " The network this computer is on still stays reachable outside the tunnel."

# Server name, AllowedIPs, the note its settings show (None: only the hint speaks for it), and
# where the addresses go (own, other and named IPv4, own and other IPv6) with the switch off, on.
FORMS = [
    ("Split halves", "0.0.0.0/1, 128.0.0.0/1, ::/1, 8000::/1",
     "Does not apply to Split halves: its AllowedIPs 0.0.0.0/1, 128.0.0.0/1, ::/1, 8000::/1 hold every address, so "
     "the other private ranges go through the tunnel whatever this switch says." + OWN,
     {False: (L, T, T, L, T), True: (L, T, T, L, T)}),
    ("Lab and IPv6", "10.66.0.0/24, ::/0",
     "Applies to Lab and IPv6 for IPv4 only: its AllowedIPs ::/0 hold every IPv6 address, so the other private IPv6 "
     "ranges go through the tunnel whatever this switch says." + OWN,
     {False: (L, T, T, L, T), True: (L, L, T, L, T)}),
    ("Everything", "0.0.0.0/0, ::/0",
     "Does not apply to Everything: its AllowedIPs hold 0.0.0.0/0 and are used as they are. The switch applies only "
     "to servers without 0.0.0.0/0.",
     {False: (L, T, T, L, T), True: (L, T, T, L, T)}),
    ("Lab only", "10.66.0.0/24", None,
     {False: (L, T, T, L, T), True: (L, L, T, L, L)}),
]


class LocalNetworkTest(qorb_gui.TestCase):
    def where(self, address, local_device):
        """Where the client's routing sends `address`: out of the local device or into the tunnel."""
        line = subprocess.run(["ip", "-o", "route", "get", address], check=True, capture_output=True,
                              text=True).stdout
        device = re.search(r"\bdev (\S+)", line).group(1)
        if device == local_device:
            return L
        self.assertTrue(device.startswith("utun"), line)
        return T

    def settings_texts(self, page):
        return page.js("const note = document.getElementById('allow-local-note');"
                       "return [document.querySelector('#allow-local-label + .setting-hint').textContent,"
                       " note.hidden ? null : note.textContent]")

    def test_each_note_says_what_the_routes_do(self):
        self.require_root()
        build = pathlib.Path(os.environ["QORB_BINARY"]).resolve().parents[1]
        topo = Topology(build)
        self.addCleanup(topo.close)
        topo.up()
        client, router, local_device = topo.ns["c"], topo.ns["r"], f"qc{topo.id}"
        topo.ns_run(router, "ip", "-6", "addr", "add", "fd18::1/64", "dev", f"qrc{topo.id}", "nodad")
        topo.ns_run(client, "ip", "-6", "addr", "add", "fd18::2/64", "dev", local_device, "nodad")
        topo.ns_run(client, "ip", "-6", "route", "add", "default", "via", "fd18::1")
        topo.start_daemon()
        topo.enter_client()
        os.environ["QORB_BINARY"] = str(topo.app_launcher(own_home=False))

        app = self.start()
        shots = pathlib.Path(os.environ.get("QORB_GUI_ARTIFACTS", "gui-artifacts")).resolve() / "local-network"
        page = Page(app.driver, shots)
        page.wait_service(True)
        topo.allow_client(page.public_key())
        for name, allowed, _, _ in FORMS:
            page.add_server(name, "Lab", topo.client_config_text().replace("AllowedIPs = 10.66.0.0/24",
                                                                           f"AllowedIPs = {allowed}"))
        self.assertFalse(app.invoke("vpn_get_allow_local_network"))

        # The connect screen stays in front; the other screens are read and clicked through the page.
        page.tab("connect")
        for allow in (False, True):
            if allow:
                page.js("document.getElementById('allow-local').click()")
                qorb_gui.wait_until(lambda: app.invoke("vpn_get_allow_local_network"), 10, "the switch to reach the service")
            for name, allowed, note, routes in FORMS if not allow else reversed(FORMS):
                with self.subTest(allowed=allowed, allow=allow):
                    page.js("[...document.querySelectorAll('.server-pick')]"
                            "  .find((b) => b.querySelector('.server-name').textContent === arguments[0]).click()", name)
                    self.assertEqual(self.settings_texts(page), [HINT, note])
                    page.click("#vpn-switch")
                    page.wait_state("connected", 30)
                    try:
                        shown = {address: self.where(address, local_device) for address in ADDRESSES}
                        self.assertEqual(shown, dict(zip(ADDRESSES, routes[allow])))
                    finally:
                        page.click("#vpn-switch")
                        page.wait_state("disconnected", 30)
        page.tab("settings")
        page.js("document.getElementById('allow-local').scrollIntoView({block: 'center'})")
        page.shot("settings-lab-only")


if __name__ == "__main__":
    unittest.main(verbosity=2)
