import assert from 'node:assert/strict';
import test from 'node:test';

import { DEFAULT_KEEPALIVE, DEFAULT_MTU, ZERO_KEY, parseWireGuardConfig, vpnConfig } from '../lib/wgconf.js';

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

test('a complete configuration becomes a server and reaches the service as the file says', () => {
  const r = parseWireGuardConfig(FULL);
  assert.equal(r.ok, true, JSON.stringify(r.error));
  assert.deepEqual(r.value, {
    privateKey: PRIV, addresses: ['10.66.0.2/32', 'fd00:66::2/128'], dns: ['10.66.0.1'], publicKey: PUB,
    presharedKey: PSK, host: '198.18.0.1', port: 51820, allowedIps: ['0.0.0.0/0', '::/0'], mtu: 1280, keepalive: 15,
  });
  assert.deepEqual(r.notes, []);
  // The server is stored as JSON and read back before every connect.
  assert.deepEqual(vpnConfig(JSON.parse(JSON.stringify(r.value))), {
    private_key: PRIV, public_key: PUB, preshared_key: PSK, endpoint: '198.18.0.1:51820',
    addresses: ['10.66.0.2/32', 'fd00:66::2/128'], allowed_ips: ['0.0.0.0/0', '::/0'], dns: ['10.66.0.1'], mtu: 1280,
    keepalive: 15,
  });
});

// Files as servers and tools hand them out, and what the service is given for each.
test('real-world files: DNS, MTU, keep-alive, bare addresses, narrow routes, and what the import says', () => {
  const peer = (extra = '') => `[Peer]\nPublicKey = ${PUB}\nEndpoint = 198.18.0.1:51820\nAllowedIPs = 0.0.0.0/0, ::/0\n${extra}`;
  const rows = [
    ['the measured file: DNS, MTU 1280, keep-alive 0',
      `[Interface]\nPrivateKey = ${PRIV}\nAddress = 10.66.0.2/32\nDNS = 10.66.0.1\nMTU = 1280\n\n${peer('PersistentKeepalive = 0\n')}`,
      { dns: ['10.66.0.1'], mtu: 1280, keepalive: null }, []],
    ['an exporter with two resolvers and a search domain',
      `[Interface]\nAddress = 10.66.0.2/24, fd00:66::2/64\nDNS = 10.66.0.1, fd00:66::1, corp.example\n${peer('PersistentKeepalive = 25\n')}`,
      { addresses: ['10.66.0.2/24', 'fd00:66::2/64'], dns: ['10.66.0.1', 'fd00:66::1'], mtu: DEFAULT_MTU, keepalive: 25 },
      [{ code: 'searchDomains', value: 'corp.example' }]],
    ['only search domains: the filter address answers names',
      `[Interface]\nAddress = 10.66.0.2/32\nDNS = corp.example,lab.corp.example\n${peer()}`,
      { dns: [] }, [{ code: 'searchDomains', value: 'corp.example, lab.corp.example' }, { code: 'filterDns' }]],
    ['no DNS, MTU or keep-alive: the defaults, and the filter address answers names',
      `[Interface]\nAddress = 10.66.0.2/32\n${peer()}`,
      { dns: [], mtu: DEFAULT_MTU, keepalive: DEFAULT_KEEPALIVE }, [{ code: 'filterDns' }]],
    ['keep-alive switched off by word', `[Interface]\nAddress = 10.66.0.2/32\nDNS = 10.66.0.1\n${peer('PersistentKeepalive = off\n')}`,
      { keepalive: null }, []],
    ['bare IPv4 and IPv6 addresses are single hosts',
      `[Interface]\nAddress = 10.66.0.2, fd00:66::2\nDNS = 10.66.0.1\n${peer()}`,
      { addresses: ['10.66.0.2/32', 'fd00:66::2/128'] }, []],
    ['a split tunnel is told that all traffic goes through the tunnel',
      `[Interface]\nAddress = 10.66.0.2/32\nDNS = 10.66.0.1\n[Peer]\nPublicKey = ${PUB}\nEndpoint = 198.18.0.1:51820\nAllowedIPs = 10.66.0.0/16, 192.0.2.7\n`,
      { allowed_ips: ['10.66.0.0/16', '192.0.2.7/32'] }, [{ code: 'fullTunnel', value: '10.66.0.0/16, 192.0.2.7/32' }]],
    ['IPv6 only is narrower than everything',
      `[Interface]\nAddress = fd00:66::2/128\nDNS = fd00:66::1\n[Peer]\nPublicKey = ${PUB}\nEndpoint = [fd00::1]:51820\nAllowedIPs = ::/0\n`,
      { dns: ['fd00:66::1'] }, [{ code: 'fullTunnel', value: '::/0' }]],
  ];
  for (const [what, text, want, notes] of rows) {
    const r = parseWireGuardConfig(text);
    assert.equal(r.ok, true, `${what}: ${JSON.stringify(r.error)}`);
    const sent = vpnConfig(JSON.parse(JSON.stringify(r.value)));
    for (const [key, value] of Object.entries(want)) assert.deepEqual(sent[key], value, `${what}: ${key}`);
    assert.deepEqual(r.notes, notes, what);
  }
});

