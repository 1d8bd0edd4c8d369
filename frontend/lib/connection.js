// The connection policy of the page: one switch, one start or stop at a time, errors soon after
// switching on tried again, status polled every 1.5 s while the service is reachable — whatever
// the window shows, since the tray follows the tunnel while the window is hidden.
//
//   const c = new Connection({ vpn, clock, onChange });
//   c.setServiceUp(true);          // from "vpn-daemon-connection"
//   c.toggle(config);              // the switch, the tray's toggle
//   c.switchServer(config);        // stop, 1.5 s, start (only when on)
//   c.restart(config);             // stop, 300 ms, start (only when on)
//   c.view(now)                    // { display, error, status }
//
// `vpn` is the bridge's vpn group (or a fake); `clock` gives now(), setTimeout, clearTimeout.

import { TIMING, displayState, isRetryableError, mapServiceState, withinRetryWindow } from './logic.js';

export class Connection {
  constructor({ vpn, clock = globalThis, onChange = () => {} }) {
    this.vpn = vpn;
    this.clock = clock;
    this.onChange = onChange;
    this.serviceUp = false;
    this.status = null;
    this.op = null;
    this.attemptAt = null;   // set while the user wants the tunnel up
    this.lastError = null;   // a start refused for good
    this.config = null;
    this.queue = Promise.resolve();
    this.retryTimer = null;
    this.pollTimer = null;
  }

  now() {
    return this.clock.now();
  }

  view() {
    const now = this.now();
    const display = displayState({
      serviceUp: this.serviceUp, status: this.status, op: this.op, attemptAt: this.attemptAt,
      failed: this.lastError != null, now,
    });
    const error = display === 'error' ? (this.status?.error ?? this.lastError) : null;
    return { display, error, status: this.status, attemptAt: this.attemptAt };
  }

  isOn() {
    return ['connected', 'connecting'].includes(this.view().display);
  }

  changed() {
    this.onChange(this.view());
  }

  sleep(ms) {
    return new Promise((resolve) => this.clock.setTimeout(resolve, ms));
  }

  // Operations run strictly one after another.
  run(step) {
    const next = this.queue.then(step, step);
    this.queue = next.catch(() => {});
    return next;
  }

  // --- the service link ---------------------------------------------------------------------

  setServiceUp(up) {
    const was = this.serviceUp;
    this.serviceUp = up;
    if (up && !was) this.poll();
    if (!up) this.stopPolling();
    this.changed();
  }

  applyStatus(status) {
    this.status = status;
    const mapped = mapServiceState(status.state);
    if (mapped === 'connected') this.lastError = null;
    if (mapped === 'error' && this.attemptAt != null && this.op == null) {
      if (withinRetryWindow(this.attemptAt, this.now()) && isRetryableError(status.error)) this.scheduleRetry();
    }
    this.changed();
  }

  async refresh() {
    try {
      this.applyStatus(await this.vpn.status());
    } catch (_) {
      // The link's own event says when the service is gone; one failed poll changes nothing.
    }
  }

  poll() {
    this.stopPolling();
    const tick = async () => {
      this.pollTimer = null;
      await this.refresh();
      if (this.serviceUp && this.pollTimer == null) this.pollTimer = this.clock.setTimeout(tick, TIMING.pollMs);
    };
    this.pollTimer = this.clock.setTimeout(tick, 0);
  }

  stopPolling() {
    if (this.pollTimer != null) this.clock.clearTimeout(this.pollTimer);
    this.pollTimer = null;
  }

  // --- what the user does ---------------------------------------------------------------------

  toggle(config) {
    return this.isOn() ? this.switchOff() : this.switchOn(config);
  }

  switchOn(config) {
    this.config = config;
    this.attemptAt = this.now();
    this.lastError = null;
    this.showPending('starting');
    return this.run(() => this.start());
  }

  switchOff() {
    this.attemptAt = null;
    this.lastError = null;
    this.cancelRetry();
    this.showPending('stopping');
    return this.run(() => this.stop());
  }

  // The press shows at once, even while an earlier operation still runs.
  showPending(op) {
    if (this.op == null) this.op = op;
    this.changed();
  }

  restart(config) {
    return this.cycle(config, TIMING.restartPauseMs);
  }

  switchServer(config) {
    return this.cycle(config, TIMING.switchPauseMs);
  }

  // Stop, pause, start — only when the tunnel is wanted; otherwise just remember the config.
  cycle(config, pauseMs) {
    this.config = config;
    if (!this.isOn()) return Promise.resolve();
    this.cancelRetry();
    return this.run(async () => {
      await this.stop();
      this.op = 'stopping';
      this.changed();
      await this.sleep(pauseMs);
      this.attemptAt = this.now();
      await this.start();
    });
  }

  async start() {
    this.op = 'starting';
    this.changed();
    try {
      await this.vpn.setConfig(this.config);
      await this.vpn.connect();
    } catch (err) {
      this.failed(String(err));
    }
    this.op = this.retryTimer != null ? 'retrying' : null;
    await this.refresh();
  }

  async stop() {
    this.op = 'stopping';
    this.changed();
    try {
      await this.vpn.disconnect();
    } catch (err) {
      this.lastError = String(err);
    }
    this.op = null;
    await this.refresh();
  }

  failed(text) {
    if (this.attemptAt != null && withinRetryWindow(this.attemptAt, this.now()) && isRetryableError(text)) {
      this.scheduleRetry();
    } else {
      this.lastError = text;
    }
  }

  scheduleRetry() {
    if (this.retryTimer != null) return;
    this.op = this.op ?? 'retrying';
    this.retryTimer = this.clock.setTimeout(() => {
      this.retryTimer = null;
      if (this.op === 'retrying') this.op = null;
      if (this.attemptAt != null) this.run(() => this.start());
    }, TIMING.retryDelayMs);
  }

  cancelRetry() {
    if (this.retryTimer != null) this.clock.clearTimeout(this.retryTimer);
    this.retryTimer = null;
    if (this.op === 'retrying') this.op = null;
  }
}
