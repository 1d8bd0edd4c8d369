import assert from 'node:assert/strict';
import test from 'node:test';

import { makeT } from '../lib/i18n.js';
import {
  bundleAction, debounce, displayState, explainFailure, failureKey, formatAge, formatBytes, formatDuration, formatRate,
  isRetryableError, latencyBucket, mapServiceState, rankServers, serviceSection, trayArgs, visibleLogLines,
} from '../lib/logic.js';
import { FakeClock } from './fake_clock.js';

test('service states map onto the five states of the page', () => {
  const rows = [
    ['Connected', 'connected'], ['Connecting', 'connecting'], ['Handshaking', 'connecting'],
    ['Reconnecting', 'connecting'], ['Disconnecting', 'disconnecting'], ['Disconnected', 'disconnected'],
    ['Error', 'error'], ['connected', 'disconnected'], ['', 'disconnected'], [undefined, 'disconnected'],
  ];
  for (const [text, want] of rows) assert.equal(mapServiceState(text), want, String(text));
});

test('errors naming the tunnel device are final, others are retried', () => {
  const rows = [
    ['Handshake timed out', true], ['Command failed: Connection lost', true], [null, true],
    ['Failed to create TUN device', false], ['wintun missing', false], ['No such Interface', false],
    ['utun control busy', false],
  ];
  for (const [text, want] of rows) assert.equal(isRetryableError(text), want, String(text));
});

test('display state: service link, own operation, retry window, final refusal', () => {
  const now = 100_000;
  const st = (state, error = null) => ({ state, error });
  const rows = [
    [{ serviceUp: false, status: st('Connected') }, 'unreachable'],
    [{ serviceUp: true, status: null }, 'disconnected'],
    [{ serviceUp: true, status: st('Handshaking') }, 'connecting'],
    [{ serviceUp: true, status: st('Connected'), op: 'stopping' }, 'disconnecting'],
    [{ serviceUp: true, status: st('Disconnected'), op: 'starting' }, 'connecting'],
    [{ serviceUp: true, status: st('Connected'), op: 'starting' }, 'connected'],
    [{ serviceUp: true, status: st('Error', 'timeout'), attemptAt: now - 4999 }, 'connecting'],
    [{ serviceUp: true, status: st('Error', 'timeout'), attemptAt: now - 5000 }, 'error'],
    [{ serviceUp: true, status: st('Error', 'TUN failed'), attemptAt: now - 10 }, 'error'],
    [{ serviceUp: true, status: st('Error', 'timeout'), attemptAt: null }, 'error'],
    [{ serviceUp: true, status: st('Disconnected'), failed: true }, 'error'],
    [{ serviceUp: true, status: st('Connected'), failed: true }, 'connected'],
  ];
  for (const [input, want] of rows) assert.equal(displayState({ now, ...input }), want, JSON.stringify(input));
});

test('tray arguments: state code text, tooltip lines, server name', () => {
  const now = 50_000;
  const fra = { name: 'Frankfurt 1', location: 'Germany, Frankfurt' };
  const bare = { name: 'Home', location: '' };
  const rows = [
    [{ display: 'connected', statusText: 'Connected', server: fra },
      { state: 'connected', tooltip: 'QORB - Connected\nGermany, Frankfurt\nFrankfurt 1', server: 'Frankfurt 1' }],
    [{ display: 'connected', statusText: 'Verbunden', server: bare },
      { state: 'connected', tooltip: 'QORB - Verbunden\nHome', server: 'Home' }],
    [{ display: 'disconnected', statusText: 'Not connected', server: fra },
      { state: 'disconnected', tooltip: 'QORB - Not connected', server: 'Frankfurt 1' }],
    [{ display: 'disconnecting', statusText: 'Disconnecting…', server: fra },
      { state: 'connecting', tooltip: 'QORB - Disconnecting…' }],
    [{ display: 'connecting', statusText: 'Connecting…', server: null },
      { state: 'connecting', tooltip: 'QORB - Connecting…' }],
    [{ display: 'error', statusText: 'Failed', server: fra, attemptAt: now - 14_999 },
      { state: 'connecting', tooltip: 'QORB - Failed', server: 'Frankfurt 1' }],
    [{ display: 'error', statusText: 'Failed', server: fra, attemptAt: now - 15_000 },
      { state: 'error', tooltip: 'QORB - Failed', server: 'Frankfurt 1' }],
    [{ display: 'unreachable', statusText: 'Service not reachable', server: null },
      { state: 'disconnected', tooltip: 'QORB - Service not reachable' }],
  ];
  for (const [input, want] of rows) assert.deepEqual(trayArgs({ attemptAt: null, now, ...input }), want, input.display);
});

test('latencies group in 50 ms buckets; ranking by bucket, then name, unanswered last', () => {
  assert.deepEqual([0, 49, 50, 99, 100, 251, null].map(latencyBucket), [0, 0, 1, 1, 2, 5, null]);
  const servers = [
    { id: 'a', name: 'Zurich' }, { id: 'b', name: 'Amsterdam' }, { id: 'c', name: 'Berlin' },
    { id: 'd', name: 'Athens' }, { id: 'e', name: 'Cairo' },
  ];
  const lat = { a: 12, b: 48, c: 51, d: null };
  assert.deepEqual(rankServers(servers, lat).map((s) => s.id), ['b', 'a', 'c', 'd', 'e']);
});

