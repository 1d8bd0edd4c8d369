"""The page's screens in WebKit against the stand-in native side of the preview tool.

What the window shows in situations the real service reaches only slowly or not at all here: a
failed handshake, a handshake still tried, every combination of the service's installation,
a speed test whose providers all fail; the texts fitting in all three languages; the keyboard
paths. One MiniBrowser session on a display of its own (preview/preview.py serves the page
and mock_bridge.js stands in for qorb).

Screenshots of the screens this test changes go to $QORB_GUI_ARTIFACTS/page when it is set.
"""
import os
import pathlib
import sys
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE / "preview"))
import qorb_gui  # noqa: E402
import preview  # noqa: E402
from preview import Preview  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

LANGS = ["en-US", "de", "tr"]
HANDSHAKE = {
    "en-US": "The server does not answer. Check its public key, that your key is registered on it, and its endpoint.",
    "de": "Der Server antwortet nicht. Prüfen Sie seinen öffentlichen Schlüssel, ob Ihr Schlüssel dort eingetragen "
          "ist, und seinen Endpoint.",
    "tr": "Sunucu yanıt vermiyor. Açık anahtarını, anahtarınızın sunucuda kayıtlı olup olmadığını ve uç noktasını "
          "(endpoint) kontrol edin.",
}

# The chosen server's settings that do nothing for it (mock servers: "b" has its own DNS and
# AllowedIPs 10.66.0.0/16, "a" no DNS and AllowedIPs 0.0.0.0/0).
OWN_DNS = {
    "en-US": "Istanbul uses its own DNS server (10.66.0.1), so the filters do not apply to it. They apply only to servers "
             "without their own DNS.",
    "de": "Istanbul nutzt einen eigenen DNS-Server (10.66.0.1), daher wirken die Filter dort nicht. Sie gelten nur für "
          "Server ohne eigenen DNS-Server.",
    "tr": "Istanbul kendi DNS sunucusunu (10.66.0.1) kullanıyor, bu yüzden filtreler onda geçerli değil. Filtreler yalnızca "
          "kendi DNS sunucusu olmayan sunucularda geçerlidir.",
}
FULL_ROUTE = {
    "en-US": "Does not apply to Frankfurt 1: its AllowedIPs hold 0.0.0.0/0 and are used as they are. The switch applies "
             "only to servers without 0.0.0.0/0.",
    "de": "Gilt nicht für Frankfurt 1: Seine AllowedIPs enthalten 0.0.0.0/0 und werden unverändert übernommen. Der "
          "Schalter gilt nur für Server ohne 0.0.0.0/0.",
    "tr": "Frankfurt 1 için geçerli değil: AllowedIPs değeri 0.0.0.0/0 içeriyor ve olduğu gibi kullanılıyor. Bu ayar "
          "yalnızca 0.0.0.0/0 içermeyen sunucularda geçerlidir.",
}
LATENCY_HINT = {
    "en-US": "Time until 198.18.0.11:51820 answered a TCP connection attempt; a refusal counts as an answer.",
    "de": "Zeit, bis 198.18.0.11:51820 auf einen TCP-Verbindungsversuch geantwortet hat; auch eine Ablehnung zählt als "
          "Antwort.",
    "tr": "198.18.0.11:51820 adresinin bir TCP bağlantı denemesine yanıt verme süresi; ret de yanıt sayılır.",
}
UNREACHABLE_HINT = {
    "en-US": "The server's address cannot be reached from this computer. Check its endpoint and your network connection.",
    "de": "Die Adresse des Servers ist von diesem Computer aus nicht erreichbar. Prüfen Sie seinen Endpoint und Ihre "
          "Netzwerkverbindung.",
    "tr": "Sunucunun adresine bu bilgisayardan ulaşılamıyor. Uç noktasını (endpoint) ve ağ bağlantınızı kontrol edin.",
}
UNANSWERED = {
    "en-US": "The server has not answered yet. Check its public key, that your key is registered on it, and its endpoint.",
    "de": "Der Server hat noch nicht geantwortet. Prüfen Sie seinen öffentlichen Schlüssel, ob Ihr Schlüssel dort "
          "eingetragen ist, und seinen Endpoint.",
    "tr": "Sunucu henüz yanıt vermedi. Açık anahtarını, anahtarınızın sunucuda kayıtlı olup olmadığını ve uç noktasını "
          "(endpoint) kontrol edin.",
}


class PageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.xvfb = qorb_gui._Xvfb()
        env = dict(os.environ, DISPLAY=cls.xvfb.display, GDK_BACKEND="x11", NO_AT_BRIDGE="1")
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        artifacts = os.environ.get("QORB_GUI_ARTIFACTS")
        try:
            cls.p = Preview(out=artifacts and os.path.join(artifacts, "page"), env=env)
        except Exception:
            cls.xvfb.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.p.close()
        finally:
            cls.xvfb.stop()

    def text(self, element_id):
        return self.p.js("const e = document.getElementById(arguments[0]); return e && !e.hidden ? e.textContent : null",
                         element_id)

    def test_a_failed_handshake_says_what_to_check_in_every_language(self):
        for lang in LANGS:
            with self.subTest(lang):
                self.p.go("error", lang)
                self.p.wait_for("return document.querySelector('.connect').dataset.state === 'error'")
                self.assertEqual(self.text("state-detail"), HANDSHAKE[lang])
                self.assertEqual(self.text("state-failure"), "Handshake timeout after 5 attempts")

    def test_unanswered_first_handshake_says_what_to_check_while_still_connecting(self):
        for lang in LANGS:
            with self.subTest(lang):
                self.p.go("connecting", lang)
                self.p.wait_for("return !document.getElementById('state-waiting').hidden")
                self.assertEqual(self.text("state-waiting"), UNANSWERED[lang])
                self.assertEqual(self.p.js("return document.querySelector('.connect').dataset.state"), "connecting")
                self.p.shot(f"{lang}-connect-unanswered")

    def test_settings_say_which_switches_do_nothing_for_the_chosen_server(self):
        notes = "return ['dns-filters-note', 'allow-local-note'].map((id) => { const e = document.getElementById(id);" \
                " return e.hidden ? null : e.textContent; })"
        settable = "return [...document.querySelectorAll('.toggle[id^=dns-], #allow-local')].every((e) => !e.disabled)"
        for lang in LANGS:
            with self.subTest(lang):
                self.p.go("connected", lang, chosen="b")
                self.p.tab("settings")
                self.p.wait_for(settable)
                self.assertEqual(self.p.js(notes), [OWN_DNS[lang], None])
                self.p.shot(f"{lang}-settings-own-dns")
                self.p.go("connected", lang)
                self.p.tab("settings")
                self.p.wait_for(settable)
                self.assertEqual(self.p.js(notes), [None, FULL_ROUTE[lang]])
                self.p.js("document.getElementById('allow-local').scrollIntoView({block: 'center'})")
                self.p.shot(f"{lang}-settings-full-route")

    def test_latency_reads_the_same_on_badge_and_card_and_says_what_was_measured(self):
        badges = ("return Object.fromEntries([...document.querySelectorAll('.server-row')].map((r) =>"
                  " [r.querySelector('.server-name').textContent, [r.querySelector('.badge').textContent,"
                  "  r.querySelector('.badge').title]]))")
        for lang in LANGS:
            with self.subTest(lang):
                self.p.go("connected", lang, chosen="b")
                self.p.tab("servers")
                self.p.wait_for("return !document.getElementById('measure').disabled")
                shown = self.p.js(badges)
                # The probe's own time for an accepted connection; the page's timing of a refusal.
                self.assertEqual(shown["Istanbul"], ["64 ms", LATENCY_HINT[lang]])
                self.assertRegex(shown["Frankfurt 1"][0], r"^\d+ ms$")
                self.assertEqual(shown["Home router"][1], UNREACHABLE_HINT[lang] + "\nConnection failed: No route to host")
                self.p.shot(f"{lang}-servers-latency")
                self.p.tab("connect")
                self.assertEqual(self.p.js("return document.querySelector('#chosen-server .server-meta').textContent"),
                                 "198.18.0.11:51820 · 64 ms")
                self.p.shot(f"{lang}-connect-latency")

    def test_no_figures_while_the_handshake_is_still_tried(self):
        self.p.go("connecting")
        self.p.wait_for("return document.querySelector('.connect').dataset.state === 'connecting'")
        self.p.wait_for("return window.__mockCalls.includes('vpn_get_status')")
        values = self.p.js("return [...document.querySelectorAll('.stat-value')].map(e => e.textContent)")
        self.assertEqual(values, ["–"] * 9)

    def test_speed_test_failure_is_explained_even_when_the_answer_comes_first(self):
        self.p.go("connected", "de", speed="fail")
        self.p.tab("speed")
        self.p.driver.find_element(By.ID, "st-button").click()
        self.p.wait_for("return document.querySelector('.speed').dataset.phase === 'error'")
        self.assertEqual(self.text("st-phase"), "Keine Verbindung zu den Testservern. Prüfen Sie Ihre Internetverbindung "
                         "oder wählen Sie in den Einstellungen andere Testserver.")
        self.assertTrue(self.text("st-failure").startswith("All providers failed. Cloudflare: Ping failed"))

    def test_service_section_names_each_combination_and_its_action(self):
        # scenario, service -> state text, button text (None: no button)
        rows = [
            ("connected", "installed", "Service running", None),
            ("connected", "by-hand", "Service running, not installed", "Install service"),
            ("connected", "outdated", "Service running", "Update service"),
            ("unreachable", "absent", "Service not installed", "Install service"),
            ("unreachable", "stopped", "Service installed, not running", "Start service"),
            ("unreachable", "not-answering", "Service started, not answering", "Restart service"),
        ]
        for scenario, service, state, button in rows:
            with self.subTest(service):
                self.p.go(scenario, service=service)
                self.p.tab("settings")
                self.p.wait_for("return !document.getElementById('service-state').textContent.endsWith('…')")
                self.p.wait_for(f"return document.getElementById('service-state').textContent === {state!r}")
                self.assertEqual(self.text("service-update"), button)
        # The action runs and its refusal is shown where the button is.
        self.p.driver.find_element(By.ID, "service-update").click()
        self.p.wait_for("return document.getElementById('service-message').textContent.startsWith('Bundled daemon')")

    def test_log_shows_info_and_above_unless_debug_lines_are_asked_for(self):
        self.p.go("connected")
        self.p.tab("settings")
        levels = "return [...document.querySelectorAll('#service-log .log-level')].map(e => e.textContent)"
        self.p.wait_for(levels.replace("return ", "return (") + ").length > 0")
        shown = self.p.js(levels)
        self.assertNotIn("DEBUG", shown)
        self.assertIn("ERROR", shown)
        self.assertIn(["vpn_get_daemon_logs"], [[c] for c in self.p.js("return window.__mockCalls")])
        self.p.driver.find_element(By.ID, "log-debug").click()
        self.p.wait_for(levels.replace("return ", "return (") + ").includes('DEBUG')")
        self.assertEqual(len(self.p.js(levels)), 100)

    def test_status_is_still_asked_every_1_5_s_while_the_window_is_hidden(self):
        # The tray shows a tunnel that drops while the window is hidden only if the page goes on asking.
        self.p.go("connected")
        self.p.tab("settings")
        self.p.js("Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });"
                  "document.dispatchEvent(new Event('visibilitychange'));"
                  "window.__hiddenAt = window.__mockCalls.length")
        # Three requests come within about 4.5 s; at one request every 15 s they would take 30 s.
        self.p.wait_for("return window.__mockCalls.slice(window.__hiddenAt)"
                        ".filter(c => c === 'vpn_get_status').length >= 3", 25)

    def test_a_failure_dialog_explains_and_has_one_button(self):
        self.p.go("connected", keypair="fail")
        self.p.tab("servers")
        self.p.driver.find_element(By.ID, "new-keypair").click()
        self.p.driver.find_element(By.CSS_SELECTOR, "dialog .btn.danger").click()
        self.p.wait_for("return !!document.querySelector('dialog .dialog-detail')")
        shown = self.p.js("const d = document.querySelector('dialog');"
                          "return [[...d.querySelectorAll('p')].map(p => p.textContent),"
                          " [...d.querySelectorAll('button')].map(b => b.textContent)]")
        self.assertEqual(shown, [["The QORB service does not answer. Check it in the settings.", "Daemon not connected"],
                                 ["Close"]])
        self.p.driver.find_element(By.CSS_SELECTOR, "dialog .btn").click()

    def test_an_import_error_goes_when_the_user_edits(self):
        self.p.go("connected")
        self.p.tab("servers")
        self.p.driver.find_element(By.ID, "add-server").click()
        self.p.driver.find_element(By.ID, "add-server-submit").click()
        self.p.wait_for("return document.getElementById('import-error').textContent !== ''")
        self.p.driver.find_element(By.ID, "server-config").send_keys("[Interface]")
        self.assertEqual(self.text("import-error"), "")

    def test_import_notes_take_the_room_they_need_and_long_values_wrap(self):
        # Six notes, one of them with a search domain longer than a line and without a place to break.
        domain = "abcdefghijklmno.pqrstuvwxyzabcd.efghijklmnopqrs.tuvwxyzabcdefgh"
        six = (f"[Interface]\nAddress = fd66::2/128, 10.66.0.2/32\nDNS = {domain}\nListenPort = 51820\n"
               "PostUp = true\n\n[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
               "Endpoint = 198.18.0.20:51820\nAllowedIPs = fd66::/64, 10.66.0.0/16\n")
        one = ("[Interface]\nAddress = 10.66.0.2/32\nDNS = 10.66.0.1\n\n[Peer]\n"
               "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\nEndpoint = 198.18.0.20:51820\n"
               "AllowedIPs = 10.66.0.0/16\n")
        measure = ("const c = document.getElementById('server-config'); c.value = arguments[0];"
                   "c.dispatchEvent(new Event('input'));"
                   "const n = document.getElementById('import-notes');"
                   "const line = parseFloat(getComputedStyle(c).lineHeight);"
                   "return {notes: n.children.length, shown: n.clientHeight, needed: n.scrollHeight,"
                   " wide: n.scrollWidth > n.clientWidth, fieldLines: (c.clientHeight - 16) / line,"
                   " below: document.querySelector('dialog .row.end').getBoundingClientRect().top"
                   "  - n.getBoundingClientRect().bottom}")
        self.p.go("connected")
        self.p.tab("servers")
        self.p.driver.find_element(By.ID, "add-server").click()
        few = self.p.js(measure, one)
        self.assertEqual((few["notes"], few["needed"] <= few["shown"]), (1, True), few)
        self.assertGreaterEqual(few["fieldLines"], 8.5, few)  # nothing to make room for: the field keeps its nine lines
        many = self.p.js(measure, six)
        self.p.shot("en-US-add-server-six-notes")
        self.assertEqual(many["notes"], 6, many)
        self.assertFalse(many["wide"], many)
        # The field gave up its room before the notes scroll, and no room is left empty below them.
        if many["needed"] > many["shown"]:
            self.assertLessEqual(many["fieldLines"], 3.5, many)
            self.assertLessEqual(many["below"], 30, many)
        self.assertGreaterEqual(many["shown"], 0.75 * many["needed"], many)

    def test_a_cut_name_reads_whole_and_the_limit_speaks_only_of_what_was_cut(self):
        name = "Wien-Schwechat Rechenzentrum Nord 2 West"  # the 40 characters the field takes
        d = self.p.driver
        self.p.go("connected")
        self.p.tab("servers")
        d.find_element(By.ID, "add-server").click()
        self.p.wait_for("return document.activeElement.id === 'server-name'")
        field = d.find_element(By.ID, "server-name")
        state = "return [document.getElementById('server-name').value, !document.getElementById('server-name-limit').hidden]"
        field.send_keys(name)
        self.assertEqual(self.p.js(state), [name, False])  # full, but nothing was left out
        field.send_keys("X")
        self.assertEqual(self.p.js(state), [name, True])
        field.send_keys(Keys.BACKSPACE)
        self.assertEqual(self.p.js(state), [name[:-1], False])
        field.send_keys("t")
        # A character put in the middle of a full field is the one left out, as the field's limit has it.
        field.send_keys(Keys.HOME, Keys.ARROW_RIGHT, "Z")
        self.assertEqual(self.p.js(state), [name, True])
        self.p.js("const c = document.getElementById('server-config'); c.value = arguments[0];"
                  "c.dispatchEvent(new Event('input'))", preview.NOTES_CONFIG)
        d.find_element(By.ID, "add-server-submit").click()
        self.p.wait_for("return !document.querySelector('dialog')")
        cut = ("const e = arguments[0] ? [...document.querySelectorAll('.server-row .server-name')]"
               "  .find((e) => e.textContent === arguments[1]) : document.querySelector('#chosen-server .server-name');"
               "return [e.scrollWidth > e.clientWidth, e.title]")
        self.assertEqual(self.p.js(cut, True, name), [True, name])
        self.p.js("[...document.querySelectorAll('.server-pick')]"
                  "  .find((b) => b.querySelector('.server-name').textContent === arguments[0]).click()", name)
        self.p.tab("connect")
        self.p.wait_for("return document.querySelector('#chosen-server .server-name').textContent === arguments[0]"
                        .replace("arguments[0]", repr(name)))
        self.assertEqual(self.p.js(cut, False, name), [True, name])

    def test_texts_fit_in_every_language(self):
        overflowing = ("return [...document.querySelectorAll(arguments[0])]"
                       ".filter(e => e.scrollWidth > e.clientWidth + 1).map(e => e.textContent)")
        inside = ("const d = document.querySelector('dialog').getBoundingClientRect();"
                  "return [...document.querySelectorAll('dialog button')].filter(b => {"
                  " const r = b.getBoundingClientRect();"
                  " return r.left < d.left || r.right > d.right || r.top < d.top || r.bottom > d.bottom;"
                  "}).map(b => b.textContent)")
        for lang in LANGS:
            with self.subTest(lang):
                self.p.go("connected", lang)
                self.assertEqual(self.p.js(overflowing, ".stat-label, .tab span"), [])
                self.p.tab("servers")
                self.p.driver.find_element(By.ID, "new-keypair").click()
                self.p.wait_for("return !!document.querySelector('dialog[open]')")
                self.assertEqual(self.p.js(inside), [])
                self.assertEqual(self.p.js(overflowing, "dialog button"), [])

    def test_keyboard_paths(self):
        d = self.p.driver
        active = "return document.activeElement && (document.activeElement.id || document.activeElement.tagName)"
        with self.subTest("an arrow key on the language select keeps the focus there"):
            self.p.go("connected")
            self.p.tab("settings")
            d.find_element(By.ID, "language").send_keys(Keys.ARROW_DOWN)
            self.p.wait_for("return document.documentElement.lang === 'de'")
            self.assertEqual(self.p.js(active), "language")
            d.switch_to.active_element.send_keys(Keys.ARROW_DOWN)
            self.p.wait_for("return document.documentElement.lang === 'tr'")
            self.assertEqual(self.p.js(active), "language")
        with self.subTest("Enter on the server card takes the focus to the servers screen"):
            self.p.go("connected")
            self.p.js("document.getElementById('chosen-server').focus()")
            d.switch_to.active_element.send_keys(Keys.ENTER)
            self.p.wait_for("return !document.getElementById('panel-servers').hidden")
            self.assertTrue(self.p.js("return document.getElementById('panel-servers').contains(document.activeElement)"),
                            self.p.js(active))
        with self.subTest("Tab in the add-server dialog stops only at its controls"):
            self.p.go("connected")
            self.p.tab("servers")
            d.find_element(By.ID, "add-server").click()
            self.p.wait_for("return document.activeElement.id === 'server-name'")
            stops = []
            for _ in range(7):
                d.switch_to.active_element.send_keys(Keys.TAB)
                stops.append(self.p.js("const e = document.activeElement; return e.id || e.tagName + ':' + e.textContent"))
            self.assertNotIn("DIALOG", [s.split(":")[0] for s in stops], stops)
            self.assertEqual(stops[:2], ["server-location", "BUTTON:Open file…"], stops)

    def test_language_asked_for_is_kept_by_the_preview(self):
        for lang in ["de", "tr"]:
            with self.subTest(lang):
                self.p.go("connected", lang)
                self.assertEqual(self.p.js("return document.documentElement.lang"), lang)


if __name__ == "__main__":
    unittest.main(verbosity=2)
