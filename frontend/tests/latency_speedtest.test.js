import assert from 'node:assert/strict';
import test from 'node:test';

import { measureAll } from '../lib/latency.js';
import { DEFAULT_PROVIDERS, SpeedTest, applyProgress, newRun, providerErrors, speedtestConfig } from '../lib/speedtest.js';
import { FakeClock } from './fake_clock.js';

test('latency: three tries on port 22 25 ms apart, the fastest counts; the endpoint port when 22 is silent', async () => {
  const clock = new FakeClock(0);
  const calls = [];
  const answers = {
    'a:22': [30, 12, 18],
    'b:22': ['refused', 'refused', 'refused'],
    'b:51820': ['timeout', 40, 'timeout'],
    'c:22': ['refused', 'refused', 'refused'],
    'c:51820': ['refused', 'refused', 'refused'],
    'd:22': ['timeout', 'timeout', 'timeout'],
  };
  const ping = async (host, port, timeoutMs) => {
    calls.push([host, port, timeoutMs, clock.now()]);
    const v = answers[`${host}:${port}`].shift();
    if (typeof v !== 'number') throw `Connection failed: ${v}`;
    return v;
  };
  const servers = [
    { id: 'a', host: 'a', port: 51820 }, { id: 'b', host: 'b', port: 51820 },
    { id: 'c', host: 'c', port: 51820 }, { id: 'd', host: 'd', port: 22 },
  ];
  const done = measureAll(ping, servers, clock);
  await clock.advance(1000);
  assert.deepEqual(await done, { a: 12, b: 40, c: null, d: null });
  assert.deepEqual(calls.filter(([h]) => h === 'a').map(([, p, t, at]) => [p, t, at]), [[22, 5000, 0], [22, 5000, 25], [22, 5000, 50]]);
  assert.deepEqual(calls.filter(([h]) => h === 'b').map(([, p]) => p), [22, 22, 22, 51820, 51820, 51820]);
  assert.equal(calls.filter(([h]) => h === 'd').length, 3, 'port 22 is not tried twice');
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