test('servers stored by earlier versions connect with the defaults and single-host addresses', () => {
  const stored = { privateKey: '', addresses: ['10.66.0.2'], dns: ['10.66.0.1'], publicKey: PUB, presharedKey: '',
    host: '198.18.0.1', port: 51820, allowedIps: ['0.0.0.0/0'], name: 'old', id: 's1' };
  const c = vpnConfig(stored);
  assert.deepEqual([c.addresses, c.dns, c.mtu, c.keepalive], [['10.66.0.2/32'], ['10.66.0.1'], 1420, 25]);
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
    [`Address = 1.2.3.4\n${iface}${peer}`, { code: 'line', line: 1, text: 'Address = 1.2.3.4' }],
    [`${iface}garbage\n${peer}`, { code: 'line', line: 3, text: 'garbage' }],
    [`${iface}PostUp iptables -A FORWARD -i %i -j ACCEPT; iptables -t nat -A POSTROUTING -o eth0 -j MASQUERADE\n${peer}`,
      { code: 'line', line: 3, text: 'PostUp iptables -A FORWARD -i %i -j ACCEPT; iptables -t nat…' }],
    // ";" comments, whether or not they hold "=", as wg refuses them
    [`; exported by a router\n${iface}${peer}`, { code: 'semicolon', line: 1, text: '; exported by a router' }],
    [`${iface}${peer}; PersistentKeepalive = 25\n`, { code: 'semicolon', line: 7, text: '; PersistentKeepalive = 25' }],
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
    // a mistyped address is not taken for a search domain
    [`${iface}DNS = 10.66.0.256\n${peer}`, { code: 'value', key: 'DNS', value: '10.66.0.256' }],
    [`${iface}DNS = fd00::zz\n${peer}`, { code: 'value', key: 'DNS', value: 'fd00::zz' }],
    [`${iface}DNS = 10.66.0.1 corp.example\n${peer}`, { code: 'value', key: 'DNS', value: '10.66.0.1 corp.example' }],
    [`${iface}MTU = 1279\n${peer}`, { code: 'mtu', value: '1279', min: 1280, max: 1500 }],
    [`${iface}MTU = 9000\n${peer}`, { code: 'mtu', value: '9000', min: 1280, max: 1500 }],
    [`${iface}MTU = auto\n${peer}`, { code: 'value', key: 'MTU', value: 'auto' }],
    [`${iface}${peer}PersistentKeepalive = 65536\n`, { code: 'value', key: 'PersistentKeepalive', value: '65536' }],
    [`${iface}${peer}PersistentKeepalive = -1\n`, { code: 'value', key: 'PersistentKeepalive', value: '-1' }],
    [`${iface}MTU = 1400\nMTU = 1400\n${peer}`, { code: 'duplicate', key: 'MTU', line: 4 }],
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