test('bundle status decides download, activation or nothing', () => {
  const base = { hasUpdate: false, hasPending: false, activeVersion: null, pendingVersion: null };
  const rows = [
    [null, 'none'],
    [base, 'none'],
    [{ ...base, hasUpdate: true, pendingVersion: '0.9.3' }, 'download'],
    [{ ...base, hasUpdate: true, hasPending: true, pendingVersion: '0.9.3' }, 'activate'],
    // After an activation the manager still holds the manifest of the bundle now active.
    [{ ...base, hasUpdate: true, activeVersion: '0.9.3', pendingVersion: '0.9.3' }, 'none'],
    [{ ...base, hasUpdate: true, activeVersion: '0.9.3', pendingVersion: '0.9.4' }, 'download'],
  ];
  for (const [status, want] of rows) assert.equal(bundleAction(status), want, JSON.stringify(status));
});

test('numbers read the way people compare them', () => {
  assert.equal(formatBytes(0), '0 B');
  assert.equal(formatBytes(999), '999 B');
  assert.equal(formatBytes(1500), '1.50 KB');
  assert.equal(formatBytes(48_200_000), '48.2 MB');
  assert.equal(formatBytes(3_000_000_000, 'de'), '3,00 GB');
  assert.equal(formatBytes(null), '–');
  assert.equal(formatRate(1_930_000), '15.4 Mbit/s');
  assert.equal(formatRate(41_000), '328 kbit/s');
  assert.equal(formatRate(25_000_000), '200 Mbit/s');
  assert.equal(formatDuration(65), '1:05');
  assert.equal(formatDuration(3725), '1:02:05');
  assert.equal(formatDuration(null), '–');
  assert.deepEqual([0, 59, 60, 3599, 3600, null].map(formatAge), ['0 s', '59 s', '1 min', '59 min', '1 h', '–']);
});

test('debounce runs once, with the last value, after the quiet time', async () => {
  const clock = new FakeClock();
  const seen = [];
  const d = debounce((v) => seen.push(v), 500, clock);
  d(1);
  await clock.advance(300);
  d(2);
  await clock.advance(499);
  assert.deepEqual(seen, []);
  await clock.advance(1);
  assert.deepEqual(seen, [2]);
});

test('known failures read as a sentence of what to check, with the original text kept', () => {
  const t = makeT('de');
  const rows = [
    ['Handshake timeout after 5 attempts', 'fail.handshake'],
    ['Connection expired - no keepalive response', 'fail.expired'],
    ['Interface setup failed: ifconfig: no such device', 'fail.interface'],
    ['Daemon not connected', 'fail.service'],
    ['Command failed: Connection lost', 'fail.service'],
    ['Command timed out', 'fail.service'],
    ['All providers failed. A: Ping failed: Timeout; B: Download failed: HTTP 503', 'fail.providers'],
    ['All speedtest servers unreachable', 'fail.providers'],
    ['Handshake timeout after 5 attempts, maybe', null],
    ['Invalid config: missing field `providers`', null],
    [null, null],
  ];
  for (const [text, key] of rows) assert.equal(failureKey(text), key, String(text));
  assert.deepEqual(explainFailure(t, 'Handshake timeout after 5 attempts'), {
    sentence: 'Der Server antwortet nicht. Prüfen Sie seinen öffentlichen Schlüssel, ob Ihr Schlüssel dort eingetragen ist, und seinen Endpoint.',
    detail: 'Handshake timeout after 5 attempts',
  });
  assert.deepEqual(explainFailure(t, 'Something new'), { sentence: 'Something new', detail: null });
});

test('service section: every combination says what it is and offers the action that exists for it', () => {
  // up, installed, running, needsUpdate -> state, action, hint
  const rows = [
    [true, true, true, null, 'svc.running', null, null],
    [true, null, true, null, 'svc.running', null, null],
    [true, true, true, '0.9.1', 'svc.running', 'update', null],
    [true, false, true, null, 'svc.runningNotInstalled', 'install', 'svc.hint.byHand'],
    [false, false, false, 'not-installed', 'svc.notInstalled', 'install', 'svc.hint.admin'],
    [false, true, false, 'not-installed', 'svc.notInstalled', 'install', 'svc.hint.admin'],
    [false, true, false, null, 'svc.stopped', 'start', 'svc.hint.admin'],
    [false, true, false, 'unknown', 'svc.stopped', 'start', 'svc.hint.admin'],
    [false, true, false, '0.9.1', 'svc.stopped', 'update', 'svc.hint.admin'],
    [false, true, true, null, 'svc.notReachable', 'restart', 'svc.hint.admin'],
    [false, null, null, null, 'svc.unknown', null, null],
  ];
  for (const [up, installed, running, needsUpdate, ...want] of rows) {
    const got = serviceSection({ up, installed, running, needsUpdate });
    assert.deepEqual([got.state, got.action, got.hint], want, JSON.stringify({ up, installed, running, needsUpdate }));
  }
});

test('the log shows the last lines of INFO and above; DEBUG and TRACE only when asked', () => {
  const ring = [];
  for (let i = 0; i < 1000; i += 1) {
    const level = i === 3 ? 'ERROR' : i % 50 === 0 ? 'INFO' : i % 2 ? 'DEBUG' : 'TRACE';
    ring.push({ timestamp: i, level, target: 'qorb_daemon::handler', message: `m${i}` });
  }
  const quiet = visibleLogLines(ring, { limit: 100 });
  assert.equal(quiet.length, 21, 'the error from long ago is still there');
  assert.deepEqual(quiet.slice(0, 2).map((e) => e.message), ['m0', 'm3']);
  assert.ok(quiet.every((e) => ['INFO', 'ERROR'].includes(e.level)));
  const all = visibleLogLines(ring, { debug: true, limit: 100 });
  assert.deepEqual([all.length, all[0].message, all.at(-1).message], [100, 'm900', 'm999']);
});
