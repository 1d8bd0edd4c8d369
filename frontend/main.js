// The page: state, actions, and the wiring between the native side and the screens.
import { Connection } from './lib/connection.js';
import { FRONTEND_VERSION, initialLanguage, makeT, trayTexts, LANGUAGES } from './lib/i18n.js';
import { LOG_RING, TIMING, bundleAction, debounce, explainFailure, rankServers, trayArgs } from './lib/logic.js';
import { LatencyBoard } from './lib/latency.js';
import * as native from './lib/native.js';
import { DEFAULT_PROVIDERS, SpeedTest } from './lib/speedtest.js';
import { load, save } from './lib/store.js';
import { vpnConfig } from './lib/wgconf.js';
import { connectView } from './ui/connect_view.js';
import { confirmDialog } from './ui/dialog.js';
import { h } from './ui/dom.js';
import { serversView } from './ui/servers_view.js';
import { serviceBanner, tabBar, titleBar, TABS } from './ui/shell.js';
import { settingsView } from './ui/settings_view.js';
import { speedView } from './ui/speed_view.js';

const { vpn, service, app, tray, ota, speedtest, win, system, events } = native;

const BUNDLE_CHECK_MS = 30 * 60 * 1000;
const APP_UPDATE_CHECK_MS = 6 * 60 * 60 * 1000;
const UNINSTALL_ARM_MS = 5000;

const clock = { now: () => Date.now(), setTimeout: (f, ms) => setTimeout(f, ms), clearTimeout: (id) => clearTimeout(id) };

const state = {
  tab: 'connect',
  lang: initialLanguage(load('lang', null), navigator.language),
  servers: load('servers', []),
  chosenId: load('chosen', null),
  latencies: {},
  probes: {},
  measurePaused: false,
  daemonUp: false,
  publicKey: null,
  dnsFilters: null,
  allowLocal: null,
  crashReporting: null,
  autostart: null,
  appVersion: null,
  daemonVersion: null,
  service: { installed: null, running: null, needsUpdate: null, busy: false, message: null, failed: false },
  bundle: null,
  appUpdate: null,
  logs: [],
  logDebug: false,
  visible: document.visibilityState !== 'hidden',
  providers: load('providers', null) ?? DEFAULT_PROVIDERS.map((p) => ({ ...p })),
  speed: null,
  uninstallArmedUntil: null,
  uninstalling: false,
  uninstallError: null,
};

const updaters = [];
let t = makeT(state.lang);

const chosen = () => state.servers.find((s) => s.id === state.chosenId) ?? null;

const conn = new Connection({ vpn, clock, onChange: () => update() });
const speed = new SpeedTest({ speedtest, clock, onChange: () => {
  state.speed = speed.run;
  update();
} });

// Latencies are timed on the monotonic clock, to a fraction of a millisecond.
const board = new LatencyBoard({ ping: (host, port, ms) => speedtest.tcpPing(host, port, ms),
  clock: { ...clock, now: () => performance.now() }, onChange: () => {
  state.probes = board.results;
  state.latencies = board.latencies();
  update();
} });

// --- the tray follows every change of state, server and language --------------------------------

let lastTray = '';
function syncTray() {
  const v = conn.view();
  const args = trayArgs({ display: v.display, statusText: t(`state.${v.display}`), server: chosen(),
    attemptAt: v.attemptAt, now: Date.now() });
  const key = JSON.stringify(args);
  if (key === lastTray) return;
  lastTray = key;
  tray.setConnectionState(args).catch(() => { lastTray = ''; });
}

let scheduled = false;
function update() {
  if (scheduled) return;
  scheduled = true;
  queueMicrotask(() => {
    scheduled = false;
    // Probes while a tunnel comes up or goes down take its half-made routes.
    board.hold(['connecting', 'disconnecting'].includes(conn.view().display));
    state.measurePaused = board.held;
    for (const fn of updaters) fn();
    syncTray();
  });
}

// --- actions -------------------------------------------------------------------------------------

const saveServers = () => {
  save('servers', state.servers);
  save('chosen', state.chosenId);
};

const pushDnsFilters = debounce((filters) => {
  vpn.setDnsFilters(filters).catch(() => refreshServiceState());
}, TIMING.debounceMs, clock);
const pushAllowLocal = debounce((allow) => {
  vpn.setAllowLocalNetwork(allow).catch(() => refreshServiceState());
}, TIMING.debounceMs, clock);

