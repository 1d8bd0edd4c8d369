"""An imported file reaches the tunnel as it is written: the real qorb and qorb-daemon, a
wireguard-go peer (the namespace fixture of qorb_fixture.py).

The peer is added from a file with its own DNS server, a small MTU, keep-alive switched off and a
bare address; after the switch connects, the service's resolver file names the file's DNS
server, the tunnel device has the file's MTU, the saved configuration has no keep-alive, and a
ping crosses the tunnel. On the servers screen the peer, which answers TCP only by refusing,
shows the time of that refusal. Needs root.

Before that, without a service, the add dialog tells in each language what the service will do
otherwise than a file reads, keeps its buttons in view, says where it cuts a field, and shows no
key of a broken file; it shows an error and a note of each kind: a value in a shape that cannot
be a key, the real fault, a line named where its value cannot be shown, a list cut between
entries; the settings say what the local-network switch does for the server; screenshots of these
and of the servers screen go to <artifacts>/import/.
"""
import base64
import json
import os
import pathlib
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import qorb_gui  # noqa: E402
from qorb_fixture import CLIENT_ADDR, ENDPOINT, PEER_ADDR, Topology  # noqa: E402
from qorb_page import Page  # noqa: E402


KEY = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg="
PRIVATE = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk="
PEER = f"\n[Peer]\nPublicKey = {KEY}\nEndpoint = 198.18.0.1:51820\n"
PSK = "FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE="
LANGS = ("en-US", "de", "tr")
LONG_LOCATION = "Germany, Frankfurt am Main, Hanauer Landstraße 126, data centre north, hall 3"
LIMIT = {"en-US": "At most 60 characters: the rest is left out.", "de": "Höchstens 60 Zeichen: Der Rest wird weggelassen.",
         "tr": "En fazla 60 karakter: gerisi alınmaz."}
# Files whose errors showed a key: two lines run together, a key wrapped over two lines.
KEY_FILES = {
    "key-run-together": f"[Interface]\nAddress = 10.66.0.2/32 PrivateKey = {PRIVATE}\n{PEER}AllowedIPs = 0.0.0.0/0\n",
    "key-wrapped": f"[Interface]\nAddress = 10.66.0.2/32\nPrivateKey = {PRIVATE[:22]}\n{PRIVATE[22:]}\n{PEER}"
                   "AllowedIPs = 0.0.0.0/0\n",
}
DOTTED_PSK = ".".join(f"{b:02x}" for b in base64.b64decode(PSK))
# One error of each kind: a value in a shape that cannot be a key with the real fault, and a line
# and setting named where the value cannot be shown. name: (file, the error in en-US, de and tr)
SHOWN_ERRORS = {
    "port": (f"[Interface]\nAddress = 10.66.0.2/32\n\n[Peer]\nPublicKey = {KEY}\n"
             "Endpoint = vpn-frankfurt-server-01.example.com:518200\nAllowedIPs = 0.0.0.0/0\n",
             ["Line 6 ([Peer]): Endpoint port 518200 is above 65535.",
              "Zeile 6 ([Peer]): Der Endpoint-Port 518200 ist größer als 65535.",
              "6. satır ([Peer]): Endpoint portu 518200, 65535'ten büyük."]),
    "octet": (f"[Interface]\nAddress = 10.66.0.2/32\n\n[Peer]\nPublicKey = {KEY}\nEndpoint = 198.19.0.256:51820\n"
              "AllowedIPs = 0.0.0.0/0\n",
              ["Line 6 ([Peer]): Endpoint 198.19.0.256:51820 is not an IP address: 256 is above 255.",
               "Zeile 6 ([Peer]): Endpoint 198.19.0.256:51820 ist keine IP-Adresse: 256 ist größer als 255.",
               "6. satır ([Peer]): Endpoint 198.19.0.256:51820 bir IP adresi değil: 256, 255'ten büyük."]),
    "continued": (f"[Interface]\nAddress = 10.66.0.2/32\nPrivateKey = {PRIVATE[:15]}\n{PRIVATE[15:30]}\n{PRIVATE[30:]}\n"
                  f"{PEER}AllowedIPs = 0.0.0.0/0\n",
                  ["Line 4 ([Interface]) looks like the rest of the value on line 3: a value must stay on one line.",
                   "Zeile 4 ([Interface]) sieht aus wie der Rest des Werts aus Zeile 3: Ein Wert muss in einer Zeile stehen.",
                   "4. satır ([Interface]), 3. satırdaki değerin devamı gibi görünüyor: bir değer tek satırda kalmalı."]),
    "key": (f"[Interface]\nAddress = 10.66.0.2/32\nPrivateKey = {PRIVATE[:15]} {PRIVATE[15:30]} {PRIVATE[30:]}\n"
            f"{PEER}AllowedIPs = 0.0.0.0/0\n",
            ["Line 3 ([Interface]): the value of PrivateKey is not a WireGuard key.",
             "Zeile 3 ([Interface]): Der Wert von PrivateKey ist kein WireGuard-Schlüssel.",
             "3. satır ([Interface]): PrivateKey değeri bir WireGuard anahtarı değil."]),
}
# One note of each kind, from one file: a search domain shown whole beside one named by its line
# (a key's byte pairs), misspelt setting names as written, a list cut between entries.
SHOWN_NOTES = (
    f"[Interface]\nAddress = 10.66.0.2/32\nDNS = 10.66.0.1, corp-headquarters.example.com, {DOTTED_PSK}\n{PEER}"
    "AllowedIPs = 10.0.0.0/8, 100.64.0.0/10, fd00::/8, 172.16.0.0/12, 192.168.0.0/16, 198.18.0.0/15, fc00::/7, 169.254.0.0/16\n"
    "PersistantKeepalive = 25\nPersistent_Keepalive = 25\nExcludedApplications = firefox\n",
    [["All traffic will go through the tunnel, not only AllowedIPs 10.0.0.0/8, 100.64.0.0/10, fd00::/8, 172.16.0.0/12, "
      "192.168.0.0/16 and 3 more.",
      "Search domains are not used and were left out: corp-headquarters.example.com, line 3",
      "These settings are not used and were left out: PersistantKeepalive, Persistent_Keepalive, ExcludedApplications"],
     ["Der gesamte Verkehr läuft durch den Tunnel, nicht nur AllowedIPs 10.0.0.0/8, 100.64.0.0/10, fd00::/8, "
      "172.16.0.0/12, 192.168.0.0/16 und 3 weitere.",
      "Suchdomänen werden nicht verwendet und wurden weggelassen: corp-headquarters.example.com, Zeile 3",
      "Diese Einstellungen werden nicht verwendet und wurden weggelassen: PersistantKeepalive, Persistent_Keepalive, "
      "ExcludedApplications"],
     ["Tüm trafik tünelden geçecek, yalnızca AllowedIPs 10.0.0.0/8, 100.64.0.0/10, fd00::/8, 172.16.0.0/12, "
      "192.168.0.0/16 ve 3 tane daha değil.",
      "Arama alanları kullanılmaz ve dışarıda bırakıldı: corp-headquarters.example.com, 3. satır",
      "Bu ayarlar kullanılmaz ve dışarıda bırakıldı: PersistantKeepalive, Persistent_Keepalive, ExcludedApplications"]])
