import assert from 'node:assert/strict';
import test from 'node:test';

import { LANGUAGES, makeT } from '../lib/i18n.js';
import { UNANSWERED_AFTER_SECS, handshakeUnanswered } from '../ui/connect_view.js';
import { settingsWithoutEffect } from '../ui/settings_view.js';
import { LOCAL_NETWORK_RANGES, gapsBetween } from '../lib/local_network.js';
import { ALLOW_LOCAL_NETWORK_ROUTES } from '../lib/service_routes.js';

test('settings the chosen server leaves without effect, as the service completes its configuration', () => {
  const server = (dns, allowedIps) => ({ name: 'S', host: '198.18.0.10', port: 51820, publicKey: 'k', addresses: ['10.66.0.2'],
    dns, allowedIps });
  const marker = (route) => ({ key: 'allowLocalFullRoute', route });
  // dns, allowed IPs -> what the page says (null: the setting works for this server)
  const rows = [
    [[], ['0.0.0.0/0'], { ownDns: null, local: marker('0.0.0.0/0') }],
    [['10.66.0.1'], ['10.66.0.0/24'], { ownDns: '10.66.0.1', local: null }],
    [['10.66.0.1', 'fd66::1'], ['0.0.0.0/0', '::/0'], { ownDns: '10.66.0.1, fd66::1', local: marker('0.0.0.0/0') }],
    [undefined, ['10.66.0.0/24'], { ownDns: null, local: null }],
    [[], ['10.0.0.0/8', '1.0.0.0/8'], { ownDns: null, local: marker('1.0.0.0/8') }],
    [[], ['2000::/3'], { ownDns: null, local: marker('2000::/3') }],
    // A gap in IPv4 leaves the local addresses to the routes the switch chooses.
    [[], ['0.0.0.0/1', '128.0.0.0/2'], { ownDns: null, local: null }],
  ];
  for (const [dns, allowedIps, want] of rows)
    assert.deepEqual(settingsWithoutEffect(server(dns, allowedIps)), want, JSON.stringify([dns, allowedIps]));
  assert.deepEqual(settingsWithoutEffect(null), { ownDns: null, local: null });
});

// Split default routes carry no marker entry, so the service adds its routes; but the list itself
// already sends the other private ranges of every family it holds whole into the tunnel, as
// 0.0.0.0/0 does. The network this computer is on stays outside whatever the list holds (its own
// route is narrower than any /1). Each row names what the page said before.
test('the local-network note follows the routes the service sets up for split default routes', () => {
  const server = (allowedIps) => ({ name: 'Lab', host: '198.18.0.10', port: 51820, publicKey: 'k', addresses: ['10.66.0.2'],
    dns: [], allowedIps });
  const own = ' The network this computer is on still stays reachable outside the tunnel.';
  const rows = [
    // old: "so local IPv4 devices are reached through the tunnel", which the computer's own network is not
    [['0.0.0.0/1', '128.0.0.0/1'],
      'Applies to Lab for IPv6 only: its AllowedIPs 0.0.0.0/1, 128.0.0.0/1 hold every IPv4 address, so the other private IPv4 '
      + `ranges go through the tunnel whatever this switch says.${own}`],
    // old: "hold every address, local ones included, so all traffic goes through the tunnel"
    [['0.0.0.0/1', '128.0.0.0/1', '::/1', '8000::/1'],
      'Does not apply to Lab: its AllowedIPs 0.0.0.0/1, 128.0.0.0/1, ::/1, 8000::/1 hold every address, so the other private '
      + `ranges go through the tunnel whatever this switch says.${own}`],
    // pieces out of order, overlapping, one with host bits, a bare address
    [['200.1.2.3/1', '0.0.0.0/2', '64.0.0.0/2', '10.66.0.1', '::/0'],
      'Does not apply to Lab: its AllowedIPs 200.1.2.3/1, 0.0.0.0/2, 64.0.0.0/2, 10.66.0.1/32, ::/0 hold every address, so the '
      + `other private ranges go through the tunnel whatever this switch says.${own}`],
    // old: "so local IPv6 devices are reached through the tunnel"
    [['::/0', '10.66.0.0/16'],
      'Applies to Lab for IPv4 only: its AllowedIPs ::/0 hold every IPv6 address, so the other private IPv6 ranges go through '
      + `the tunnel whatever this switch says.${own}`],
    // old and now: the marker entry
    [['0.0.0.0/0'], 'Does not apply to Lab: its AllowedIPs hold 0.0.0.0/0 and are used as they are. The switch applies only to '
      + 'servers without 0.0.0.0/0.'],
    [['0.0.0.0/1', '128.0.0.0/2', '::/1', '8000::/2'], null],
  ];
  for (const [allowedIps, want] of rows) {
    const { local } = settingsWithoutEffect(server(allowedIps));
    assert.equal(local && makeT('en-US')(local.key, { name: 'Lab', ...local }), want, allowedIps.join(', '));
    for (const [lang] of LANGUAGES)
      if (local) assert.doesNotMatch(makeT(lang)(local.key, { name: 'Lab', ...local }), /\{\w+\}/, `${lang} ${allowedIps}`);
  }
});

