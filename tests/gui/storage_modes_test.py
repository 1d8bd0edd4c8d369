"""What qorb keeps on disk is the user's alone: after a start in which the page imports a
server with its private key, the key is found in the web view's storage, and no folder or file
of the application's or the web view's is open to the group or to others (the launch agent
keeps its own 0644)."""
import base64
import os
import stat

import qorb_gui
import qorb_page

# Fixed test keys (32 bytes each, base64), never used for a tunnel.
PRIVATE_KEY = base64.b64encode(bytes(range(1, 33))).decode()
PEER_KEY = base64.b64encode(bytes(range(33, 65))).decode()
CONFIG = (f"[Interface]\nPrivateKey = {PRIVATE_KEY}\nAddress = 10.66.0.2/32\n\n"
          f"[Peer]\nPublicKey = {PEER_KEY}\nEndpoint = 198.18.0.1:51820\n"
          "AllowedIPs = 10.66.0.0/24\n")


def files_under(folder):
    for root, dirs, files in os.walk(folder):
        yield root
        for name in dirs + files:
            yield os.path.join(root, name)


def holding(folder, text):
    """The files under folder whose bytes hold text (the page's storage keeps UTF-16)."""
    needles = (text.encode(), text.encode("utf-16-le"))
    found = []
    for path in files_under(folder):
        if os.path.isfile(path) and not os.path.islink(path):
            with open(path, "rb") as f:
                data = f.read()
            if any(n in data for n in needles):
                found.append(path)
    return found


class StorageModesTest(qorb_gui.TestCase):
    def test_imported_keys_and_every_stored_file_are_the_users_alone(self):
        app = self.start()
        share = app.data_dir
        cache = os.path.join(app.home, ".cache")
        folders = [os.path.join(share, "qorb"), os.path.join(cache, "qorb"),
                   os.path.join(share, "net.qorb.app")]
        page = qorb_page.Page(app.driver)
        page.add_server("Private", "Lab", CONFIG)
        # The value is looked for first, so the modes below are those of the file that holds it.
        stored = qorb_gui.wait_until(lambda: holding(folders[0], PRIVATE_KEY), 60,
                                     "the imported key in the web view's storage")
        self.assertTrue(any("localstorage" in p for p in stored), stored)
        open_to_others = []
        for folder in folders:
            self.assertTrue(os.path.isdir(folder), folder)
            for path in files_under(folder):
                st = os.lstat(path)
                if stat.S_ISLNK(st.st_mode):
                    continue
                if stat.S_ISDIR(st.st_mode) and stat.S_IMODE(st.st_mode) != 0o700:
                    open_to_others.append((path, oct(stat.S_IMODE(st.st_mode))))
                elif st.st_mode & 0o077:
                    open_to_others.append((path, oct(stat.S_IMODE(st.st_mode))))
        self.assertEqual(open_to_others, [])
        # The launch agent the page switches on at its first start keeps the mode launchd
        # reads agents with.
        agent = os.path.join(app.home, "Library", "LaunchAgents", "QORB.plist")
        qorb_gui.wait_until(lambda: os.path.exists(agent), 30, "the launch agent")
        self.assertEqual(oct(stat.S_IMODE(os.stat(agent).st_mode)), "0o644")


if __name__ == "__main__":
    qorb_gui.main()
