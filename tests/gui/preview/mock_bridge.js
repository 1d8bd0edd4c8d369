// A stand-in for the native side, so the page can be looked at in any WebKit without qorb.
// The preview server injects it before the page's own module. The query picks the situation:
//   scenario: connected (default), connecting, disconnected, unreachable, error, empty
//   service:  installed (default while reachable), by-hand, outdated; absent (default while
//             unreachable), stopped, not-answering
//   speed:    ok (default), fail (every provider fails)
//   keypair:  ok (default), fail (the service's link drops as a new key pair is asked for)
//   chosen:   the chosen server's id: a (default; AllowedIPs 0.0.0.0/0, no DNS of its own), b (its
//             own DNS, part of the traffic), c, d
(function () {
  window.__cspViolations = [];
  window.__mockCalls = []; // the commands the page invoked, in order
  document.addEventListener('securitypolicyviolation', (e) => window.__cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`));
  const query = new URLSearchParams(location.search);
  const scenario = query.get('scenario') || 'connected';
  const listeners = new Map();
  const emit = (event, payload) => setTimeout(() => (listeners.get(event) || []).forEach((cb) => cb({ event, payload })), 0);
  const now = () => Math.floor(Date.now() / 1000);
  let state = { connected: 'Connected', error: 'Error', connecting: 'Handshaking' }[scenario] || 'Disconnected';
  // The first handshake of the "connecting" scenario has gone unanswered for 12 s.
  let handshakeSince = now() - 12;
  const up = scenario !== 'unreachable';
  // installed, socket file present, vpn_check_daemon_needs_update
  const SERVICES = {
    installed: [true, true, null], 'by-hand': [false, true, null], outdated: [true, true, '0.9.1'],
    absent: [false, false, 'not-installed'], stopped: [true, false, null], 'not-answering': [true, true, 'unknown'],
  };
  const [installed, socketFile, needsUpdate] = SERVICES[query.get('service') || (up ? 'installed' : 'absent')];
  const started = now() - 3725;
  let bytes = 48_200_000;
  const filters = { ads: true, trackers: true, malware: true, adult: false, gambling: false, social: false };
  const key = 'q9rN0tAr3alK3yButL00ksLik3OneForPreviewABCDE=';

  if (scenario !== 'empty' && !localStorage.getItem('qorb.servers')) {
    const mk = (id, name, location, host, dns = [], allowedIps = ['0.0.0.0/0']) => ({ id, name, location, host, port: 51820,
      publicKey: key, presharedKey: '', privateKey: '', addresses: ['10.66.0.2/32'], allowedIps, dns });
    localStorage.setItem('qorb.servers', JSON.stringify([
      mk('a', 'Frankfurt 1', 'Germany, Frankfurt', '198.18.0.10'),
      mk('b', 'Istanbul', 'Türkiye, Istanbul', '198.18.0.11', ['10.66.0.1'], ['10.66.0.0/16']),
      mk('c', 'New York', 'United States, New York', '198.18.0.12'),
      mk('d', 'Home router', '', '198.18.0.13'),
    ]));
  }
  if (scenario !== 'empty') localStorage.setItem('qorb.chosen', JSON.stringify(query.get('chosen') || 'a'));
  if (scenario === 'empty') localStorage.clear();

  // While the handshake is tried the service already counts time and packets (the page must not
  // show them); a failed start carries the service's own text.
  const handshaking = () => ({
    state, error: null, connected_at: handshakeSince, endpoint: '198.18.0.10:51820', last_handshake: null,
    tx_bytes: 1480, rx_bytes: 0, tx_bandwidth: 0, rx_bandwidth: 0, handshake_count: 0,
    time_since_last_handshake_secs: null, estimated_rtt_ms: null, packet_loss_ratio: 0,
    connection_duration_secs: now() - handshakeSince,
  });
  const status = () => state === 'Handshaking' ? handshaking() : state === 'Connected' ? {
    state, error: null, connected_at: started, endpoint: '198.18.0.10:51820', last_handshake: now() - 47,
    tx_bytes: (bytes / 6) | 0, rx_bytes: bytes += 180_000, tx_bandwidth: 41_000, rx_bandwidth: 1_930_000,
    handshake_count: 31, time_since_last_handshake_secs: 47, estimated_rtt_ms: 23, packet_loss_ratio: 0.002,
    connection_duration_secs: now() - started,
  } : { state, error: state === 'Error' ? 'Handshake timeout after 5 attempts' : null, connected_at: null, endpoint: null,
    last_handshake: null, tx_bytes: null, rx_bytes: null, tx_bandwidth: null, rx_bandwidth: null, handshake_count: null,
    time_since_last_handshake_secs: null, estimated_rtt_ms: null, packet_loss_ratio: null, connection_duration_secs: null };

  const levels = ['INFO', 'DEBUG', 'INFO', 'WARN', 'INFO', 'ERROR', 'DEBUG', 'INFO'];
  const msgs = ['Client connected', 'GetStatus', 'Tunnel up on utun4', 'Handshake retry 2 of 5',
    'Routes set for 0.0.0.0/1 and 128.0.0.0/1', 'Resolver file could not be written: permission denied',
    'Keep-alive sent', 'DNS filters changed: reconnecting'];
  // Eight lines of every kind, then the flood of the page's own requests.
  const ring = Array.from({ length: 60 }, (_, i) => ({
    timestamp: Date.now() - 600_000 + i * 7000, level: levels[i % 8], target: 'qorb_daemon::handler', message: msgs[i % 8] }));
  for (let i = 0; i < 400; i += 1) ring.push({ timestamp: Date.now() - 180_000 + i * 450, level: 'DEBUG',
    target: 'qorb_daemon::handler', message: 'Handling command' });
  const logs = (n) => ring.slice(-n);

  const answers = {
    vpn_is_daemon_connected: () => up,
    vpn_get_status: () => { if (!up) throw 'Not connected to daemon'; return status(); },
    vpn_get_state: () => ({ public_key: key, session_token: null, dns_filters: filters, allow_local_network: false }),
    vpn_get_public_key: () => key,
    vpn_get_daemon_version: () => '0.9.2',
    vpn_get_app_version: () => '0.9.2',
    vpn_get_crash_reporting: () => true,
    vpn_is_service_installed: () => installed,
    vpn_is_service_running: () => socketFile,
    vpn_check_daemon_needs_update: () => needsUpdate,
    vpn_update_daemon: () => { throw 'Bundled daemon not found at /Applications/QORB.app/Contents/MacOS/qorb-daemon. This may not be a standard installation.'; },
    // The installer left no language file.
    'plugin:fs|read_text_file': () => { throw 'failed to open file: No such file or directory (os error 2)'; },
    vpn_get_daemon_logs: ({ count }) => logs(count),
    vpn_set_config: () => 'Config set',
    vpn_connect: () => { state = 'Handshaking'; handshakeSince = now(); setTimeout(() => { state = 'Connected'; }, 1500); return 'Connected'; },
    vpn_disconnect: () => { state = 'Disconnected'; return 'Disconnected'; },
    vpn_set_dns_filters: ({ filters: f }) => { Object.assign(filters, f); return null; },
    vpn_generate_keypair: () => {
      if (query.get('keypair') === 'fail') throw 'Daemon not connected';
      return { private_key: 'x', public_key: key };
    },
    // The endpoints answer TCP as WireGuard servers do: refused, accepted, silent, unreachable.
    tcp_ping: ({ host, timeoutMs }) => new Promise((resolve, reject) => {
      const [how, ms] = { '198.18.0.10': ['refused', 21], '198.18.0.11': ['accepted', 64],
        '198.18.0.13': ['unreachable', 0] }[host] ?? ['silent', timeoutMs];
      setTimeout(() => {
        if (how === 'accepted') resolve(ms);
        else if (how === 'refused') reject('Connection failed: Connection refused');
        else if (how === 'unreachable') reject('Connection failed: No route to host');
        else reject('Connection timed out');
      }, ms);
    }),
    ota_get_status: () => ({ hasUpdate: false, hasPending: false, activeVersion: null, currentBundleHash: null,
      pendingVersion: null, pendingBundleHash: null, releaseNotes: null }),
    ota_check_update: () => answers.ota_get_status(),
    'plugin:autostart|is_enabled': () => true,
    'plugin:updater|check': () => null,
    speedtest_start: () => query.get('speed') === 'fail' ? new Promise((resolve) => {
      emit('speedtest-progress', { phase: 'ping' });
      setTimeout(() => emit('speedtest-progress', { phase: 'error', provider: 'Hetzner', retrying: true,
        error: 'All providers failed. Cloudflare: Ping failed: Timeout; Tele2: Ping failed: Timeout; Hetzner: Ping failed: Timeout' }), 100);
      setTimeout(resolve, 50); // the answer may come before the last event
    }) : new Promise((resolve) => {
      const seq = [{ phase: 'ping' }, { phase: 'download', ping_ms: 18, provider: 'Cloudflare' }];
      let t = 0;
      for (let i = 0; i < 40; i += 1) seq.push({ phase: 'download', ping_ms: 18, download_mbps: Math.round(180 + 60 * Math.sin(i / 4) + i * 3), provider: 'Cloudflare' });
      for (let i = 0; i < 22; i += 1) seq.push({ phase: 'upload', ping_ms: 18, download_mbps: 271, upload_mbps: Math.round(38 + 9 * Math.cos(i / 3) + i), provider: 'Cloudflare' });
      for (const e of seq) setTimeout(() => emit('speedtest-progress', e), (t += 60));
      setTimeout(resolve, t + 3600000);
    }),
  };

  Object.defineProperty(window, '__QORB__', { value: Object.freeze({
    invoke(cmd, args) {
      window.__mockCalls.push(cmd);
      return new Promise((resolve, reject) => {
        const f = answers[cmd];
        try { resolve(f ? f(args || {}) : null); } catch (e) { reject(e); }
      });
    },
    listen(event, cb) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(cb);
      return () => listeners.get(event).delete(cb);
    },
  }) });
  if (up) setTimeout(() => emit('vpn-daemon-connection', { connected: true, timestamp: new Date().toISOString() }), 50);
})();
