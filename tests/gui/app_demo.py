#!/usr/bin/python3
"""The application, end to end, for a person to watch: scripts/demo --app runs this.

    tests/gui/app_demo.py BUILD_DIR SCREENSHOT_DIR

The service runs in the namespace fixture with a wireguard-go peer; qorb starts on the user's
display (or the Xvfb that scripts/demo started), the peer is added as a server through the
page, the switch connects, the statistics run live, and the switch disconnects again.
Screenshots of the main screens are written to SCREENSHOT_DIR, each named as it is taken.
Everything made is removed on any exit.
"""
import pathlib
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from qorb_fixture import PEER_ADDR, Topology  # noqa: E402
from qorb_page import Page, start_app  # noqa: E402


def step(text):
    # Bold on a terminal only: a log file or a pipe gets plain text.
    bold, plain = ("\033[1m", "\033[0m") if sys.stdout.isatty() else ("", "")
    print(f"\n{bold}== {text}{plain}", flush=True)


def without_secrets(config_text):
    """A configuration as it may be shown: the pre-shared key is a secret of the peer and this device."""
    return re.sub(r"(?im)^(\s*(?:PresharedKey|PrivateKey)\s*=).*$", r"\1 (not shown)", config_text)


def main():
    build = pathlib.Path(sys.argv[1]).resolve()
    shots = pathlib.Path(sys.argv[2]).resolve()
    # Ctrl-C and termination end through the same clean-up as a normal exit.
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda *_: sys.exit(130))
    topo = Topology(build)
    driver = service = None
    try:
        step("Network: client, router and peer namespaces; wireguard-go on 198.19.0.2:51820")
        topo.up()
        step("Service: qorb-daemon --daemon in the client namespace")
        topo.start_daemon()
        topo.enter_client()
        step("Application: qorb, driven like a user would")
        driver, service = start_app(topo)
        page = Page(driver, shots)
        page.wait_service(True)
        page.shot("1-start")
        key = page.public_key()
        print("the service's public key, registered on the peer:", key)
        topo.allow_client(key)
        page.shot("2-public-key")

        step("Add the peer as a server from its WireGuard configuration")
        print(without_secrets(topo.client_config_text()))
        # A location short enough that the row shows the endpoint beside it.
        page.add_server("Demo peer", "Lab namespace", topo.client_config_text())
        page.shot("3-servers")

        step("Connect from the switch")
        page.tab("connect")
        page.click("#vpn-switch")
        page.wait_state("connected", 30)
        page.wait_stats()
        subprocess.run(["ping", "-c", "5", "-i", "0.3", PEER_ADDR], check=True)
        time.sleep(2)  # one more poll, so the figures show the ping
        page.shot("4-connected")
        page.tab("settings")
        page.shot("5-settings")
        page.tab("speed")
        page.shot("6-speedtest")
        page.tab("connect")
        shown = page.describe()
        print(f"The window shows the {shown['tab'].removeprefix('tab-')} screen: {shown['state']}, {shown['detail']}")

        step("Disconnect from the switch")
        page.click("#vpn-switch")
        page.wait_state("disconnected", 30)
        shown = page.describe()
        print(f"The window shows the {shown['tab'].removeprefix('tab-')} screen: {shown['state']}, {shown['detail']}")
        print(f"\nDemo complete. Screenshots in {shots}")
        return 0
    finally:
        if driver:
            driver.quit()
        if service:
            service.stop()
        topo.close()


if __name__ == "__main__":
    sys.exit(main())