const actions = {
  selectTab(name, anchor) {
    const was = state.tab;
    state.tab = name;
    const focusWasIn = document.getElementById(`panel-${was}`)?.contains(document.activeElement);
    for (const [tab] of TABS) document.getElementById(`panel-${tab}`)?.toggleAttribute('hidden', tab !== name);
    if (name === 'settings') {
      refreshLogs();
      if (anchor) document.getElementById(anchor)?.scrollIntoView({ block: 'start' });
    }
    // A button that opened another screen is hidden now: keyboard focus follows to that screen.
    if (focusWasIn && was !== name) focusPanel(name);
    update();
  },
  toggle() {
    if (!state.daemonUp) return;
    const server = chosen();
    if (!conn.isOn() && !server) {
      actions.selectTab('servers');
      return;
    }
    conn.toggle(server ? vpnConfig(server) : null);
  },
  chooseServer(id) {
    if (id === state.chosenId) return;
    state.chosenId = id;
    saveServers();
    const server = chosen();
    if (server) conn.switchServer(vpnConfig(server));
    update();
  },
  addServer(server) {
    const id = `s${Date.now().toString(36)}${Math.floor(Math.random() * 1e6).toString(36)}`;
    state.servers = [...state.servers, { ...server, id }];
    if (!state.chosenId) state.chosenId = id;
    saveServers();
    update();
    measure([state.servers.at(-1)]);
  },
  async removeServer(id) {
    const server = state.servers.find((s) => s.id === id);
    if (!server) return;
    const ok = await confirmDialog({ title: t('removeServerTitle', { name: server.name }), body: t('removeServerBody'),
      confirm: t('remove'), cancel: t('cancel'), danger: true });
    if (!ok) return;
    if (id === state.chosenId && conn.isOn()) conn.switchOff();
    state.servers = state.servers.filter((s) => s.id !== id);
    board.forget(id);
    if (id === state.chosenId) state.chosenId = rankServers(state.servers, state.latencies)[0]?.id ?? null;
    saveServers();
    update();
  },
  measure: () => measure(state.servers),
  async copyKey() {
    if (!state.publicKey) return false;
    try {
      await navigator.clipboard.writeText(state.publicKey);
      return true;
    } catch (_) {
      const area = h('textarea', { class: 'offscreen' });
      area.value = state.publicKey;
      document.body.append(area);
      area.select();
      const ok = document.execCommand('copy');
      area.remove();
      return ok;
    }
  },
  async newKeypair() {
    const ok = await confirmDialog({ title: t('newKeypairTitle'), body: t('newKeypairBody'),
      confirm: t('newKeypairConfirm'), cancel: t('cancel'), danger: true });
    if (!ok) return;
    try {
      const pair = await vpn.generateKeypair();
      state.publicKey = pair.public_key;
      const server = chosen();
      if (server) conn.restart(vpnConfig(server));
    } catch (err) {
      const { sentence, detail } = explainFailure(t, err);
      await confirmDialog({ title: t('newKeypairFailed'), body: sentence, detail, confirm: t('close') });
    }
    update();
  },
  setLanguage(lang) {
    state.lang = lang;
    save('lang', lang);
    t = makeT(lang);
    tray.setLanguage(lang).catch(() => {});
    render();
  },
  setDnsFilter(name, on) {
    state.dnsFilters = { ...state.dnsFilters, [name]: on };
    pushDnsFilters(state.dnsFilters);
  },
  setAllowLocal(on) {
    state.allowLocal = on;
    pushAllowLocal(on);
  },
  async setAutostart(on) {
    try {
      await (on ? system.enableAutostart() : system.disableAutostart());
      state.autostart = on;
    } catch (_) {
      state.autostart = await system.autostartEnabled().catch(() => null);
    }
    update();
  },
  async setCrashReporting(on) {
    try {
      await app.setCrashReporting(on);
      state.crashReporting = on;
    } catch (_) {
      state.crashReporting = await app.crashReporting().catch(() => null);
    }
    update();
  },
  // Install, update, start or restart: all one command, which installs the bundled service or
  // replaces it and reloads its job.
  async updateService(action) {
    state.service = { ...state.service, busy: true, message: null, failed: false };
    update();
    try {
      await service.update();
      state.service = { ...state.service, busy: false, message: t(`svc.done.${action}`), failed: false };
    } catch (err) {
      state.service = { ...state.service, busy: false, message: String(err), failed: true };
    }
    refreshServiceProbe();
    update();
  },
  async installAppUpdate() {
    const au = state.appUpdate;
    if (!au) return;
    state.appUpdate = { ...au, busy: true, error: null };
    update();
    try {
      await system.updaterInstall(au.rid);
      await system.restart();
    } catch (err) {
      state.appUpdate = { ...au, busy: false, error: String(err) };
      update();
    }
  },
  saveProviders(list) {
    state.providers = list;
    save('providers', list);
  },
  resetProviders() {
    state.providers = DEFAULT_PROVIDERS.map((p) => ({ ...p }));
    save('providers', null);
    render();
  },
  refreshLogs: () => refreshLogs(),
  setLogDebug(on) {
    state.logDebug = on;
    update();
  },
  fetchLogs: (count) => vpn.logs(count),
  async uninstall() {
    const now = Date.now();
    if (state.uninstallArmedUntil == null || now >= state.uninstallArmedUntil) {
      state.uninstallArmedUntil = now + UNINSTALL_ARM_MS;
      state.uninstallError = null;
      setTimeout(update, UNINSTALL_ARM_MS + 50);
      update();
      return;
    }
    state.uninstallArmedUntil = null;
    state.uninstalling = true;
    update();
    try {
      await service.uninstallApp();
    } catch (err) {
      // The user closing the password prompt is not an error to show.
      if (String(err) !== 'cancelled') state.uninstallError = String(err);
    }
    state.uninstalling = false;
    update();
  },
  startSpeedtest: () => speed.start(state.providers),
  cancelSpeedtest: () => speed.cancel(),
  async hideWindow() {
    try {
      await win.hide();
      await win.setVisible(false);
      setVisible(false);
    } catch (_) {
      // the window stays as it is
    }
  },
  startDragging: () => win.startDragging().catch(() => {}),
};

