// Speed-test configuration and the live run as the page keeps it.

// Public HTTP speed-test endpoints: a small GET for latency, a sized download, an upload sink.
// The user can replace them in the settings.
export const DEFAULT_PROVIDERS = Object.freeze([
  {
    name: 'Cloudflare',
    ping_url: 'https://speed.cloudflare.com/__down?bytes=0',
    download_url: 'https://speed.cloudflare.com/__down?bytes=100000000',
    upload_url: 'https://speed.cloudflare.com/__up',
  },
  {
    name: 'Tele2',
    ping_url: 'http://speedtest.tele2.net/1KB.zip',
    download_url: 'http://speedtest.tele2.net/100MB.zip',
    upload_url: 'http://speedtest.tele2.net/upload.php',
  },
  {
    name: 'Hetzner',
    ping_url: 'https://fsn1-speed.hetzner.com/',
    download_url: 'https://fsn1-speed.hetzner.com/100MB.bin',
    upload_url: null,
  },
]);

// The configuration speedtest_start gets (as JSON text).
export function speedtestConfig(providers) {
  return {
    providers: providers.map((p) => ({
      name: p.name,
      ping_url: p.ping_url,
      download_url: p.download_url,
      upload_url: p.upload_url || null,
    })),
    ping_count: 3,
    connect_timeout_ms: 5000,
    test_duration_secs: 5,
    warmup_secs: 1,
    stream_count: 6,
    progress_interval_ms: 100,
  };
}

// Providers as the user edits them: three rows, each needs a name and an http(s) ping and
// download address; the upload address may be empty. -> list of field errors ([] when fine).
export function providerErrors(providers) {
  const url = (v) => /^https?:\/\/[^\s]+$/i.test(v ?? '');
  const errors = [];
  providers.forEach((p, i) => {
    if (!p.name?.trim()) errors.push({ index: i, field: 'name' });
    if (!url(p.ping_url)) errors.push({ index: i, field: 'ping_url' });
    if (!url(p.download_url)) errors.push({ index: i, field: 'download_url' });
    if (p.upload_url && !url(p.upload_url)) errors.push({ index: i, field: 'upload_url' });
  });
  return errors;
}

export const newRun = (startedAt) => ({
  startedAt, phase: 'starting', ping: null, download: null, upload: null,
  provider: null, error: null, retrying: false, samples: [], finished: false,
});

// One "speedtest-progress" event folded into the run. Rates of the transfer phases become chart
// samples { t (ms since start), phase, mbps }.
export function applyProgress(run, event, now) {
  const next = { ...run, phase: event.phase, retrying: event.retrying === true };
  if (event.ping_ms != null) next.ping = event.ping_ms;
  if (event.download_mbps != null) next.download = event.download_mbps;
  if (event.upload_mbps != null) next.upload = event.upload_mbps;
  if (event.provider != null) next.provider = event.provider;
  if (event.phase === 'error') next.error = event.error ?? '';
  if (event.phase === 'done' || event.phase === 'error') next.finished = true;
  if (event.phase === 'ping' && event.retrying) {
    // another provider takes over: its rates start afresh
    next.download = null;
    next.upload = null;
    next.samples = [];
  }
  const rate = event.phase === 'download' ? event.download_mbps : event.phase === 'upload' ? event.upload_mbps : null;
  if (rate != null) next.samples = [...next.samples, { t: now - run.startedAt, phase: event.phase, mbps: rate }];
  return next;
}

// How long a run whose start command has answered still waits for its last event. The answer
// and the events reach the page by separate paths, so the "done" or "error" event can come a
// moment after the answer; only a run that sends neither was cancelled.
export const END_GRACE_MS = 3000;

// One speed test at a time, as the screen shows it: `run` is null before the first test, then
// the run that newRun/applyProgress describe, with phase "cancelled" for a run that ended
// without its last event.
//
//   const st = new SpeedTest({ speedtest, clock, onChange });
//   st.start(providers); st.cancel(); st.progress(event)   // from "speedtest-progress"
export class SpeedTest {
  constructor({ speedtest, clock = globalThis, onChange = () => {} }) {
    this.speedtest = speedtest;
    this.clock = clock;
    this.onChange = onChange;
    this.run = null;
    this.serial = 0;
    this.graceTimer = null;
  }

  get running() {
    return this.run != null && !this.run.finished;
  }

  start(providers) {
    const serial = ++this.serial;
    this.stopWaiting();
    this.run = newRun(this.clock.now());
    this.onChange();
    this.speedtest.start(speedtestConfig(providers)).then(
      () => this.answered(serial),
      (err) => this.current(serial) && this.end({ phase: 'error', error: String(err) }));
  }

  cancel() {
    if (this.running) this.end({ phase: 'cancelled' });
    this.speedtest.cancel().catch(() => {});
  }

  progress(event) {
    if (!this.running || !event) return;
    this.run = applyProgress(this.run, event, this.clock.now());
    if (this.run.finished) this.stopWaiting();
    this.onChange();
  }

  current(serial) {
    return serial === this.serial && this.running;
  }

  answered(serial) {
    if (!this.current(serial) || this.graceTimer != null) return;
    this.graceTimer = this.clock.setTimeout(() => {
      this.graceTimer = null;
      if (this.current(serial)) this.end({ phase: 'cancelled' });
    }, END_GRACE_MS);
  }

  end(fields) {
    this.stopWaiting();
    this.run = { ...this.run, ...fields, finished: true };
    this.onChange();
  }

  stopWaiting() {
    if (this.graceTimer != null) this.clock.clearTimeout(this.graceTimer);
    this.graceTimer = null;
  }
}
