// Pure rules of the page: how the service's state is shown, what the tray is told, how latencies
// rank servers, how numbers read. No DOM, no bridge, no clock of its own: callers pass `now`.

export const PRODUCT = 'QORB';

export const TIMING = Object.freeze({
  pollMs: 1500,          // vpn_get_status while the service is reachable
  logPollMs: 5000,       // vpn_get_daemon_logs while the log is on the screen
  debounceMs: 500,       // settings changes
  retryWindowMs: 5000,   // an error this soon after switching on still counts as connecting
  retryDelayMs: 500,
  trayGraceMs: 15000,    // an error this soon after an attempt began shows amber in the tray
  restartPauseMs: 300,   // stop, pause, start
  switchPauseMs: 1500,   // server switch: stop, pause, start
});

const SERVICE_STATES = Object.freeze({
  Connected: 'connected',
  Connecting: 'connecting',
  Handshaking: 'connecting',
  Reconnecting: 'connecting',
  Disconnecting: 'disconnecting',
  Disconnected: 'disconnected',
  Error: 'error',
});

// The service's state text to the page's own five states; an unknown text reads as disconnected.
export const mapServiceState = (text) => SERVICE_STATES[text] ?? 'disconnected';

// Errors about the tunnel device are final; anything else this soon after switching on is the
// tunnel still coming up and is tried again.
export const isRetryableError = (text) => !/tun|wintun|interface/.test(String(text ?? '').toLowerCase());

export const withinRetryWindow = (attemptAt, now) =>
  attemptAt != null && now - attemptAt < TIMING.retryWindowMs;

// What the connection screen shows.
//   serviceUp: the application holds a connection to the service
//   status:    the last ConnectionStatusView (or null)
//   op:        null | 'starting' | 'stopping' | 'retrying' (the page's own operation in flight)
//   attemptAt: when the user last switched on (ms), null once switched off
//   failed:    the last start was refused for good (its text is shown beside the state)
export function displayState({ serviceUp, status, op, attemptAt, failed = false, now }) {
  if (!serviceUp) return 'unreachable';
  if (op === 'stopping') return 'disconnecting';
  const mapped = status ? mapServiceState(status.state) : 'disconnected';
  if (op === 'starting' || op === 'retrying') return mapped === 'connected' ? 'connected' : 'connecting';
  if (mapped === 'error' && withinRetryWindow(attemptAt, now) && isRetryableError(status.error))
    return 'connecting';
  if (failed && mapped === 'disconnected') return 'error';
  return mapped;
}

// The state text for set_tray_connection_state.
export function trayState(display, attemptAt, now) {
  switch (display) {
    case 'connected': return 'connected';
    case 'connecting':
    case 'disconnecting': return 'connecting';
    case 'error':
      return attemptAt != null && now - attemptAt < TIMING.trayGraceMs ? 'connecting' : 'error';
    default: return 'disconnected';
  }
}

// Arguments of set_tray_connection_state. `statusText` is the localized state; `server` the
// chosen server ({name, location}) or null.
export function trayArgs({ display, statusText, server, attemptAt, now }) {
  const args = { state: trayState(display, attemptAt, now) };
  const lines = [`${PRODUCT} - ${statusText}`];
  if (display === 'connected' && server) {
    if (server.location) lines.push(server.location);
    lines.push(server.name);
  }
  args.tooltip = lines.join('\n');
  if (server && display !== 'disconnecting') args.server = server.name;
  return args;
}

// Failures the service, its link and the speed test report in fixed English texts, and the
// text key of the sentence the page shows for each: what happened and what to check. The
// original text stays visible below that sentence, for support.
export const KNOWN_FAILURES = Object.freeze([
  [/^Handshake timeout after \d+ attempts$/, 'fail.handshake'],
  [/^Connection expired - no keepalive response$/, 'fail.expired'],
  [/^(Interface setup failed|VPN interface read failed): /, 'fail.interface'],
  [/^(Daemon not connected|Daemon connection lost|Command timed out|Response channel closed)$|^Command failed: /,
    'fail.service'],
  [/^All providers failed\. |^All speedtest servers unreachable$/, 'fail.providers'],
]);

// -> the text key for a known failure text, else null.
export function failureKey(text) {
  const found = KNOWN_FAILURES.find(([pattern]) => pattern.test(String(text ?? '')));
  return found ? found[1] : null;
}

// What a failure reads as: { sentence, detail }. A known failure gets its translated sentence
// with the original text as the detail; any other text is shown as it is, without a detail.
export function explainFailure(t, text) {
  const key = failureKey(text);
  return key ? { sentence: t(key), detail: String(text) } : { sentence: String(text ?? ''), detail: null };
}

