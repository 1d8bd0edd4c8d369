import assert from 'node:assert/strict';
import test from 'node:test';

import { LatencyBoard, PROBE, formatLatency, measureAll, shownResult } from '../lib/latency.js';
import { rankServers } from '../lib/logic.js';
import { DEFAULT_PROVIDERS, SpeedTest, applyProgress, newRun, providerErrors, speedtestConfig } from '../lib/speedtest.js';
import { FakeClock } from './fake_clock.js';

// A stand-in for the probe on the fake clock. Per host and try: a number is a connection
// accepted after that many ms, 'refused N' a refusal after N ms (the probe's text carries no
// time: the page times the call), 'timeout' silence until the limit, anything else a failure at
// once with that text.
function fakePing(clock, answers, calls) {
  return (host, port, timeoutMs) => {
    calls.push([host, port, timeoutMs, clock.now()]);
    const a = answers[host].shift();
    return new Promise((resolve, reject) => {
      if (typeof a === 'number') clock.setTimeout(() => resolve(a), a);
      else if (a.startsWith('refused ')) {
        const ms = Number(a.slice(8));
        clock.setTimeout(() => reject('Connection failed: Connection refused'), ms);
      } else if (a === 'timeout') clock.setTimeout(() => reject('Connection timed out'), timeoutMs);
      else reject(a);
    });
  };
}

test('latency: the endpoint answers or stays silent; a refusal is an answer with its time', async () => {
  const rows = [
    // host, its answers, the result, [port, limit, at] of each try
    ['refuses', ['refused 12', 'refused 9', 'refused 15'], { ms: 9 }, [[51820, 3000, 0], [51820, 2963, 37], [51820, 2929, 71]]],
    ['accepts', [40, 31, 35], { ms: 31 }, [[51820, 3000, 0], [51820, 2935, 65], [51820, 2879, 121]]],
    ['mixed', [60, 'refused 20', 'timeout'], { ms: 20 }, [[51820, 3000, 0], [51820, 2915, 85], [51820, 2870, 130]]],
    ['silent', ['timeout'], { silent: true }, [[51820, 3000, 0]]],
    ['unrouted', ['Connection failed: Network is unreachable'], { error: 'Connection failed: Network is unreachable' },
      [[51820, 3000, 0]]],
  ];
  const clock = new FakeClock(0);
  const calls = [];
  const ping = fakePing(clock, Object.fromEntries(rows.map(([host, answers]) => [host, [...answers]])), calls);
  const results = {};
  const done = measureAll(ping, rows.map(([host]) => ({ id: host, host, port: 51820 })), (id, r) => { results[id] = r; }, clock);
  await clock.advance(PROBE.budgetMs + 1000);
  await done;
  for (const [host, , result, tries] of rows) {
    assert.deepEqual(results[host], result, host);
    assert.deepEqual(calls.filter(([h]) => h === host).map(([, ...rest]) => rest), tries, host);
  }
});

test('latency: each result shows as it arrives, silence only once the budget is spent', async () => {
  const clock = new FakeClock(0);
  const ping = fakePing(clock, { near: ['refused 5', 'refused 4', 'refused 6'], quiet: ['timeout'] }, []);
  const seen = [];
  const done = measureAll(ping, [{ id: 'q', host: 'quiet', port: 51820 }, { id: 'n', host: 'near', port: 51820 }],
    (id, r) => seen.push([id, r, clock.now()]), clock);
  await clock.advance(500);
  assert.deepEqual(seen, [['n', { ms: 4 }, 65]]);
  await clock.advance(PROBE.budgetMs);
  await done;
  assert.deepEqual(seen.at(-1), ['q', { silent: true }, PROBE.budgetMs]);
});