function focusPanel(name) {
  const panel = document.getElementById(`panel-${name}`);
  if (!panel) return;
  const target = panel.querySelector('[aria-checked="true"][tabindex="0"]') ?? panel;
  if (target === panel) panel.tabIndex = -1;
  target.focus({ preventScroll: target === panel });
}

function setVisible(visible) {
  if (state.visible === visible) return;
  state.visible = visible;
  if (visible && state.tab === 'settings') refreshLogs();
}

// --- what the page learns from the native side --------------------------------------------------

async function measure(servers) {
  await board.measure(servers);
  if (!chosen()) state.chosenId = rankServers(state.servers, state.latencies)[0]?.id ?? null;
  update();
}

async function refreshServiceState() {
  try {
    const s = await vpn.state();
    state.publicKey = s.public_key;
    state.dnsFilters = s.dns_filters;
    state.allowLocal = s.allow_local_network;
  } catch (_) {
    // shown as unavailable until the next connection
  }
  update();
}

async function refreshServiceProbe() {
  const [installed, running, needsUpdate] = await Promise.all([
    service.isInstalled().catch(() => null), service.isRunning().catch(() => null), service.needsUpdate().catch(() => null)]);
  state.service = { ...state.service, installed, running, needsUpdate };
  update();
}

async function refreshLogs() {
  if (!state.daemonUp) return;
  try {
    state.logs = await vpn.logs(LOG_RING);
  } catch (_) {
    // keep the lines already shown
  }
  update();
}

async function onServiceConnected() {
  await refreshServiceState();
  if (!state.publicKey) state.publicKey = await vpn.publicKey().catch(() => null);
  state.daemonVersion = await vpn.daemonVersion().catch(() => null);
  state.crashReporting = await app.crashReporting().catch(() => null);
  refreshServiceProbe();
  if (state.tab === 'settings') refreshLogs();
}

function setServiceUp(up) {
  const was = state.daemonUp;
  state.daemonUp = up;
  conn.setServiceUp(up);
  if (up && !was) onServiceConnected();
  if (!up && was) refreshServiceProbe();
  update();
}

// Front-end bundles: at start check and, when something new exists, download, activate and
// relaunch; later only download silently and swap in the bundle while the window is hidden.
async function startupBundleCheck() {
  try {
    state.bundle = await ota.status();
    state.bundle = await ota.check(FRONTEND_VERSION);
    update();
    const step = bundleAction(state.bundle);
    if (step === 'none') return;
    if (step === 'download') await ota.download();
    await ota.activate();
    await system.restart();
  } catch (_) {
    // no update service or no network: the running front-end stays
  }
}

