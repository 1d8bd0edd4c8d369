import assert from 'node:assert/strict';
import test from 'node:test';

import { UNANSWERED_AFTER_SECS, handshakeUnanswered } from '../ui/connect_view.js';
import { settingsWithoutEffect } from '../ui/settings_view.js';

test('settings the chosen server leaves without effect, as the service completes its configuration', () => {
  const server = (dns, allowedIps) => ({ name: 'S', host: '198.18.0.10', port: 51820, publicKey: 'k', addresses: ['10.66.0.2'],
    dns, allowedIps });
  // dns, allowed IPs -> what the page says (null: the setting works for this server)
  const rows = [
    [[], ['0.0.0.0/0'], { ownDns: null, fullRoute: '0.0.0.0/0' }],
    [['10.66.0.1'], ['10.66.0.0/24'], { ownDns: '10.66.0.1', fullRoute: null }],
    [['10.66.0.1', 'fd66::1'], ['0.0.0.0/0', '::/0'], { ownDns: '10.66.0.1, fd66::1', fullRoute: '0.0.0.0/0' }],
    [undefined, ['10.66.0.0/24'], { ownDns: null, fullRoute: null }],
    // The service looks for three entries only; ::/0 alone still gets the local-network routes.
    [[], ['::/0'], { ownDns: null, fullRoute: null }],
    [[], ['10.0.0.0/8', '1.0.0.0/8'], { ownDns: null, fullRoute: '1.0.0.0/8' }],
    [[], ['2000::/3'], { ownDns: null, fullRoute: '2000::/3' }],
    [[], ['0.0.0.0/1', '128.0.0.0/1'], { ownDns: null, fullRoute: null }],
  ];
  for (const [dns, allowedIps, want] of rows)
    assert.deepEqual(settingsWithoutEffect(server(dns, allowedIps)), want, JSON.stringify([dns, allowedIps]));
  assert.deepEqual(settingsWithoutEffect(null), { ownDns: null, fullRoute: null });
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
