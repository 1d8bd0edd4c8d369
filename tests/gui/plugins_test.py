"""The page's plug-in services in the real qorb: each group's commands called from the page,
their answers, and the refusals that keep the page inside its scopes."""
import http.server
import json
import os
import shutil
import tempfile
import threading

import qorb_gui


class _Handler(http.server.BaseHTTPRequestHandler):
    seen = []

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        _Handler.seen.append((self.command, self.path, self.headers.get("Authorization"), body))
        answer = json.dumps({"servers": ["de-1", "tr-1"]}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    def log_message(self, *args):
        pass


class PluginsTest(qorb_gui.TestCase):
    def test_identity_window_path_os_and_events(self):
        app = self.start()
        data = os.path.join(app.data_dir, "net.qorb.app")
        self.check(app, [
            ("plugin:app|name", {}, "QORB"),
            ("plugin:app|version", {}, "0.9.2"),
            ("plugin:app|identifier", {}, "net.qorb.app"),
            ("plugin:os|family", {}, "unix"),
            ("plugin:os|platform", {}, "linux"),
            ("plugin:os|exe_extension", {}, ""),
            ("plugin:window|title", {"label": "main"}, "QORB"),
            ("plugin:window|is_resizable", {"label": "main"}, False),
            ("plugin:window|is_maximizable", {"label": "main"}, False),
            ("plugin:window|is_minimizable", {"label": "main"}, True),
            ("plugin:window|is_closable", {"label": "main"}, True),
            ("plugin:window|is_decorated", {"label": "main"}, False),
            ("plugin:window|is_visible", {"label": "main"}, True),
            ("plugin:window|inner_size", {"label": "main"}, {"width": 450, "height": 715}),
            ("plugin:window|scale_factor", {"label": "main"}, 1),
            ("plugin:window|get_all_windows", {}, ["main"]),
            ("plugin:window|internal_toggle_maximize", {"label": "main"}, None),
            ("plugin:window|is_maximized", {"label": "main"}, False),
            ("plugin:webview|webview_size", {"label": "main"}, {"width": 450, "height": 715}),
            ("plugin:path|resolve_directory", {"directory": 14}, data),
            ("plugin:path|resolve_directory", {"directory": 21}, app.home),
            ("plugin:path|join", {"paths": ["/a", "b", "../c"]}, "/a/c"),
            ("plugin:path|extname", {"path": "x/qorb_installer_lang.txt"}, "txt"),
            ("plugin:path|dirname", {"path": "/"}, qorb_gui.CommandError("path has no parent")),
            ("plugin:window|title", {"label": "other"},
             qorb_gui.CommandError("window other not found")),
            ("plugin:window|set_title", {"label": "main"},
             qorb_gui.CommandError("command plugin:window|set_title not allowed")),
        ])
        monitors = app.invoke("plugin:window|available_monitors", {})
        self.assertEqual(len(monitors), 1)
        self.assertEqual(app.invoke("plugin:window|primary_monitor", {}), monitors[0])
        # The page's own event comes back to its listeners.
        app.record_events("page-said")
        self.assertIsNone(app.invoke("plugin:event|emit", {"event": "page-said", "payload": [1]}))
        self.assertEqual(app.wait_event("page-said"), {"event": "page-said", "payload": [1]})
        self.assertIsNone(app.invoke("plugin:window|hide", {"label": "main"}))
        qorb_gui.wait_until(lambda: not app.window_mapped(), 30, "the window to hide")

    def test_scopes_refuse_programs_paths_and_addresses_outside_them(self):
        app = self.start()
        # Only the installer's language file is in the scope, wherever the checkout lies.
        outside = tempfile.mkdtemp(prefix="outside-", dir=app.artifacts)
        self.addCleanup(shutil.rmtree, outside, True)
        with open(os.path.join(outside, "secret"), "w") as f:
            f.write("secret")
        data = os.path.join(app.data_dir, "net.qorb.app")
        os.makedirs(data, exist_ok=True)
        os.symlink(outside, os.path.join(data, "escape"))
        secret = os.path.join(outside, "secret")
        climb = data + "/" + os.path.relpath(secret, data)  # up through ".." and down again
        other = os.path.join(app.temp_dir, "other.txt")
        with open(other, "w") as f:
            f.write("other")
        refused = qorb_gui.CommandError
        self.check(app, [
            ("plugin:shell|execute", {"program": "/bin/sh", "args": ["-c", "id"]},
             refused("program not allowed on the configured shell scope: /bin/sh")),
            ("plugin:shell|execute", {"program": "sidecar/daemon", "args": ["--stop"]},
             refused('args not allowed on the configured shell scope: ["--stop"]')),
            ("plugin:shell|execute", {"program": "sidecar/daemon", "args": ["--install x"]},
             refused('args not allowed on the configured shell scope: ["--install x"]')),
            ("plugin:shell|open", {"path": "file:///etc/passwd"},
             refused("link not allowed on the configured shell scope: file:///etc/passwd")),
            ("plugin:fs|read_text_file", {"path": secret}, refused("forbidden path: " + secret)),
            ("plugin:fs|read_text_file", {"path": climb},
             refused("forbidden path: " + climb)),
            ("plugin:fs|read_text_file", {"path": data + "/escape/secret"},
             refused("forbidden path: " + data + "/escape/secret")),
            ("plugin:fs|write_text_file", {"path": data + "/escape/planted", "data": "x"},
             refused("forbidden path: " + data + "/escape/planted")),
            ("plugin:fs|write_text_file", {"path": data + "/planted", "data": "x"},
             refused("forbidden path: " + data + "/planted")),
            ("plugin:fs|mkdir", {"path": "cache", "options": {"baseDir": 14}},
             refused("forbidden path: " + data + "/cache")),
            ("plugin:fs|read_text_file", {"path": other}, refused("forbidden path: " + other)),
            ("plugin:http|fetch", {"clientConfig": {"method": "GET", "url": "file:///etc/passwd"}},
             refused("url not allowed on the configured scope: file:///etc/passwd")),
            ("plugin:http|fetch", {"clientConfig": {"method": "GET", "url": "ftp://127.0.0.1/"}},
             refused("url not allowed on the configured scope: ftp://127.0.0.1/")),
        ])
        self.assertEqual(os.listdir(outside), ["secret"])
        self.assertFalse(os.path.exists(os.path.join(data, "planted")))

    def test_files_launch_at_login_and_notifications(self):
        app = self.start()
        lang = os.path.join(app.temp_dir, "qorb_installer_lang.txt")
        with open(lang, "w") as f:
            f.write("de")
        agent = os.path.join(app.home, "Library", "LaunchAgents", "QORB.plist")
        self.check(app, [
            ("plugin:fs|read_text_file", {"path": lang}, "de"),
            ("plugin:fs|remove", {"path": lang}, None),
            ("plugin:fs|exists", {"path": lang}, False),
            ("plugin:autostart|is_enabled", {}, False),
            ("plugin:autostart|enable", {}, None),
            ("plugin:autostart|is_enabled", {}, True),
            ("plugin:notification|is_permission_granted", {}, True),
            ("plugin:notification|request_permission", {}, "granted"),
        ])
        with open(agent) as f:
            text = f.read()
        self.assertIn("<string>QORB</string>", text)
        self.assertIn("<key>RunAtLoad</key>", text)
        self.assertIsNone(app.invoke("plugin:autostart|disable", {}))
        self.assertFalse(os.path.exists(agent))

    def test_http_requests_go_through_the_native_side(self):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        url = "http://127.0.0.1:%d/api/v1/servers" % server.server_address[1]
        app = self.start()
        rid = app.invoke("plugin:http|fetch", {"clientConfig": {
            "method": "POST", "url": url, "data": list(b'{"lang":"de"}'),
            "headers": [["Authorization", "Bearer token"], ["Content-Type", "application/json"]]}})
        head = app.invoke("plugin:http|fetch_send", {"rid": rid})
        self.assertEqual((head["status"], head["statusText"]), (200, "OK"))
        body = b""
        for _ in range(100):
            piece = app.invoke("plugin:http|fetch_read_body", {"rid": head["rid"]})
            if not piece:
                break
            body += bytes(piece)
        self.assertEqual(json.loads(body), {"servers": ["de-1", "tr-1"]})
        self.assertEqual(_Handler.seen, [("POST", "/api/v1/servers", "Bearer token",
                                          b'{"lang":"de"}')])
        self.assertIsNone(app.invoke("plugin:resources|close", {"rid": rid}))

    def test_process_exit_ends_the_program_with_the_page_status(self):
        app = self.start()
        # Called after the script has returned, so the driver has its answer before the end.
        app.driver.execute_script("setTimeout(() => window.__QORB__.invoke("
                                  "'plugin:process|exit', {code: 7}), 300); return null")
        self.assertEqual(app.exit_status(), 7)


if __name__ == "__main__":
    qorb_gui.main()
