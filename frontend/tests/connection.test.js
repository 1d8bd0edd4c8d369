import assert from 'node:assert/strict';
import test from 'node:test';

import { Connection } from '../lib/connection.js';
import { FakeClock } from './fake_clock.js';

// A service stand-in that records every call with the clock's time and answers from a script.
function fakeVpn(clock, { connectFails = [], status = { state: 'Disconnected', error: null } } = {}) {
  const calls = [];
  const vpn = {
    calls,
    statusNow: status,
    async setConfig(config) {
      calls.push(['setConfig', clock.now(), config.endpoint]);
      return 'Config set';
    },
    async connect() {
      calls.push(['connect', clock.now()]);
      const failure = connectFails.shift();
      if (failure) throw failure;
      vpn.statusNow = { state: 'Handshaking', error: null };
      return 'Connected';
    },
    async disconnect() {
      calls.push(['disconnect', clock.now()]);
      vpn.statusNow = { state: 'Disconnected', error: null };
      return 'Disconnected';
    },
    async status() {
      calls.push(['status', clock.now()]);
      return vpn.statusNow;
    },
  };
  return vpn;
}

const actions = (vpn) => vpn.calls.filter(([c]) => c !== 'status');
const cfg = (endpoint) => ({ endpoint });

test('status is polled every 1.5 s while the service is reachable, not after', async () => {
  const clock = new FakeClock(0);
  const vpn = fakeVpn(clock);
  const c = new Connection({ vpn, clock });
  c.setServiceUp(true);
  await clock.advance(4600);
  assert.deepEqual(vpn.calls.map(([, t]) => t), [0, 1500, 3000, 4500]);
  c.setServiceUp(false);
  await clock.advance(6000);
  assert.equal(vpn.calls.length, 4);
  assert.equal(c.view().display, 'unreachable');
});

test('switching on sends the configuration, then connect; a second press while busy waits its turn', async () => {
  const clock = new FakeClock(0);
  const vpn = fakeVpn(clock);
  const c = new Connection({ vpn, clock });
  c.setServiceUp(true);
  await clock.advance(10);
  c.switchOn(cfg('a'));
  assert.equal(c.view().display, 'connecting');
  c.switchOff();
  await clock.advance(10);
  assert.deepEqual(actions(vpn).map(([n]) => n), ['setConfig', 'connect', 'disconnect']);
  assert.equal(c.view().display, 'disconnected');
});

test('an error within 5 s of switching on is retried after 500 ms; a tunnel-device error is not', async () => {
  const clock = new FakeClock(0);
  const vpn = fakeVpn(clock, { connectFails: ['Handshake did not complete', 'Handshake did not complete'] });
  const c = new Connection({ vpn, clock });
  c.setServiceUp(true);
  await clock.advance(10);
  c.switchOn(cfg('a'));
  await clock.advance(2000);
  assert.deepEqual(actions(vpn).filter(([n]) => n === 'connect').map(([, t]) => t), [10, 510, 1010]);
  assert.equal(c.view().display, 'connecting');

  const clock2 = new FakeClock(0);
  const vpn2 = fakeVpn(clock2, { connectFails: ['Failed to open the TUN device'] });
  const c2 = new Connection({ vpn: vpn2, clock: clock2 });
  c2.setServiceUp(true);
  c2.switchOn(cfg('a'));
  await clock2.advance(3000);
  assert.equal(actions(vpn2).filter(([n]) => n === 'connect').length, 1);
  assert.equal(c2.view().display, 'error');
  assert.equal(c2.view().error, 'Failed to open the TUN device');
});

test('an error after the 5 s window is shown, not retried', async () => {
  const clock = new FakeClock(0);
  const vpn = fakeVpn(clock);
  const c = new Connection({ vpn, clock });
  c.setServiceUp(true);
  c.switchOn(cfg('a'));
  await clock.advance(6000);
  vpn.statusNow = { state: 'Error', error: 'Handshake timed out' };
  await clock.advance(1500);
  assert.equal(actions(vpn).filter(([n]) => n === 'connect').length, 1);
  assert.equal(c.view().display, 'error');
  assert.equal(c.view().error, 'Handshake timed out');
});

test('a service Error state soon after switching on starts the tunnel again', async () => {
  const clock = new FakeClock(0);
  const vpn = fakeVpn(clock);
  const c = new Connection({ vpn, clock });
  c.setServiceUp(true);
  c.switchOn(cfg('a'));
  await clock.advance(100);
  vpn.statusNow = { state: 'Error', error: 'Handshake timed out' };
  c.applyStatus(vpn.statusNow); // as from a poll or "vpn-status-sync"
  assert.equal(c.view().display, 'connecting');
  await clock.advance(500);
  assert.equal(actions(vpn).filter(([n]) => n === 'connect').length, 2);
});

test('server switch is stop, 1.5 s, start; restart is stop, 300 ms, start; both only when on', async () => {
  for (const [method, pause] of [['switchServer', 1500], ['restart', 300]]) {
    const clock = new FakeClock(0);
    const vpn = fakeVpn(clock);
    const c = new Connection({ vpn, clock });
    c.setServiceUp(true);
    await c[method](cfg('idle'));
    assert.deepEqual(actions(vpn), [], `${method} while off`);

    c.switchOn(cfg('a'));
    await clock.advance(100);
    vpn.calls.length = 0;
    vpn.statusNow = { state: 'Connected', error: null };
    c.applyStatus(vpn.statusNow);
    c[method](cfg('b'));
    await clock.advance(pause - 1);
    assert.deepEqual(actions(vpn).map(([n]) => n), ['disconnect'], method);
    assert.equal(c.view().display, 'disconnecting', method);
    await clock.advance(1);
    assert.deepEqual(actions(vpn), [['disconnect', 100], ['setConfig', 100 + pause, 'b'], ['connect', 100 + pause]], method);
  }
});

test('switching off cancels a pending retry', async () => {
  const clock = new FakeClock(0);
  const vpn = fakeVpn(clock, { connectFails: ['Handshake did not complete'] });
  const c = new Connection({ vpn, clock });
  c.setServiceUp(true);
  c.switchOn(cfg('a'));
  await clock.advance(100);
  c.switchOff();
  await clock.advance(2000);
  assert.deepEqual(actions(vpn).map(([n]) => n), ['setConfig', 'connect', 'disconnect']);
});

// The tray shows the state while the window is hidden: it learns of a drop only from the status.
test('status is asked every 1.5 s in every state, so a tunnel that drops shows within 1.5 s', async () => {
  const clock = new FakeClock(0);
  const vpn = fakeVpn(clock);
  const shown = [];
  const c = new Connection({ vpn, clock, onChange: (v) => shown.push([clock.now(), v.display]) });
  c.setServiceUp(true);
  c.switchOn(cfg('a'));
  await clock.advance(1000);
  vpn.statusNow = { state: 'Connected', error: null };
  await clock.advance(10 * 60 * 1000);
  const dropAt = clock.now();
  vpn.statusNow = { state: 'Error', error: 'Connection lost: no handshake for 180 s' };
  await clock.advance(1500);
  assert.ok(shown.some(([at, display]) => at > dropAt && display === 'error'), 'the drop is shown within 1.5 s');
  vpn.statusNow = { state: 'Disconnected', error: null };
  await clock.advance(10 * 60 * 1000);

  const asked = vpn.calls.filter(([n]) => n === 'status').map(([, t]) => t);
  const gaps = asked.slice(1).map((t, i) => t - asked[i]);
  assert.ok(asked.length > 800, `${asked.length} requests in 20 minutes`);
  assert.equal(Math.max(...gaps), 1500);
});
