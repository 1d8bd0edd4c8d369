"""The VPN commands of the real qorb, called from its page against the real service.

The namespace fixture (qorb_fixture.py) gives a wireguard-go peer behind a router; qorb-daemon
and qorb run in the client namespace and the service's sandbox, qorb driven through WebDriver
(qorb_gui.py). The page first meets no service (the link's refusals and events), then the
service: the events of a new connection in order, a refused Connect without a configuration
carrying the service's own text, refused arguments carrying the framework's text, the
configuration as the page builds it, Connect, the status record, a ping through the tunnel,
Disconnect, then every setting written and read back and the records in their key order.
Needs root.
"""
import json
import os
import pathlib
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import qorb_gui  # noqa: E402
from qorb_fixture import CLIENT_ADDR, ENDPOINT, PEER_ADDR, Topology  # noqa: E402

STATUS_KEYS = ["state", "error", "connected_at", "endpoint", "last_handshake", "tx_bytes",
               "rx_bytes", "tx_bandwidth", "rx_bandwidth", "handshake_count",
               "time_since_last_handshake_secs", "estimated_rtt_ms", "packet_loss_ratio",
               "connection_duration_secs"]
SYNC_KEYS = STATUS_KEYS[:9]
FILTER_KEYS = ["ads", "trackers", "malware", "adult", "gambling", "social"]
NO_CONFIG = "No WireGuard configuration set. Please set config first using SetConfig command."


def invalid(command, key, reason):
    return qorb_gui.CommandError(f"invalid args `{key}` for command `{command}`: {reason}")


