import assert from 'node:assert/strict';
import test from 'node:test';

import { ZERO_KEY, parseWireGuardConfig, vpnConfig } from '../lib/wgconf.js';

const PUB = 'xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=';
const PSK = 'FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=';
const PRIV = 'yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=';

const FULL = `# exported by the server
[Interface]
PrivateKey = ${PRIV}
Address = 10.66.0.2/32, fd00:66::2/128
DNS = 10.66.0.1
ListenPort = 51820
MTU = 1280
PostUp = rm -rf /

[Peer]
PublicKey = ${PUB}
PresharedKey = ${PSK}
Endpoint = 198.18.0.1:51820
AllowedIPs = 0.0.0.0/0
AllowedIPs = ::/0   # both families
PersistentKeepalive = 15
`;

test('a complete configuration becomes a server and the service configuration', () => {
  const r = parseWireGuardConfig(FULL);
  assert.equal(r.ok, true, JSON.stringify(r.error));
  assert.deepEqual(r.value, {
    privateKey: PRIV, addresses: ['10.66.0.2/32', 'fd00:66::2/128'], dns: ['10.66.0.1'], publicKey: PUB,
    presharedKey: PSK, host: '198.18.0.1', port: 51820, allowedIps: ['0.0.0.0/0', '::/0'],
  });
  assert.deepEqual(vpnConfig(r.value), {
    private_key: PRIV, public_key: PUB, preshared_key: PSK, endpoint: '198.18.0.1:51820',
    addresses: ['10.66.0.2/32', 'fd00:66::2/128'], allowed_ips: ['0.0.0.0/0', '::/0'], dns: [], mtu: 1420, keepalive: 25,
  });
});

test('without private and pre-shared keys the service key and the all-zero key are used', () => {
  const r = parseWireGuardConfig(`[interface]\naddress=10.66.0.2/32\n[PEER]\npublickey=${PUB}\nendpoint=[fd00::1]:51820\nallowedips=10.66.0.0/16\r\n`);
  assert.equal(r.ok, true, JSON.stringify(r.error));
  const c = vpnConfig(r.value);
  assert.equal(c.private_key, '');
  assert.equal(c.preshared_key, ZERO_KEY);
  assert.equal(c.endpoint, '[fd00::1]:51820');
  assert.equal(Buffer.from(ZERO_KEY, 'base64').length, 32);
});

test('broken configurations name what is wrong', () => {
  const peer = `[Peer]\nPublicKey = ${PUB}\nEndpoint = 198.18.0.1:51820\nAllowedIPs = 0.0.0.0/0\n`;
  const iface = '[Interface]\nAddress = 10.66.0.2/32\n';
  const rows = [
    ['', { code: 'empty' }],
    ['  # nothing\n', { code: 'empty' }],
    [`Address = 1.2.3.4\n${iface}${peer}`, { code: 'line', line: 1 }],
    [`${iface}garbage\n${peer}`, { code: 'line', line: 3 }],
    [peer, { code: 'interface' }],
    [iface, { code: 'noPeer' }],
    [iface + peer + peer, { code: 'manyPeers' }],
    [`${iface}[Peer]\nEndpoint = 198.18.0.1:51820\nAllowedIPs = 0.0.0.0/0\n`, { code: 'missing', key: 'PublicKey' }],
    [`${iface}[Peer]\nPublicKey = ${PUB}\nAllowedIPs = 0.0.0.0/0\n`, { code: 'missing', key: 'Endpoint' }],
    [`${iface}[Peer]\nPublicKey = ${PUB}\nEndpoint = 198.18.0.1:51820\n`, { code: 'missing', key: 'AllowedIPs' }],
    [`[Interface]\nDNS = 1.1.1.1\n${peer}`, { code: 'missing', key: 'Address' }],
    [`${iface}PrivateKey = short=\n${peer}`, { code: 'key', key: 'PrivateKey' }],
    // 43rd character with bits the key does not have: not the canonical form of 32 bytes
    [`${iface}${peer}PresharedKey = ${PSK.slice(0, 42)}F=\n`, { code: 'key', key: 'PresharedKey' }],
    [`${iface}${peer}PublicKey = ${PUB}\n`, { code: 'duplicate', key: 'PublicKey', line: 7 }],
    [iface + peer.replace('198.18.0.1:51820', 'vpn.example.net:51820'), { code: 'endpointHost', value: 'vpn.example.net:51820' }],
    [iface + peer.replace('198.18.0.1:51820', '198.18.0.1'), { code: 'endpoint', value: '198.18.0.1' }],
    [iface + peer.replace('198.18.0.1:51820', '198.18.0.1:0'), { code: 'endpoint', value: '198.18.0.1:0' }],
    [iface + peer.replace('198.18.0.1:51820', '198.18.0.1:65536'), { code: 'endpoint', value: '198.18.0.1:65536' }],
    [iface + peer.replace('198.18.0.1:51820', '[fd00::zz]:51820'), { code: 'endpointHost', value: '[fd00::zz]:51820' }],
    [iface.replace('10.66.0.2/32', '10.66.0.256/32') + peer, { code: 'value', key: 'Address', value: '10.66.0.256/32' }],
    [iface.replace('10.66.0.2/32', '10.66.0.2/33') + peer, { code: 'value', key: 'Address', value: '10.66.0.2/33' }],
    [iface + peer.replace('0.0.0.0/0', '0.0.0.0/0, ::/129'), { code: 'value', key: 'AllowedIPs', value: '::/129' }],
    [`${iface}DNS = dns.example\n${peer}`, { code: 'value', key: 'DNS', value: 'dns.example' }],
  ];
  for (const [text, error] of rows) {
    const r = parseWireGuardConfig(text);
    assert.equal(r.ok, false, text);
    assert.deepEqual(r.error, error, text);
  }
});

test('unknown sections and keys are passed over, nothing of them reaches the configuration', () => {
  const r = parseWireGuardConfig(`[Interface]\nAddress = 10.66.0.2/32\nTable = off\n[Extra]\nPublicKey = nonsense\n[Peer]\nPublicKey = ${PUB}\nEndpoint = 198.18.0.1:51820\nAllowedIPs = 0.0.0.0/0\n`);
  assert.equal(r.ok, true, JSON.stringify(r.error));
  assert.equal(r.value.publicKey, PUB);
});