async function silentBundleCheck() {
  try {
    state.bundle = await ota.check(FRONTEND_VERSION);
    if (bundleAction(state.bundle) === 'download') {
      await ota.download();
      state.bundle = await ota.status();
    }
  } catch (_) {
    // tried again at the next interval
  }
}

async function appUpdateCheck() {
  try {
    const found = await system.updaterCheck();
    const available = found && found.available !== false && found.version;
    state.appUpdate = available ? { version: found.version, rid: found.rid, busy: false, error: null } : null;
    update();
  } catch (_) {
    // tried again in six hours
  }
}

function wireEvents() {
  native.listen(events.daemonConnection, (p) => setServiceUp(Boolean(p?.connected)));
  native.listen(events.statusSync, (p) => p && conn.applyStatus(p));
  native.listen(events.trayToggle, () => actions.toggle());
  native.listen(events.trayNavigate, (route) => {
    if (route === '/speedtest') actions.selectTab('speed');
    else if (route === '/settings') actions.selectTab('settings');
  });
  document.addEventListener('visibilitychange', () => setVisible(document.visibilityState !== 'hidden'));
  native.listen(events.windowHidden, async () => {
    setVisible(false);
    if (state.bundle?.hasPending) ota.hotReload().catch(() => {});
  });
  native.listen(events.speedtestProgress, (p) => speed.progress(p));
  document.addEventListener('keydown', (e) => {
    if (e.altKey && /^[1-4]$/.test(e.key)) {
      e.preventDefault();
      actions.selectTab(TABS[Number(e.key) - 1][0]);
      document.getElementById(`tab-${state.tab}`)?.focus();
    }
  });
}

// --- drawing -------------------------------------------------------------------------------------

function render() {
  const focused = document.activeElement?.id;
  updaters.length = 0;
  const ctx = {
    t, lang: state.lang, state, conn, actions, chosen,
    onUpdate: (fn) => updaters.push(fn),
  };
  document.documentElement.lang = state.lang;
  document.title = 'QORB';
  const panels = [connectView(ctx), serversView(ctx), speedView(ctx), settingsView(ctx)];
  const root = h('div', { class: 'window' },
    titleBar(ctx), serviceBanner(ctx), h('main', { class: 'content' }, panels), tabBar(ctx));
  document.getElementById('app').replaceChildren(root);
  actions.selectTab(state.tab);
  // Drawn anew (a new language): the control in use keeps the keyboard focus.
  if (focused) document.getElementById(focused)?.focus();
  lastTray = '';
  update();
}

async function registerTray() {
  for (const [code] of LANGUAGES) await tray.registerTexts(code, trayTexts(code)).catch(() => {});
  await tray.setLanguage(state.lang).catch(() => {});
}

// The language at start: what the installer just asked the user (the file is read once and
// removed), else the stored choice, else the system's.
async function chooseStartLanguage() {
  let lang = null;
  try {
    const text = await system.readInstallerLanguage();
    system.removeInstallerLanguage().catch(() => {});
    if (typeof text !== 'string' || !text.trim()) throw new Error('no language in the file');
    lang = initialLanguage(null, text.trim());
  } catch (_) {
    if (load('lang', null) != null) return;
    lang = initialLanguage(null, (await system.osLocale().catch(() => null)) ?? navigator.language);
  }
  if (lang !== state.lang) actions.setLanguage(lang);
  else save('lang', lang);
}

async function boot() {
  render();
  await chooseStartLanguage();
  wireEvents();
  await registerTray();
  win.setMode('window').catch(() => {});
  setServiceUp(await vpn.isDaemonConnected().catch(() => false));
  refreshServiceProbe();
  state.appVersion = await app.version().catch(() => null);
  if (!load('autostartDone', false)) {
    await system.enableAutostart().then(() => save('autostartDone', true), () => {});
  }
  state.autostart = await system.autostartEnabled().catch(() => null);
  update();
  if (state.servers.length) measure(state.servers);
  setInterval(() => state.visible && state.tab === 'settings' && refreshLogs(), TIMING.logPollMs);
  startupBundleCheck();
  setInterval(silentBundleCheck, BUNDLE_CHECK_MS);
  appUpdateCheck();
  setInterval(appUpdateCheck, APP_UPDATE_CHECK_MS);
  setInterval(update, 1000); // ages and the uninstall arm run on the wall clock
}

boot();