class VpnCommandsTest(qorb_gui.TestCase):
    def as_page_has_it(self, app, name, args=None):
        """One call's result with its keys in the order the page received them (the driver's
        own transfer of objects does not keep that order; JSON text does)."""
        reply = app.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "window.__QORB__.invoke(arguments[0], arguments[1]).then("
            "  (v) => done({text: JSON.stringify(v)}), (e) => done({error: String(e)}));",
            name, args or {})
        if "error" in reply:
            raise qorb_gui.CommandError(reply["error"])
        return json.loads(reply["text"])

    def last_sync_payload(self, app):
        return json.loads(app.driver.execute_script(
            "const syncs = window.__qorbEvents.filter((e) => e.event === 'vpn-status-sync');"
            "return JSON.stringify(syncs[syncs.length - 1].payload);"))

    def wait_status(self, app, state, timeout=60):
        qorb_gui.wait_until(lambda: app.invoke("vpn_get_status")["state"] == state, timeout,
                            f'the status "{state}"', interval=0.5)

    def test_vpn_commands_from_the_page(self):
        self.require_root()
        build = pathlib.Path(os.environ["QORB_BINARY"]).resolve().parents[1]
        topo = Topology(build)
        self.addCleanup(topo.close)
        topo.up()
        topo.enter_client()
        os.environ["QORB_BINARY"] = str(topo.app_launcher(own_home=False))
        app = self.start()
        app.record_events("vpn-daemon-connection", "vpn-status-sync")

        # No service yet: the link refuses at once and tells the page after each attempt.
        self.check(app, [
            ("vpn_is_daemon_connected", {}, False),
            ("vpn_connect", {}, qorb_gui.CommandError("Daemon not connected")),
            ("vpn_get_status", {}, qorb_gui.CommandError("Daemon not connected")),
            ("vpn_get_daemon_logs", {"count": 5}, qorb_gui.CommandError("Daemon not connected")),
        ])
        qorb_gui.wait_until(lambda: app.events("vpn-daemon-connection"), 30,
                            "a failed attempt told to the page")
        self.assertTrue(all(not e["payload"]["connected"] for e in app.events()))

        # The service comes: true, then one status of the new connection.
        topo.start_daemon()
        app.wait_event("vpn-status-sync", timeout=60)
        events = app.events()
        flags = [e["payload"]["connected"] for e in events if e["event"] == "vpn-daemon-connection"]
        self.assertEqual(flags[-1], True, events)
        self.assertEqual(events[-1]["event"], "vpn-status-sync", events)
        sync = self.last_sync_payload(app)
        self.assertEqual(list(sync.keys()), SYNC_KEYS)
        self.assertEqual(sync["state"], "Disconnected")
        self.assertTrue(events[-2]["payload"]["timestamp"].endswith("+00:00"), events[-2])
        self.assertTrue(app.invoke("vpn_is_daemon_connected"))
        self.assertEqual(app.invoke("vpn_get_daemon_version"), "0.9.2")

        # Refusals: the service's own text for a Connect it cannot do, the framework's text for
        # arguments that do not decode (nothing reaches the service).
        config = {
            "private_key": "", "public_key": topo.peer_public, "preshared_key": topo.psk,
            "endpoint": ENDPOINT, "addresses": [f"{CLIENT_ADDR}/32"],
            "allowed_ips": ["10.66.0.0/24"], "dns": [], "mtu": 1420, "keepalive": 25,
        }
        without_mtu = {k: v for k, v in config.items() if k != "mtu"}
        self.check(app, [
            ("vpn_connect", {}, qorb_gui.CommandError(NO_CONFIG)),
            ("vpn_set_config", {"config": without_mtu},
             invalid("vpn_set_config", "config", "missing field `mtu`")),
            ("vpn_set_config", {"config": dict(config, endpoint="198.19.0.2")},
             invalid("vpn_set_config", "config", "invalid socket address syntax")),
            ("vpn_get_daemon_logs", {"count": -1},
             invalid("vpn_get_daemon_logs", "count", "integer out of range")),
            ("vpn_get_daemon_logs", {"count": 1.5},
             invalid("vpn_get_daemon_logs", "count", "expected an integer")),
            ("vpn_set_allow_local_network", {"allow": "yes"},
             invalid("vpn_set_allow_local_network", "allow",
                     "[json.exception.type_error.302] type must be boolean, but is string")),
            ("vpn_set_crash_reporting", {},
             invalid("vpn_set_crash_reporting", "enabled", "missing required key")),
        ])
        self.assertEqual(app.invoke("vpn_get_status")["state"], "Disconnected")

        # The road of the page's switch: the configuration as the page builds it, Connect, the
        # status, a ping through the tunnel, Disconnect.
        topo.allow_client(app.invoke("vpn_get_public_key"))
        self.check(app, [
            ("vpn_set_config", {"config": config}, "Config set"),
            ("vpn_connect", {}, "Connected"),
        ])
        self.wait_status(app, "Connected")
        status = self.as_page_has_it(app, "vpn_get_status")
        self.assertEqual(list(status.keys()), STATUS_KEYS)
        self.assertEqual(status["state"], "Connected")
        self.assertEqual(status["endpoint"], ENDPOINT)
        self.assertIsNone(status["error"])
        subprocess.run(["ping", "-c", "3", "-W", "2", PEER_ADDR], check=True, capture_output=True)
        self.assertEqual(app.invoke("vpn_disconnect"), "Disconnected")
        self.wait_status(app, "Disconnected")

        # Settings, written and read back.
        filters = dict.fromkeys(FILTER_KEYS, False)
        self.check(app, [
            ("vpn_set_dns_filters", {"filters": {"ads": True, "unknown": True}}, None),
            ("vpn_get_dns_filters", {}, dict(filters, ads=True)),
            ("vpn_set_allow_local_network", {"allow": True}, None),
            ("vpn_get_allow_local_network", {}, True),
            ("vpn_set_session_token", {"token": "token-1"}, None),
            ("vpn_get_session_token", {}, "token-1"),
            ("vpn_set_session_token", {}, None),
            ("vpn_get_session_token", {}, None),
            ("vpn_set_crash_reporting", {"enabled": False}, "Crash reporting disabled"),
        ])
        settings = json.loads((topo.root / "data" / "settings.json").read_text())
        self.assertEqual(settings, {"crash_reporting": False})
        self.check(app, [
            ("vpn_set_crash_reporting", {"enabled": True}, "Crash reporting enabled"),
        ])
        self.assertEqual(list(self.as_page_has_it(app, "vpn_get_dns_filters").keys()), FILTER_KEYS)
        state = self.as_page_has_it(app, "vpn_get_state")
        self.assertEqual(list(state.keys()),
                         ["public_key", "session_token", "dns_filters", "allow_local_network"])
        self.assertEqual(list(state["dns_filters"].keys()), FILTER_KEYS)
        self.assertEqual(state["session_token"], None)
        self.assertEqual(state["dns_filters"], dict(filters, ads=True))
        self.assertEqual(state["allow_local_network"], True)

        logs = self.as_page_has_it(app, "vpn_get_daemon_logs", {"count": 3})
        self.assertTrue(1 <= len(logs) <= 3, logs)
        for entry in logs:
            self.assertEqual(list(entry.keys()), ["timestamp", "level", "target", "message"])

        pair = self.as_page_has_it(app, "vpn_generate_keypair")
        self.assertEqual(list(pair.keys()), ["private_key", "public_key"])
        # The service's stored pair, the one the tunnel used, and a pair indeed.
        self.assertEqual(pair["public_key"], state["public_key"])
        derived = subprocess.run(["wg", "pubkey"], input=pair["private_key"], capture_output=True,
                                 text=True, check=True).stdout.strip()
        self.assertEqual(derived, pair["public_key"])


if __name__ == "__main__":
    qorb_gui.main()