// The switch's hint names the ranges it decides for, from the lists the service routes: the
// private IPv4 ranges are what the public blocks leave out.
test('the local-network switch says what it decides, with the ranges from the service\'s lists', () => {
  assert.deepEqual(gapsBetween(ALLOW_LOCAL_NETWORK_ROUTES), ['10.0.0.0/8', '172.16.0.0/12', '192.168.0.0/16']);
  // A gap that is no single prefix is named in the fewest prefixes that make it up.
  assert.deepEqual(gapsBetween(['11.0.1.0/24', '10.0.0.0/8', '11.0.0.128/25']), ['11.0.0.0/25']);
  assert.deepEqual(gapsBetween(['0.0.0.0/8', '1.0.0.3/32', '1.0.0.8/29']), ['1.0.0.0/31', '1.0.0.2/32', '1.0.0.4/30']);
  assert.deepEqual(gapsBetween(['0.0.0.0/1', '128.0.0.0/1']), []);
  assert.equal(makeT('en-US')('allowLocalHint', LOCAL_NETWORK_RANGES),
    'The network this computer is on always stays reachable outside the tunnel. On: the other private ranges (10.0.0.0/8, '
    + '172.16.0.0/12, 192.168.0.0/16, and IPv6 outside 2000::/3) bypass the tunnel as well, except those a server\'s '
    + 'AllowedIPs name. Off: they go through the tunnel.');
  for (const [lang] of LANGUAGES) {
    const hint = makeT(lang)('allowLocalHint', LOCAL_NETWORK_RANGES);
    assert.match(hint, /10\.0\.0\.0\/8, 172\.16\.0\.0\/12, 192\.168\.0\.0\/16\b.*2000::\/3/, lang);
  }
});

test('the connect screen says the server has not answered once the first handshakes went unanswered', () => {
  const st = (state, handshakeCount, secs) => ({ state, handshake_count: handshakeCount, connection_duration_secs: secs });
  const rows = [
    ['connecting', st('Handshaking', 0, UNANSWERED_AFTER_SECS - 1), false],
    ['connecting', st('Handshaking', 0, UNANSWERED_AFTER_SECS), true],
    ['connecting', st('Handshaking', 0, 61), true],
    // A tunnel that had its handshake and now renews it is not a server that never answered.
    ['connecting', st('Handshaking', 3, 600), false],
    ['connecting', st('Connecting', 0, 30), false],
    ['connecting', st('Handshaking', null, null), false],
    ['connected', st('Connected', 1, 30), false],
    // The page's own stop wins over a status from before it.
    ['disconnecting', st('Handshaking', 0, 30), false],
    ['error', st('Error', 0, 62), false],
    ['connecting', null, false],
  ];
  for (const [display, status, want] of rows)
    assert.equal(handshakeUnanswered({ display, status }), want, JSON.stringify([display, status]));
});
