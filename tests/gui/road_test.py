#!/usr/bin/python3
"""The connect road through the real window: the real qorb and qorb-daemon, a wireguard-go peer.

    xvfb-run -a tests/gui/road_test.py BUILD_DIR

Imports the peer as a server through the page, connects from the switch, sees Connected and the
green status bar, pings through the tunnel, disconnects from the tray's toggle, changes a DNS
filter and finds it in the resolver file, kills the service and sees "not reachable", restarts
it and sees the page recover, and switches the language. Screenshots of every screen go to
BUILD_DIR/screenshots/gui/. Needs root (namespaces, TUN, mounts).
"""
import os
import pathlib
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from qorb_fixture import PEER_ADDR, Topology, wait_until, window_icon_pixel  # noqa: E402
from qorb_page import Page, SpeedFixture, start_app  # noqa: E402

GREEN = (107, 158, 138)


def main():
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
    shots = build / "screenshots" / "gui"
    if os.geteuid() != 0:
        print("road test needs root (network namespaces, TUN, mounts)")
        return 1 if os.environ.get("CI") == "true" else 77
    topo = Topology(build).up()
    driver = None
    try:
        topo.start_daemon()
        topo.enter_client()
        speed = SpeedFixture()
        driver = start_app(topo)
        page = Page(driver, shots)

        page.wait_service(True)
        page.shot("connect-no-server")
        key = page.public_key()
        topo.allow_client(key)

        page.add_server("Test peer", "Lab, Rack 1", topo.client_config_text())
        page.shot("servers")

        page.tab("connect")
        page.click("#vpn-switch")
        page.wait_state("connected", 30)
        page.wait_stats()
        page.shot("connect-connected")
        pixel = wait_until("the green window icon bar", lambda: (p := window_icon_pixel("QORB", 60, 112)) and p[:3] == GREEN and p, 10)
        print("window icon bar:", pixel)

        subprocess.run(["ping", "-c", "3", "-W", "2", PEER_ADDR], check=True)

        page.tray_toggle()
        page.wait_state("disconnected", 20)
        page.tray_toggle()
        page.wait_state("connected", 30)

        page.tab("settings")
        page.shot("settings")
        before = topo.resolver_file.read_text() if topo.resolver_file.exists() else ""
        page.click("#dns-ads")
        wait_until("the resolver file to follow the DNS filter",
                   lambda: topo.resolver_file.exists() and topo.resolver_file.read_text() != before, 20)
        print("resolver file:", topo.resolver_file.read_text().strip())

        page.set_providers(speed.providers())
        page.tab("speed")
        page.click("#st-button")
        page.wait_js("return document.querySelector('.speed').dataset.phase === 'done'", 60)
        page.shot("speedtest")

        topo.kill_daemon()
        page.wait_service(False)
        page.tab("connect")
        page.shot("connect-unreachable")
        topo.start_daemon()
        page.wait_service(True)
        page.wait_state("connected", 30)

        page.tab("settings")
        page.select_language("de")
        page.wait_js("return document.querySelector('#tab-settings').textContent.includes('Einstellungen')", 10)
        page.shot("settings-de")
        page.tab("servers")
        page.shot("servers-de")
        print("road test passed")
        return 0
    finally:
        if driver:
            driver.quit()
        topo.close()


if __name__ == "__main__":
    sys.exit(main())