// The settings' service section: what the service is and the one action that exists for it.
//   up:          the application holds a connection to the service
//   installed:   vpn_is_service_installed (null while unknown)
//   running:     vpn_is_service_running, the socket file exists (null while unknown)
//   needsUpdate: vpn_check_daemon_needs_update: null, 'not-installed', 'unknown' or an older version
// -> { state, action, hint }: text keys of the state and of a hint (or null), and the action
//    'install' | 'update' | 'start' | 'restart' | null. Installing, updating, starting and
//    restarting are all vpn_update_daemon: with the service installed it reloads its job.
export function serviceSection({ up, installed, running, needsUpdate }) {
  const outdated = needsUpdate != null && !['not-installed', 'unknown'].includes(needsUpdate);
  if (up && installed === false) return { state: 'svc.runningNotInstalled', action: 'install', hint: 'svc.hint.byHand' };
  if (up && outdated) return { state: 'svc.running', action: 'update', hint: null };
  if (up) return { state: 'svc.running', action: null, hint: null };
  if (installed === false || needsUpdate === 'not-installed')
    return { state: 'svc.notInstalled', action: 'install', hint: 'svc.hint.admin' };
  if (installed == null) return { state: 'svc.unknown', action: null, hint: null };
  if (running) return { state: 'svc.notReachable', action: 'restart', hint: 'svc.hint.admin' };
  return { state: 'svc.stopped', action: outdated ? 'update' : 'start', hint: 'svc.hint.admin' };
}

// The service keeps its last 1000 events, most of them DEBUG lines of the page's own requests;
// the log shows the last `limit` lines of INFO and above, DEBUG and TRACE only when asked.
export const LOG_RING = 1000;
export function visibleLogLines(entries, { debug = false, limit = 100 } = {}) {
  const quiet = ['DEBUG', 'TRACE'];
  const kept = debug ? entries : entries.filter((e) => !quiet.includes(String(e.level).toUpperCase()));
  return kept.slice(-limit);
}

// Latency ranking: servers within one 50 ms bucket count as equally fast.
export const LATENCY_BUCKET_MS = 50;
export const latencyBucket = (ms) => (ms == null ? null : Math.floor(ms / LATENCY_BUCKET_MS));

// Servers ordered by bucket (unmeasured or unreachable last), then by name.
export function rankServers(servers, latencies) {
  const key = (s) => latencyBucket(latencies[s.id]) ?? Number.POSITIVE_INFINITY;
  return [...servers].sort((a, b) => key(a) - key(b) || a.name.localeCompare(b.name));
}

// --- numbers as people read them --------------------------------------------------------------

const fmt = (locale, digits) =>
  new Intl.NumberFormat(locale, { maximumFractionDigits: digits, minimumFractionDigits: digits });

export function formatBytes(n, locale = 'en-US') {
  if (n == null) return '–';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let v = n;
  let i = 0;
  while (v >= 1000 && i < units.length - 1) {
    v /= 1000;
    i += 1;
  }
  return `${fmt(locale, i === 0 ? 0 : v < 10 ? 2 : 1).format(v)} ${units[i]}`;
}

// The service reports bytes per second; people compare bits per second.
export function formatRate(bytesPerSec, locale = 'en-US') {
  if (bytesPerSec == null) return '–';
  const bits = bytesPerSec * 8;
  if (bits >= 1e6) return `${fmt(locale, bits >= 1e8 ? 0 : 1).format(bits / 1e6)} Mbit/s`;
  return `${fmt(locale, 0).format(bits / 1e3)} kbit/s`;
}

// 3725 -> "1:02:05", 65 -> "1:05".
export function formatDuration(secs) {
  if (secs == null) return '–';
  const s = Math.floor(secs);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const pad = (x) => String(x).padStart(2, '0');
  return h > 0 ? `${h}:${pad(m)}:${pad(s % 60)}` : `${m}:${pad(s % 60)}`;
}

// How long ago, in the largest whole unit: 47 -> "47 s", 130 -> "2 min", 7300 -> "2 h".
export function formatAge(secs) {
  if (secs == null) return '–';
  if (secs < 60) return `${Math.floor(secs)} s`;
  if (secs < 3600) return `${Math.floor(secs / 60)} min`;
  return `${Math.floor(secs / 3600)} h`;
}

export const formatLoss = (ratio, locale = 'en-US') =>
  ratio == null ? '–' : new Intl.NumberFormat(locale, { style: 'percent', maximumFractionDigits: 1 }).format(ratio);

// The CSS class of a service log line by its level.
export function logLevelClass(level) {
  const l = String(level ?? '').toUpperCase();
  return ['ERROR', 'WARN', 'INFO', 'DEBUG', 'TRACE'].includes(l) ? `log-${l.toLowerCase()}` : 'log-info';
}

// What to do with a front-end bundle status (ota_get_status / ota_check_update).
//   'activate' — a downloaded bundle waits;
//   'download' — the check found a version that is neither active nor downloaded;
//   'none'     — nothing new (after an activation the held manifest still names the active one).
export function bundleAction(status) {
  if (!status) return 'none';
  if (status.hasPending) return 'activate';
  if (status.hasUpdate && status.pendingVersion !== status.activeVersion) return 'download';
  return 'none';
}

// fn runs `ms` after the last call; the last call's arguments win.
export function debounce(fn, ms, clock = globalThis) {
  let timer = null;
  const debounced = (...args) => {
    if (timer != null) clock.clearTimeout(timer);
    timer = clock.setTimeout(() => {
      timer = null;
      fn(...args);
    }, ms);
  };
  debounced.pending = () => timer != null;
  return debounced;
}