test('latency board: silent and failed servers rank after every answering one; a server added mid-round is measured at once', async () => {
  const clock = new FakeClock(0);
  const calls = [];
  const ping = fakePing(clock, {
    zurich: ['refused 80', 'refused 70', 'refused 90', 'timeout'], amsterdam: ['timeout'], athens: ['Connection failed: No route to host'],
    berlin: [10, 12, 11], cairo: ['refused 3', 'refused 3', 'refused 3'],
  }, calls);
  let changes = 0;
  const board = new LatencyBoard({ ping, clock, onChange: () => { changes += 1; } });
  const server = (name) => ({ id: name, name: name[0].toUpperCase() + name.slice(1), host: name, port: 51820 });
  const servers = ['zurich', 'amsterdam', 'athens', 'berlin'].map(server);
  const round = board.measure(servers);
  assert.equal(board.busy, true);
  assert.deepEqual(board.results.amsterdam, { pending: true });

  await clock.advance(100);
  const late = board.measure([...servers, server('cairo')]);
  assert.deepEqual(board.results.cairo, { pending: true }, 'the new server shows as being measured');
  board.forget('berlin');
  await clock.advance(PROBE.budgetMs);
  await Promise.all([round, late]);

  assert.equal(board.busy, false);
  assert.deepEqual(board.results.cairo, { ms: 3 });
  assert.equal('berlin' in board.results, false, 'a removed server stays removed');
  assert.equal(calls.filter(([h]) => h === 'zurich').length, 3, 'a server being measured is not probed twice');
  assert.deepEqual(board.latencies(), { zurich: 70, amsterdam: null, athens: null, cairo: 3 });
  const ranked = rankServers([...servers, server('cairo')], board.latencies()).map((s) => s.id);
  assert.deepEqual(ranked, ['cairo', 'zurich', 'amsterdam', 'athens', 'berlin']);
  assert.ok(changes >= 6);

  // Measured again: the last time ranks the server until the new result replaces it.
  const again = board.measure([server('zurich')]);
  assert.deepEqual([board.results.zurich.pending, board.latencies().zurich], [true, 70]);
  await clock.advance(PROBE.budgetMs);
  await again;
  assert.deepEqual(board.results.zurich, { silent: true });
  assert.equal(board.latencies().zurich, null);
});

test('latency board: while a tunnel comes up, rounds wait and overlapping results keep the last one', async () => {
  const clock = new FakeClock(0);
  const calls = [];
  // Through a tunnel being set up every probe goes unanswered.
  const ping = fakePing(clock, {
    a: ['refused 10', 'refused 10', 'refused 10', 'timeout', 'refused 20', 'refused 20', 'refused 20'],
    b: ['timeout', 'refused 5', 'refused 5', 'refused 5'],
    c: ['refused 7', 'refused 7', 'refused 7'],
  }, calls);
  const board = new LatencyBoard({ ping, clock, onChange: () => {} });
  const server = (id) => ({ id, name: id, host: id, port: 51820 });
  await Promise.all([board.measure([server('a')]), clock.advance(500)]);
  assert.deepEqual(board.results, { a: { ms: 10 } });

  // A round under way when the switch is pressed: its silence is not taken.
  const round = board.measure([server('a'), server('b')]);
  await clock.advance(100);
  board.hold(true);
  await clock.advance(PROBE.budgetMs);
  await round;
  assert.deepEqual(board.results, { a: { ms: 10, pending: true }, b: { pending: true } });
  assert.deepEqual(board.latencies(), { a: 10, b: null });

  // Asked for during the hold: nothing is probed until the state settles.
  const probed = calls.length;
  await board.measure([server('c')]);
  await clock.advance(PROBE.budgetMs);
  assert.equal(calls.length, probed);
  assert.deepEqual(board.results.c, { pending: true });

  board.hold(false);
  await clock.advance(PROBE.budgetMs);
  assert.deepEqual(board.results, { a: { ms: 20 }, b: { ms: 5 }, c: { ms: 7 } });
  assert.equal(board.busy, false);
});

