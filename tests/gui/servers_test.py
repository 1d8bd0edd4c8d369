"""The servers screen of the real qorb without a service: measuring servers on loopback
endpoints through the real probe, and the add dialog as a user fills it.

A refusing endpoint is a closed loopback port; a silent one is a listener whose only queue
place the test fills, so the kernel drops every further connection attempt unanswered.

With a service (needs root; the namespace fixture of qorb_fixture.py): while a tunnel is being set
up to a peer that never answers its handshake, measuring waits, and every row and the connect
screen's card keep their last result, dimmed. Screenshots of those rows go to <artifacts>/servers/.
"""
import ctypes
import os
import pathlib
import socket
import sys
import time
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import qorb_gui  # noqa: E402
from qorb_fixture import ENDPOINT, Topology  # noqa: E402
from qorb_page import Page  # noqa: E402

KEY = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg="
LONG_NAME = "Frankfurt am Main, data centre north 02"
LONG_LOCATION = "Germany, Frankfurt am Main, Hanauer Landstraße"


def config(endpoint, dns="DNS = 10.66.0.1\n"):
    return (f"[Interface]\nAddress = 10.66.0.2\n{dns}\n[Peer]\nPublicKey = {KEY}\n"
            f"Endpoint = {endpoint}\nAllowedIPs = 0.0.0.0/0\n")


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ServersTest(qorb_gui.TestCase):
    def silent_port(self):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        filler = socket.create_connection(listener.getsockname(), timeout=5)
        self.addCleanup(listener.close)
        self.addCleanup(filler.close)
        return listener.getsockname()[1]

    def badge(self, page, name):
        return page.js("const row = [...document.querySelectorAll('.server-row')]"
                       "  .find((r) => r.querySelector('.server-name').textContent === arguments[0]);"
                       "const b = row?.querySelector('.badge');"
                       "return b ? [b.textContent, b.className] : null", name)

    def test_results_arrive_one_by_one_and_silence_is_no_failure(self):
        app = self.start()
        page = Page(app.driver)
        page.add_server("Quiet", "Lab", config(f"127.0.0.1:{self.silent_port()}"))
        page.wait_js("return !document.getElementById('measure').disabled", 20)
        self.assertEqual(self.badge(page, "Quiet"), ["no answer", "badge"])

        refusing = f"127.0.0.1:{closed_port()}"
        # One script, so the second server is surely added while the first is being measured;
        # every drawing of the list is recorded from then on.
        pending = page.js(
            "const list = document.getElementById('server-list');"
            "window.seen = [];"
            "new MutationObserver(() => window.seen.push(Object.fromEntries([...list.querySelectorAll('.server-row')]"
            "  .map((r) => [r.querySelector('.server-name').textContent, r.querySelector('.badge').textContent]))))"
            "  .observe(list, { childList: true, subtree: true, characterData: true });"
            "document.getElementById('measure').click();"
            "document.getElementById('add-server').click();"
            "document.getElementById('server-name').value = arguments[0];"
            "document.getElementById('server-config').value = arguments[1];"
            "document.getElementById('server-location').value = arguments[2];"
            "document.getElementById('add-server-submit').click();"
            "return document.querySelector('#server-list .badge').textContent",
            LONG_NAME, config(refusing), LONG_LOCATION)
        self.assertEqual(pending, "…")
        page.wait_js("return !document.getElementById('measure').disabled", 20)
        seen = page.js("return window.seen")
        # The refusal's badge is a time: which band it falls in is the machine's load.
        timed = lambda text: text is not None and text.endswith(" ms")
        first = next((s for s in seen if timed(s.get(LONG_NAME))), None)
        self.assertEqual(first and first["Quiet"], "…", seen)
        self.assertTrue(timed(seen[-1][LONG_NAME]), seen)
        # The probe's refusal carries no time of its own: the page timed it.
        self.assertRegex(seen[-1][LONG_NAME], r"^(< 1|\d+) ms$", seen)
        self.assertEqual(seen[-1]["Quiet"], "no answer", seen)
        self.assertEqual(self.badge(page, "Quiet"), ["no answer", "badge"])

        # A name, and a location with its endpoint, too long for their row can still be read; the
        # badge says what its time is.
        row = page.js("const r = [...document.querySelectorAll('.server-row')]"
                      "  .find((r) => r.querySelector('.server-name').textContent === arguments[0]);"
                      "return [...['.server-name', '.server-meta'].map((c) => r.querySelector(c))"
                      "  .map((e) => [e.scrollWidth > e.clientWidth, e.title]), r.querySelector('.badge').title]",
                      LONG_NAME)
        self.assertEqual(row, [[True, LONG_NAME], [True, f"{LONG_LOCATION} · {refusing}"],
                               f"Time until {refusing} answered a TCP connection attempt; a refusal counts as an answer."])

    def test_add_dialog_follows_the_text(self):
        app = self.start()
        page = Page(app.driver)
        page.tab("servers")
        page.click("#add-server")
        page.js("document.getElementById('server-config').value = arguments[0]",
                "; exported by a router\n" + config("198.18.0.1:51820"))
        page.click("#add-server-submit")
        error = page.js("return document.getElementById('import-error').textContent")
        self.assertEqual(error, 'Line 1 is a ";" comment; WireGuard configurations start comments with "#".')

        # The user edits: the old error goes.
        page.d.find_element("id", "server-config").send_keys("#")
        self.assertEqual(page.js("return document.getElementById('import-error').textContent"), "")

        # A dropped file fills in the name as opening it does.
        page.js("const dt = new DataTransfer(); dt.items.add(new File([arguments[0]], 'Lab peer.conf'));"
                "document.getElementById('server-config').dispatchEvent("
                "  new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }))",
                config("198.18.0.1:51820", dns=""))
        page.wait_js("return document.getElementById('server-name').value === 'Lab peer'", 10)
        notes = page.js("return document.getElementById('import-notes').textContent")
        self.assertIn("DNS = …", notes)
        page.click("#add-server-submit")
        page.wait_js("return [...document.querySelectorAll('#server-list .server-name')].some((e) => e.textContent === 'Lab peer')", 10)

    def test_rows_keep_their_results_while_a_handshake_goes_unanswered(self):
        self.require_root()
        build = pathlib.Path(os.environ["QORB_BINARY"]).resolve().parents[1]
        topo = Topology(build)
        self.addCleanup(topo.close)
        topo.up()
        # An endpoint the client's routes refuse at once: its probe fails, the row says unreachable.
        topo.ns_run(topo.ns["c"], "ip", "route", "add", "unreachable", "198.18.9.0/24")
        topo.start_daemon()
        self.enter_for_this_test(topo)
        self.addCleanup(os.environ.__setitem__, "QORB_BINARY", os.environ["QORB_BINARY"])
        os.environ["QORB_BINARY"] = str(topo.app_launcher(own_home=False))

        app = self.start()
        shots = pathlib.Path(os.environ.get("QORB_GUI_ARTIFACTS", "gui-artifacts")).resolve() / "servers"
        page = Page(app.driver, shots)
        page.wait_service(True)
        # The peer is never told this device's key: it answers no handshake, and TCP only by refusing.
        peer = (f"[Interface]\nAddress = 10.66.0.2/32\nDNS = 10.66.0.1\n\n[Peer]\nPublicKey = {topo.peer_public}\n"
                f"Endpoint = {ENDPOINT}\nAllowedIPs = 10.66.0.0/24\n")
        page.add_server("Peer", "Lab", peer)
        page.add_server("Quiet", "Lab", config(f"127.0.0.1:{self.silent_port()}"))
        page.add_server("Nowhere", "Lab", config("198.18.9.1:51820"))
        measured = ("return !document.getElementById('measure').disabled"
                    " && ![...document.querySelectorAll('#server-list .badge')].some((b) => b.textContent === '…')")
        page.wait_js(measured, 20)
        names = ["Peer", "Quiet", "Nowhere"]
        before = {name: self.badge(page, name)[0] for name in names}
        self.assertRegex(before["Peer"], r"^(< 1|\d+) ms$", before)
        self.assertEqual([before["Quiet"], before["Nowhere"]], ["no answer", "unreachable"], before)

        page.js("[...document.querySelectorAll('.server-pick')]"
                "  .find((b) => b.querySelector('.server-name').textContent === 'Peer').click()")
        page.tab("connect")
        page.click("#vpn-switch")
        page.wait_state("connecting", 10)
        # No Measure pressed: the card and every row already show their last result as paused.
        paused = "Measuring is paused while the tunnel is being set up: this is the last result."
        card = page.js("const l = document.querySelector('#chosen-server .server-latency');"
                       "return l && [l.textContent, l.className, l.title]")
        self.assertEqual(card, [f" · {before['Peer']}", "server-latency paused", paused])
        page.tab("servers")
        rows = page.js("return [...document.querySelectorAll('#server-list .badge')].map((b) => [b.className, b.title])")
        self.assertEqual(len(rows), 3, rows)
        for cls, tip in rows:
            self.assertIn("paused", cls.split(), rows)
            self.assertTrue(tip.startswith(paused), rows)
        page.click("#measure")
        # Measuring waits for the tunnel; for as long as it is tried, each row shows its last result.
        seen = []
        end = time.monotonic() + 6
        while time.monotonic() < end:
            seen.append({name: self.badge(page, name) for name in names})
            time.sleep(0.5)
        self.assertEqual(page.js("return document.querySelector('.connect').dataset.state"), "connecting", page.describe())
        for rows in seen:
            self.assertEqual({name: text for name, (text, _) in rows.items()}, before, seen)
            for name, (_, cls) in rows.items():
                self.assertIn("paused", cls.split(), (name, seen))
        tip = page.js("return document.querySelector('#server-list .badge').title")
        self.assertTrue(tip.startswith("Measuring is paused while the tunnel is being set up"), tip)
        for lang in ("en-US", "de", "tr"):
            page.tab("settings")
            page.select_language(lang)
            page.tab("servers")
            page.shot(f"{lang}-measuring-paused")
        page.select_language("en-US")

        # Switched off, the waiting round runs and the results are fresh again.
        page.tab("connect")
        page.click("#vpn-switch")
        page.wait_state("disconnected", 30)
        page.tab("servers")
        page.wait_js(measured + " && !document.querySelector('#server-list .badge.paused')", 20)
        after = {name: self.badge(page, name)[0] for name in names}
        self.assertEqual([after["Quiet"], after["Nowhere"]], ["no answer", "unreachable"], after)
        self.assertRegex(after["Peer"], r"^(< 1|\d+) ms$", after)

    def enter_for_this_test(self, topo):
        """Joins the client namespace, and goes back to this process's own once the test ends."""
        own = os.open("/proc/self/ns/net", os.O_RDONLY)
        libc = ctypes.CDLL(None, use_errno=True)

        def leave():
            try:
                if libc.setns(own, 0) != 0:
                    raise OSError(ctypes.get_errno(), "setns")
            finally:
                os.close(own)
        topo.enter_client()
        self.addCleanup(leave)


if __name__ == "__main__":
    unittest.main(verbosity=2)