# name: (file, how many notes the dialog shows)
NOTED_FILES = {
    "ipv6-only": (f"[Interface]\nAddress = fd00:66::2/128\nDNS = fd00:66::1\n{PEER}AllowedIPs = ::/0\n", 1),
    "addresses": ("[Interface]\nAddress = 10.66.0.2/32, fd00:66::2/128, 10.67.0.2/32\nDNS = 10.66.0.1, corp.example\n"
                  "Table = off\nPostUp = iptables -A FORWARD -i %i -j ACCEPT\nPreDown = ip rule del table 51820\n"
                  f"{PEER}AllowedIPs = 10.66.0.0/16, fd00:66::/64\n", 4),
    "no-dns": (f"[Interface]\nAddress = 10.66.0.2/32\n{PEER}AllowedIPs = 0.0.0.0/1, 128.0.0.0/1\n", 2),
}


class ImportRoadTest(qorb_gui.TestCase):
    def test_the_dialog_says_what_the_service_does_otherwise_in_every_language(self):
        app = self.start()
        shots = pathlib.Path(os.environ.get("QORB_GUI_ARTIFACTS", "gui-artifacts")).resolve() / "import"
        page = Page(app.driver, shots)
        overflowing = ("return [...document.querySelectorAll('#import-notes p, #import-error, dialog button')]"
                       ".filter(e => e.scrollWidth > e.clientWidth + 1).map(e => e.textContent)")
        outside = ("const w = document.querySelector('.window').getBoundingClientRect();"
                   "const d = document.querySelector('dialog[open]').getBoundingClientRect();"
                   "return d.left < w.left || d.right > w.right || d.top < w.top || d.bottom > w.bottom")
        # The Add and Cancel buttons stay in view however many notes there are: the notes scroll.
        hidden_buttons = ("const d = document.querySelector('dialog[open]').getBoundingClientRect();"
                          "return [...document.querySelectorAll('dialog[open] button.btn')].filter((b) => {"
                          "  const r = b.getBoundingClientRect(); return r.top < d.top || r.bottom > d.bottom;"
                          "}).map((b) => b.textContent)")
        for lang in LANGS:
            with self.subTest(lang):
                page.tab("settings")
                page.select_language(lang)
                page.wait_js(f"return document.documentElement.lang === {lang!r}", 10)
                page.tab("servers")
                for name, (text, count) in NOTED_FILES.items():
                    page.click("#add-server")
                    page.js("const c = document.getElementById('server-config'); c.value = arguments[0];"
                            "c.dispatchEvent(new Event('input'))", text)
                    notes = page.js("return [...document.querySelectorAll('#import-notes p')].map(p => p.textContent)")
                    self.assertEqual(len(notes), count, (name, notes))
                    self.assertEqual(page.js(overflowing), [], name)
                    self.assertFalse(page.js(outside), f"{name}: the dialog leaves the window")
                    self.assertEqual(page.js(hidden_buttons), [], f"{name}: buttons out of view")
                    page.shot(f"{lang}-notes-{name}")
                    page.js("document.querySelector('dialog[open]').close()")

                # A location longer than the field takes is cut, and the dialog says so.
                page.click("#add-server")
                page.d.find_element("id", "server-location").send_keys(LONG_LOCATION)
                kept = page.js("const i = document.getElementById('server-location');"
                               "return [i.value.length, document.getElementById('server-location-limit').hidden,"
                               " document.getElementById('server-location-limit').textContent]")
                self.assertEqual(kept, [60, False, LIMIT[lang]])
                page.js("const c = document.getElementById('server-config'); c.value = arguments[0];"
                        "c.dispatchEvent(new Event('input'))", NOTED_FILES["addresses"][0])
                self.assertEqual(page.js(hidden_buttons), [], "buttons out of view")
                page.shot(f"{lang}-location-limit")
                page.js("document.querySelector('dialog[open]').close()")

                # Keys where the format has none are left out of the error, however the file hides them.
                for shot, text in KEY_FILES.items():
                    page.click("#add-server")
                    page.js("document.getElementById('server-config').value = arguments[0]", text)
                    page.click("#add-server-submit")
                    error = page.wait_js("return document.getElementById('import-error').textContent", 5)
                    for key in (PRIVATE, PSK):
                        for i in range(len(key) - 11):
                            self.assertNotIn(key[i:i + 12], error, shot)
                    page.shot(f"{lang}-error-{shot}")
                    page.js("document.querySelector('dialog[open]').close()")

                # One error and one note of each kind, as the dialog says them, in one dialog.
                page.click("#add-server")
                put = "const c = document.getElementById('server-config'); c.value = arguments[0]; c.dispatchEvent(new Event('input'))"
                shown = []
                for shot, (text, said) in SHOWN_ERRORS.items():
                    page.js(put, text)
                    page.click("#add-server-submit")
                    shown.append(page.wait_js("return document.getElementById('import-error').textContent", 5))
                    self.assertEqual(shown[-1], said[LANGS.index(lang)], shot)
                    page.shot(f"{lang}-error-shown-{shot}")
                page.js(put, SHOWN_NOTES[0])
                notes = page.js("return [...document.querySelectorAll('#import-notes p')].map(p => p.textContent)")
                for note in SHOWN_NOTES[1][LANGS.index(lang)]:
                    self.assertIn(note, notes)
                for key in (PRIVATE, PSK, DOTTED_PSK):
                    for i in range(len(key) - 11):
                        self.assertFalse([line for line in shown + notes if key[i:i + 12] in line], key[i:i + 12])
                self.assertEqual(page.js(overflowing), [])
                page.shot(f"{lang}-notes-shown")
                page.js("document.querySelector('dialog[open]').close()")

                # A key outside a section is named by its line, never shown.
                page.click("#add-server")
                page.js("document.getElementById('server-config').value = arguments[0]",
                        f"PrivateKey = {PRIVATE}\n[Interface]\nAddress = 10.66.0.2/32\n{PEER}AllowedIPs = 0.0.0.0/0\n")
                page.click("#add-server-submit")
                error = page.wait_js("return document.getElementById('import-error').textContent", 5)
                self.assertIn("PrivateKey", error)
                self.assertNotIn(PRIVATE[:12], error)
                page.shot(f"{lang}-error-key-outside")
                page.js("document.querySelector('dialog[open]').close()")

        # A server without a DNS line of its own says nothing more on its row. Its endpoint is a
        # closed loopback port, which the latency probe then asks.
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        page.add_server("Lab", "Lab", NOTED_FILES["no-dns"][0].replace("198.18.0.1:51820", f"127.0.0.1:{port}"))
        for lang in ("en-US", "de", "tr"):
            page.tab("settings")
            page.select_language(lang)
            page.tab("servers")
            row = page.wait_js("const r = document.querySelector('#server-list .server-row');"
                               "return r && !r.querySelector('.badge').textContent.includes('…') && r.innerText", 10)
            self.assertNotIn("DNS", row)
            page.shot(f"{lang}-servers")
            # Its AllowedIPs hold all of IPv4 in two halves: the local-network switch says it works
            # for IPv6 only with this server.
            page.tab("settings")
            note = page.js("const n = document.getElementById('allow-local-note');"
                           "n.scrollIntoView({ block: 'center' }); return !n.hidden && n.textContent")
            self.assertIn("0.0.0.0/1, 128.0.0.0/1", note or "")
            page.shot(f"{lang}-settings-local-network")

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