// A board's entry and whether measuring is paused -> what the row and the card show (null: "…").
// Before, every waiting entry showed "…" for as long as the tunnel took to come up, hiding the
// last result; and a result no round waited for was shown as fresh.
test('while measuring is paused each row keeps its last result, marked paused', () => {
  const rows = [
    [undefined, false, null],
    [{ ms: 12 }, false, { ms: 12 }],
    // old: { ms: 12 }, as if it were renewed (Measure had not been pressed)
    [{ ms: 12 }, true, { ms: 12, paused: true }],
    [{ silent: true }, true, { silent: true, paused: true }],
    [{ pending: true }, false, null],
    [{ pending: true }, true, null],
    [{ ms: 12, pending: true }, false, null],
    [{ ms: 12, pending: true }, true, { ms: 12, paused: true }],
    [{ ms: 0.4, pending: true }, true, { ms: 0.4, paused: true }],
    [{ silent: true, pending: true }, true, { silent: true, paused: true }],
    [{ error: 'Connection failed: Network is unreachable', pending: true }, true,
      { error: 'Connection failed: Network is unreachable', paused: true }],
  ];
  for (const [entry, paused, want] of rows) assert.deepEqual(shownResult(entry, paused), want, JSON.stringify([entry, paused]));
});

test('latency reads the same everywhere: whole milliseconds, "< 1 ms" below one', () => {
  // ms, locale, text. The same server read "< 50 ms" on its badge and "0 ms" on its card.
  const rows = [
    [null, 'en-US', '–'], [undefined, 'de', '–'],
    [0, 'en-US', '< 1 ms'], [0.42, 'de', '< 1 ms'], [0.999, 'tr', '< 1 ms'],
    [1, 'en-US', '1 ms'], [3.9, 'en-US', '3 ms'], [49.99, 'de', '49 ms'], [50, 'tr', '50 ms'],
    [1234, 'en-US', '1,234 ms'], [1234.6, 'de', '1.234 ms'], [2999, 'tr', '2.999 ms'],
  ];
  for (const [ms, locale, want] of rows) assert.equal(formatLatency(ms, locale), want, `${ms} ${locale}`);
});

test('speed-test configuration as the command reads it', () => {
  const c = speedtestConfig([{ name: 'Local', ping_url: 'http://127.0.0.1:1/p', download_url: 'http://127.0.0.1:1/d', upload_url: '' }]);
  assert.deepEqual(c, {
    providers: [{ name: 'Local', ping_url: 'http://127.0.0.1:1/p', download_url: 'http://127.0.0.1:1/d', upload_url: null }],
    ping_count: 3, connect_timeout_ms: 5000, test_duration_secs: 5, warmup_secs: 1, stream_count: 6, progress_interval_ms: 100,
  });
  assert.equal(speedtestConfig(DEFAULT_PROVIDERS).providers.length, 3);
  assert.deepEqual(providerErrors(DEFAULT_PROVIDERS), []);
  assert.deepEqual(providerErrors([{ name: ' ', ping_url: 'ftp://x', download_url: 'http://ok', upload_url: 'file:///etc' }]),
    [{ index: 0, field: 'name' }, { index: 0, field: 'ping_url' }, { index: 0, field: 'upload_url' }]);
});

