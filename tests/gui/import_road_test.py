"""An imported file reaches the tunnel as it is written: the real qorb and qorb-daemon, a
wireguard-go peer (the namespace fixture of qorb_fixture.py).

The peer is added from a file with its own DNS server, a small MTU, keep-alive switched off and a
bare address; after the switch connects, the service's resolver file names the file's DNS
server, the tunnel device has the file's MTU, the saved configuration has no keep-alive, and a
ping crosses the tunnel. On the servers screen the peer, which answers TCP only by refusing,
shows the time of that refusal. Needs root.
"""
import json
import os
import pathlib
import subprocess
import sys
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import qorb_gui  # noqa: E402
from qorb_fixture import CLIENT_ADDR, ENDPOINT, PEER_ADDR, Topology  # noqa: E402
from qorb_page import Page  # noqa: E402


class ImportRoadTest(qorb_gui.TestCase):
    def test_the_file_reaches_the_tunnel(self):
        self.require_root()
        build = pathlib.Path(os.environ["QORB_BINARY"]).resolve().parents[1]
        topo = Topology(build)
        self.addCleanup(topo.close)
        topo.up()
        topo.start_daemon()
        topo.enter_client()
        os.environ["QORB_BINARY"] = str(topo.app_launcher(own_home=False))

        app = self.start()
        page = Page(app.driver)
        page.wait_service(True)
        topo.allow_client(page.public_key())
        page.add_server("Lab peer", "Lab", (
            f"[Interface]\nAddress = {CLIENT_ADDR}\nDNS = {PEER_ADDR}, lab.example\nMTU = 1280\n\n"
            f"[Peer]\nPublicKey = {topo.peer_public}\nPresharedKey = {topo.psk}\nEndpoint = {ENDPOINT}\n"
            "AllowedIPs = 10.66.0.0/24\nPersistentKeepalive = 0\n"))
        badge = page.wait_js("const b = document.querySelector('#server-list .badge');"
                             "return b && b.textContent !== '…' && b.textContent", 20)
        self.assertTrue(badge.endswith(" ms"), f"the peer's refusal shows as {badge!r}")

        page.tab("connect")
        page.click("#vpn-switch")
        page.wait_state("connected", 30)
        subprocess.run(["ping", "-c", "3", "-W", "2", PEER_ADDR], check=True, capture_output=True)

        self.assertEqual(topo.resolver_file.read_text(), f"nameserver {PEER_ADDR}\n")
        links = subprocess.run(["ip", "-o", "link", "show"], check=True, capture_output=True, text=True).stdout
        self.assertRegex(links, r"\d+: utun\d+: .* mtu 1280 ")
        saved = [json.loads(p.read_text()) for p in topo.root.rglob("state.json")]
        self.assertEqual(len(saved), 1, saved)
        config = saved[0]["last_config"]
        self.assertEqual([config["addresses"], config["dns"], config["mtu"], config["keepalive"]],
                         [[f"{CLIENT_ADDR}/32"], [PEER_ADDR], 1280, None])


if __name__ == "__main__":
    unittest.main(verbosity=2)