test('progress events fold into the run: figures, chart samples, provider change, end', () => {
  let run = newRun(1000);
  const events = [
    [1010, { phase: 'ping' }],
    [1100, { phase: 'download', ping_ms: 9, provider: 'A' }],
    [1200, { phase: 'download', ping_ms: 9, download_mbps: 80, provider: 'A' }],
    [1300, { phase: 'ping', retrying: true, provider: 'B' }],
    [1400, { phase: 'download', ping_ms: 14, download_mbps: 120, provider: 'B', retrying: true }],
    [1500, { phase: 'upload', ping_ms: 14, download_mbps: 130, upload_mbps: 20, provider: 'B' }],
  ];
  for (const [t, e] of events) run = applyProgress(run, e, t);
  assert.equal(run.phase, 'upload');
  assert.equal(run.ping, 14);
  assert.equal(run.download, 130);
  assert.equal(run.upload, 20);
  assert.equal(run.provider, 'B');
  assert.equal(run.retrying, false);
  assert.equal(run.finished, false);
  assert.deepEqual(run.samples, [{ t: 400, phase: 'download', mbps: 120 }, { t: 500, phase: 'upload', mbps: 20 }]);

  const failed = applyProgress(run, { phase: 'error', error: 'All providers failed', retrying: true }, 1600);
  assert.equal(failed.finished, true);
  assert.equal(failed.error, 'All providers failed');
  const done = applyProgress(run, { phase: 'done', ping_ms: 14, download_mbps: 130, upload_mbps: 22, provider: 'B' }, 1700);
  assert.equal(done.finished, true);
  assert.equal(done.error, null);
});

// A speedtest_start whose answer the test settles by hand, and a record of cancels.
function fakeSpeedtest() {
  const st = { starts: [], cancels: 0 };
  st.start = () => new Promise((resolve, reject) => st.starts.push({ resolve, reject }));
  st.cancel = async () => {
    st.cancels += 1;
  };
  return st;
}

const LAST = { phase: 'done', ping_ms: 9, download_mbps: 80, upload_mbps: 20, provider: 'A' };

test('a run ends with its last event, also when the start command answered first', async () => {
  // [order of arrival, phase the screen ends with]
  const rows = [
    [['event', 'answer'], 'done'],
    [['answer', 'event'], 'done'],
    [['answer', 'wait 2999', 'event'], 'done'],
    [['answer', 'wait 3000', 'event'], 'cancelled'],
    [['answer', 'wait 60000'], 'cancelled'],
  ];
  for (const [order, want] of rows) {
    const clock = new FakeClock(0);
    const fake = fakeSpeedtest();
    const st = new SpeedTest({ speedtest: fake, clock });
    st.start(DEFAULT_PROVIDERS);
    st.progress({ phase: 'upload', ping_ms: 9, download_mbps: 80, upload_mbps: 19, provider: 'A' });
    for (const step of order) {
      if (step === 'event') st.progress(LAST);
      else if (step === 'answer') fake.starts[0].resolve(null);
      else await clock.advance(Number(step.split(' ')[1]));
      await clock.settle();
    }
    assert.equal(st.run.phase, want, order.join(', '));
    assert.equal(st.run.finished, true, order.join(', '));
    if (want === 'done') assert.equal(st.run.upload, 20, order.join(', '));
  }
});

test('a run the user cancels, a refused start, and a new run after an old answer', async () => {
  const clock = new FakeClock(0);
  const fake = fakeSpeedtest();
  const st = new SpeedTest({ speedtest: fake, clock });
  st.start(DEFAULT_PROVIDERS);
  st.cancel();
  assert.equal(st.run.phase, 'cancelled');
  assert.equal(fake.cancels, 1);
  st.progress(LAST);
  assert.equal(st.run.phase, 'cancelled', 'events after a cancel are not folded in');

  st.start(DEFAULT_PROVIDERS);
  fake.starts[0].resolve(null); // the cancelled run's answer must not end the new one
  await clock.advance(5000);
  assert.equal(st.running, true);
  fake.starts[1].reject('Invalid config: missing field `providers`');
  await clock.settle();
  assert.deepEqual([st.run.phase, st.run.error], ['error', 'Invalid config: missing field `providers`']);

  st.start(DEFAULT_PROVIDERS);
  st.progress({ phase: 'error', error: 'All providers failed. A: Ping failed: Timeout', retrying: true });
  fake.starts[2].resolve(null);
  await clock.advance(5000);
  assert.deepEqual([st.run.phase, st.run.error], ['error', 'All providers failed. A: Ping failed: Timeout']);
});
