import assert from 'node:assert/strict';
import test from 'node:test';

import { LANGUAGES, makeT } from '../lib/i18n.js';
import { errorText, noteText } from '../lib/shown.js';
import { DEFAULT_KEEPALIVE, DEFAULT_MTU, ZERO_KEY, parseWireGuardConfig, vpnConfig } from '../lib/wgconf.js';
import { everythingShown } from './import_texts.js';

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
  assert.deepEqual(r.notes, [{ code: 'ignored', value: ['ListenPort', 'PostUp'] }]);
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
      [{ code: 'searchDomains', value: ['corp.example'] }]],
    ['only search domains: the filter address answers names',
      `[Interface]\nAddress = 10.66.0.2/32\nDNS = corp.example,lab.corp.example\n${peer()}`,
      { dns: [] }, [{ code: 'searchDomains', value: ['corp.example', 'lab.corp.example'] }, { code: 'filterDns' }]],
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
      { allowed_ips: ['10.66.0.0/16', '192.0.2.7/32'] }, [{ code: 'fullTunnel', value: ['10.66.0.0/16', '192.0.2.7/32'] }]],
    ['IPv6 only: IPv4 goes into a tunnel that has no IPv4 address',
      `[Interface]\nAddress = fd00:66::2/128\nDNS = fd00:66::1\n[Peer]\nPublicKey = ${PUB}\nEndpoint = [fd00::1]:51820\nAllowedIPs = ::/0\n`,
      { dns: ['fd00:66::1'] }, [{ code: 'noIpv4' }]],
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
    [`Address = 1.2.3.4\n${iface}${peer}`, { code: 'outside', line: 1, key: 'Address' }],
    [`${iface}garbage\n${peer}`, { code: 'line', line: 3, section: '[Interface]' }],
    [`${iface}PostUp iptables -A FORWARD -i %i -j ACCEPT; iptables -t nat -A POSTROUTING -o eth0 -j MASQUERADE\n${peer}`,
      { code: 'noEquals', line: 3, section: '[Interface]', key: 'PostUp' }],
    // ";" comments, whether or not they hold "=", as wg refuses them
    [`; exported by a router\n${iface}${peer}`, { code: 'semicolon', line: 1 }],
    [`${iface}${peer}; PersistentKeepalive = 25\n`, { code: 'semicolon', line: 7 }],
    [peer, { code: 'interface' }],
    [iface, { code: 'noPeer' }],
    [iface + peer + peer, { code: 'manyPeers' }],
    [`${iface}[Peer]\nEndpoint = 198.18.0.1:51820\nAllowedIPs = 0.0.0.0/0\n`, { code: 'missing', key: 'PublicKey' }],
    [`${iface}[Peer]\nPublicKey = ${PUB}\nAllowedIPs = 0.0.0.0/0\n`, { code: 'missing', key: 'Endpoint' }],
    [`${iface}[Peer]\nPublicKey = ${PUB}\nEndpoint = 198.18.0.1:51820\n`, { code: 'missing', key: 'AllowedIPs' }],
    [`[Interface]\nDNS = 1.1.1.1\n${peer}`, { code: 'missing', key: 'Address' }],
    [`${iface}PrivateKey = short=\n${peer}`, { code: 'key', line: 3, section: '[Interface]', key: 'PrivateKey' }],
    // 43rd character with bits the key does not have: not the canonical form of 32 bytes
    [`${iface}${peer}PresharedKey = ${PSK.slice(0, 42)}F=\n`, { code: 'key', line: 7, section: '[Peer]', key: 'PresharedKey' }],
    [`${iface}${peer}PublicKey = ${PUB}\n`, { code: 'duplicate', key: 'PublicKey', line: 7 }],
    [iface + peer.replace('198.18.0.1:51820', 'vpn.example.net:51820'),
      { code: 'endpointHost', line: 5, section: '[Peer]', value: 'vpn.example.net:51820' }],
    [iface + peer.replace('198.18.0.1:51820', '198.18.0.1'), { code: 'endpointNoPort', line: 5, section: '[Peer]', value: '198.18.0.1' }],
    [iface + peer.replace('198.18.0.1:51820', '198.18.0.1:0'), { code: 'endpointPortZero', line: 5, section: '[Peer]' }],
    [iface + peer.replace('198.18.0.1:51820', '198.18.0.1:65536'), { code: 'endpointPort', line: 5, section: '[Peer]', port: '65536' }],
    [iface + peer.replace('198.18.0.1:51820', '[fd00::zz]:51820'), { code: 'endpoint', line: 5, section: '[Peer]' }],
    [iface.replace('10.66.0.2/32', '10.66.0.256/32') + peer,
      { code: 'octet', line: 2, section: '[Interface]', key: 'Address', value: '10.66.0.256/32', octet: '256' }],
    [iface.replace('10.66.0.2/32', '10.66.0.2/33') + peer,
      { code: 'prefix', line: 2, section: '[Interface]', key: 'Address', value: '10.66.0.2/33', max: 32 }],
    [iface + peer.replace('0.0.0.0/0', '0.0.0.0/0, ::/129'),
      { code: 'prefix', line: 6, section: '[Peer]', key: 'AllowedIPs', value: '::/129', max: 128 }],
    // a mistyped address is not taken for a search domain
    [`${iface}DNS = 10.66.0.256\n${peer}`, { code: 'octet', line: 3, section: '[Interface]', key: 'DNS', value: '10.66.0.256', octet: '256' }],
    [`${iface}DNS = fd00::zz\n${peer}`, { code: 'dns', line: 3, section: '[Interface]' }],
    [`${iface}DNS = 10.66.0.1 corp.example\n${peer}`,
      { code: 'comma', line: 3, section: '[Interface]', key: 'DNS', value: ['10.66.0.1', 'corp.example'] }],
    [`${iface}MTU = 1279\n${peer}`, { code: 'mtu', line: 3, section: '[Interface]', value: '1279', min: 1280, max: 1500 }],
    [`${iface}MTU = 9000\n${peer}`, { code: 'mtu', line: 3, section: '[Interface]', value: '9000', min: 1280, max: 1500 }],
    [`${iface}MTU = auto\n${peer}`, { code: 'number', line: 3, section: '[Interface]', key: 'MTU' }],
    [`${iface}${peer}PersistentKeepalive = 65536\n`, { code: 'keepalive', line: 7, section: '[Peer]' }],
    [`${iface}${peer}PersistentKeepalive = -1\n`, { code: 'keepalive', line: 7, section: '[Peer]' }],
    [`${iface}MTU = 1400\nMTU = 1400\n${peer}`, { code: 'duplicate', key: 'MTU', line: 4 }],
  ];
  for (const [text, error] of rows) {
    const r = parseWireGuardConfig(text);
    assert.equal(r.ok, false, text);
    assert.deepEqual(r.error, error, text);
  }
});

test('unknown sections and keys are passed over and named once, nothing of them reaches the configuration', () => {
  const r = parseWireGuardConfig('[Interface]\nAddress = 10.66.0.2/32\nDNS = 10.66.0.1\nTable = off\n'
    + 'PostUp = iptables -A FORWARD -i %i -j ACCEPT; iptables -t nat -A POSTROUTING -o eth0 -j MASQUERADE\n'
    + `PreDown = ip rule del table 51820\nPOSTUP = echo again\nSaveConfig = true\n[Extra]\nPublicKey = nonsense\n`
    + `[Peer]\nPublicKey = ${PUB}\nEndpoint = 198.18.0.1:51820\nAllowedIPs = 0.0.0.0/0\nDNS = 10.66.0.9\n`);
  assert.equal(r.ok, true, JSON.stringify(r.error));
  assert.equal(r.value.publicKey, PUB);
  assert.deepEqual(r.value.dns, ['10.66.0.1']);
  // Old: no note at all.
  assert.deepEqual(r.notes, [{ code: 'ignored', value: ['Table', 'PostUp', 'PreDown', 'SaveConfig', '[Extra]', 'DNS'] }]);
});

// What the service makes of the addresses and routes, and what the import says about it. Each
// row names what the import said before where that was wrong or missing.
test('notes on addresses and routes say what the tunnel will carry', () => {
  const file = (address, allowed, more = '') => `[Interface]\nAddress = ${address}\n${more}DNS = 10.66.0.1\n`
    + `[Peer]\nPublicKey = ${PUB}\nEndpoint = 198.18.0.1:51820\nAllowedIPs = ${allowed}\n`;
  const v4 = '10.66.0.2/32';
  const v6 = 'fd00:66::2/128';
  const rows = [
    // old: "All traffic will go through the tunnel, not only AllowedIPs 0.0.0.0/1, 128.0.0.0/1, ::/1, 8000::/1."
    ['halves of both families are all traffic', file(v4, '0.0.0.0/1, 128.0.0.0/1, ::/1, 8000::/1'), []],
    ['pieces out of order, overlapping, with host bits', file(v4, '200.1.2.3/1, 0.0.0.0/2, 64.0.0.0/2, 32.0.0.0/3, ::/0'), []],
    ['IPv6 written long', file(v4, '0.0.0.0/1, 128.0.0.0/1, 0:0:0:0:0:0:0:0/1, 8000:0::0/1'), []],
    ['a marker entry keeps the list as it stands', file(v4, '1.0.0.0/8, 10.66.0.0/16'), []],
    ['the default routes themselves', file(v4, '0.0.0.0/0, ::/0'), []],
    // old: "All traffic ..., not only AllowedIPs 0.0.0.0/1, 128.0.0.0/1."
    ['all of IPv4 and nothing of IPv6', file(v4, '0.0.0.0/1, 128.0.0.0/1'), [{ code: 'fullTunnelAlso', family: 'IPv6' }]],
    // old: "All traffic ..., not only AllowedIPs ::/0."
    ['all of IPv6 and nothing of IPv4', file(v4, '::/0'), [{ code: 'fullTunnelAlso', family: 'IPv4' }]],
    ['a gap in IPv4', file(v4, '0.0.0.0/1, 128.0.0.0/2, 224.0.0.0/3, ::/0'),
      [{ code: 'fullTunnelFamily', family: 'IPv4', value: ['0.0.0.0/1', '128.0.0.0/2', '224.0.0.0/3'] }]],
    ['a gap in IPv6', file(v4, '0.0.0.0/1, 128.0.0.0/1, ::/1, 8000::/2'),
      [{ code: 'fullTunnelFamily', family: 'IPv6', value: ['::/1', '8000::/2'] }]],
    ['narrow in both families', file(v4, '10.66.0.0/16, fd00:66::/64'), [{ code: 'fullTunnel', value: ['10.66.0.0/16', 'fd00:66::/64'] }]],
    // old: "All traffic ..., not only AllowedIPs ::/0."
    ['IPv6 address only, all IPv6 routed', file(v6, '::/0'), [{ code: 'noIpv4' }]],
    ['IPv6 address only, both default routes', file(v6, '0.0.0.0/0, ::/0'), [{ code: 'noIpv4' }]],
    ['IPv6 address only, narrow IPv6', file(v6, 'fd00:66::/64'),
      [{ code: 'noIpv4' }, { code: 'fullTunnelFamily', family: 'IPv6', value: ['fd00:66::/64'] }]],
    ['IPv6 address only, a marker and IPv4 ranges', file(v6, '2000::/3, 10.66.0.0/16, 10.67.0.0/16'),
      [{ code: 'noIpv4Ranges', value: ['10.66.0.0/16', '10.67.0.0/16'] }]],
    ['IPv6 address only, a marker and no IPv4', file(v6, '2000::/3'), []],
    // old: no note; the service sets up 10.66.0.2 and fd00:66::2 only
    ['a second IPv4 address is dropped', file(`${v4}, ${v6}, 10.67.0.2/32`, '0.0.0.0/0, ::/0'),
      [{ code: 'addresses', used: [v4, v6], unused: ['10.67.0.2/32'] }]],
    ['repeated Address lines count alike', file(v4, '0.0.0.0/0', 'Address = 10.67.0.2, fd00:66::3\n'),
      [{ code: 'addresses', used: [v4, 'fd00:66::3/128'], unused: ['10.67.0.2/32'] }]],
    ['every IPv6 address after the first is used', file(`${v4}, ${v6}, fd00:66::3/128`, '0.0.0.0/0, ::/0'), []],
    ['an IPv4 address after an IPv6 one is dropped', file(`${v6}, ${v4}`, '0.0.0.0/0, ::/0'),
      [{ code: 'addresses', used: [v6], unused: [v4] }, { code: 'noIpv4' }]],
  ];
  for (const [what, text, notes] of rows) {
    const r = parseWireGuardConfig(text);
    assert.equal(r.ok, true, `${what}: ${JSON.stringify(r.error)}`);
    assert.deepEqual(r.notes, notes, what);
  }
});

test('every note reads whole in every language', () => {
  const peer = `[Peer]\nPublicKey = ${PUB}\nEndpoint = 198.18.0.1:51820\n`;
  const texts = [
    `[Interface]\nAddress = 10.66.0.2, 10.67.0.2\nDNS = corp.example\nTable = off\n${peer}AllowedIPs = 10.66.0.0/16\n`,
    `[Interface]\nAddress = fd00:66::2\n${peer}AllowedIPs = fd00:66::/64\n`,
    `[Interface]\nAddress = fd00:66::2\n${peer}AllowedIPs = 2000::/3, 10.66.0.0/16\n`,
    `[Interface]\nAddress = 10.66.0.2\n${peer}AllowedIPs = ::/0\n`,
  ];
  const seen = new Set();
  for (const text of texts) {
    for (const note of parseWireGuardConfig(text).notes) {
      seen.add(note.code);
      for (const [lang] of LANGUAGES) {
        const shown = noteText(makeT(lang), note);
        assert.doesNotMatch(shown, /\{\w+\}|^note\./, `${lang} ${note.code}: ${shown}`);
      }
    }
  }
  assert.deepEqual([...seen].sort(), ['addresses', 'filterDns', 'fullTunnel', 'fullTunnelFamily', 'fullTunnelAlso', 'ignored',
    'noIpv4', 'noIpv4Ranges', 'searchDomains'].sort());
});

// Files a new user brings, as they read the notes in US English.
test('what the import tells the user, in plain words', () => {
  const t = makeT('en-US');
  const peer = `[Peer]\nPublicKey = ${PUB}\nEndpoint = 198.18.0.1:51820\n`;
  const rows = [
    // old: "No DNS server is given: names will be resolved by the DNS filter address 10.255.255.x, which
    // this server must answer."
    [`[Interface]\nAddress = 10.66.0.2/32\n${peer}AllowedIPs = 0.0.0.0/0\n`,
      ['No DNS server in this file: website names will be looked up by QORB\'s DNS filter, which only works if this server '
        + 'offers it. To use the server\'s own DNS server, add the line "DNS = …" with its address.']],
    // old: "All traffic will go through the tunnel, not only AllowedIPs ::/0.", then "The tunnel gets no IPv4
    // address (its first address is IPv6), yet all IPv4 traffic will be sent into it: while connected, nothing
    // can be reached over IPv4."
    [`[Interface]\nAddress = fd00:66::2/128\nDNS = fd00:66::1\n${peer}AllowedIPs = ::/0\n`,
      ['The tunnel\'s first address is IPv6, so it gets only the placeholder IPv4 address 10.0.0.1. IPv4 traffic still goes '
        + 'into the tunnel, where nothing answers it; only the local network this computer is on stays reachable over IPv4.']],
    // old: nothing
    [`[Interface]\nAddress = 10.66.0.2/32, fd00:66::2/128, 10.67.0.2/32\nDNS = 10.66.0.1\nTable = off\nPostUp = x\n`
      + `PreDown = y\n${peer}AllowedIPs = 0.0.0.0/1, 128.0.0.0/1, ::/1, 8000::/1\n`,
    ['The tunnel will use 10.66.0.2/32, fd00:66::2/128 and leave out 10.67.0.2/32: it takes a single IPv4 address, and '
      + 'only when it is listed first.', 'These settings are not used and were left out: Table, PostUp, PreDown']],
  ];
  for (const [text, want] of rows) {
    const r = parseWireGuardConfig(text);
    assert.deepEqual(r.notes.map((n) => noteText(t, n)), want);
    for (const [lang] of LANGUAGES)
      for (const n of r.notes) assert.doesNotMatch(noteText(makeT(lang), n), /10\.255\.255/, lang);
  }
});

// Keys are secrets: however a file is broken, what the page shows names a line by number and key.
test('no error or note shows the value of a private or pre-shared key', () => {
  const iface = '[Interface]\nAddress = 10.66.0.2/32\nDNS = 10.66.0.1\n';
  const peer = `[Peer]\nPublicKey = ${PUB}\nEndpoint = 198.18.0.1:51820\nAllowedIPs = 0.0.0.0/0\n`;
  const rows = [
    // old: { code: 'line', line: 1, text: 'PrivateKey = yAnz5TF+…' } with the key's first 45 characters
    [`PrivateKey = ${PRIV}\n${iface}${peer}`, { code: 'outside', line: 1, key: 'PrivateKey' }],
    [`# exported\n  presharedkey=${PSK}\n${iface}${peer}`, { code: 'outside', line: 2, key: 'presharedkey' }],
    [`${iface}${peer}; PresharedKey = ${PSK}\n`, { code: 'semicolon', line: 8 }],
    [`${iface}; PrivateKey = ${PRIV.slice(0, 20)}\n${peer}`, { code: 'semicolon', line: 4 }],
    [`${iface}${PRIV}\n${peer}`, { code: 'line', line: 4, section: '[Interface]' }],
    [`${iface}PrivateKey ${PRIV}\n${peer}`, { code: 'noEquals', line: 4, section: '[Interface]', key: 'PrivateKey' }],
    [`${iface}PrivateKey: ${PRIV.slice(0, -1)}\n${peer}`, { code: 'noEquals', line: 4, section: '[Interface]', key: 'PrivateKey' }],
    [`${iface}Private Key = ${PRIV}\n${peer}`, { code: 'line', line: 4, section: '[Interface]' }],
    [`${iface}PrivateKey = ${PRIV.slice(0, 30)}\n${peer}`, { code: 'key', line: 4, section: '[Interface]', key: 'PrivateKey' }],
  ];
  for (const [text, error] of rows) assert.deepEqual(parseWireGuardConfig(text).error, error, text);
  // A key in the wrong section is passed over by name.
  const r = parseWireGuardConfig(`${iface}PresharedKey = ${PSK}\n${peer}PrivateKey = ${PRIV}\n`);
  assert.deepEqual(r.notes, [{ code: 'ignored', value: ['PresharedKey', 'PrivateKey'] }]);

  const secrets = [PRIV, PSK];
  for (const [text] of rows) {
    const shown = JSON.stringify(parseWireGuardConfig(text));
    for (const key of secrets)
      for (let i = 0; i + 12 <= key.length; i += 1) assert.ok(!shown.includes(key.slice(i, i + 12)), `${text} shows ${shown}`);
  }
});

// Files that hide a key where the format has no place for one, as users paste and wrap them. Each
// row names what the error showed before; now whatever the page shows of such a file, in every
// language, holds no 12 characters in a row of any key, in any of its spellings.
test('a key run into another line, pasted into the wrong field, URL-safe or wrapped is never shown', () => {
  const urlSafe = (key) => key.replace(/\+/g, '-').replace(/\//g, '_');
  const hex = (key) => Buffer.from(key, 'base64').toString('hex');
  const iface = (lines) => `[Interface]\n${lines}\n`;
  const peer = (lines) => `[Peer]\n${lines}\n`;
  const addr = 'Address = 10.66.0.2/32';
  const dns = 'DNS = 10.66.0.1';
  const pub = `PublicKey = ${PUB}`;
  const end = 'Endpoint = 198.18.0.1:51820';
  const allowed = 'AllowedIPs = 0.0.0.0/0';
  const good = { iface: [addr, dns], peer: [pub, end, allowed] };
  const file = ({ i = good.iface, p = good.peer } = {}) => iface(i.join('\n')) + peer(p.join('\n'));
  const swap = (list, from, to) => list.map((l) => (l === from ? to : l));
  const rows = [
    // old: Address has an invalid entry: "10.66.0.2/32 PrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=".
    ['Address and PrivateKey run together', file({ i: swap(good.iface, addr, `${addr} PrivateKey = ${PRIV}`) })],
    // old: DNS has an invalid entry: "10.66.0.1 PrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=".
    ['DNS and PrivateKey run together', file({ i: swap(good.iface, dns, `${dns} PrivateKey = ${PRIV}`) })],
    // old: MTU has an invalid entry: "1420 PrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=".
    ['MTU and PrivateKey run together', file({ i: [...good.iface, `MTU = 1420 PrivateKey = ${PRIV}`] })],
    // old: Endpoint "198.18.0.1:51820 PresharedKey = FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=" is not an address and port.
    ['Endpoint and PresharedKey run together', file({ p: swap(good.peer, end, `${end} PresharedKey = ${PSK}`) })],
    // old: AllowedIPs has an invalid entry: "0.0.0.0/0 PresharedKey = FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=".
    ['AllowedIPs and PresharedKey run together', file({ p: swap(good.peer, allowed, `${allowed} PresharedKey = ${PSK}`) })],
    // old: PersistentKeepalive has an invalid entry: "25 PresharedKey = FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=".
    ['PersistentKeepalive and PresharedKey run together', file({ p: [...good.peer, `PersistentKeepalive = 25 PresharedKey = ${PSK}`] })],
    // old: PersistentKeepalive has an invalid entry: "25PresharedKey=FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=".
    ['run together without spaces', file({ p: [...good.peer, `PersistentKeepalive = 25PresharedKey=${PSK}`] })],
    // old: Address has an invalid entry: "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=".
    ['a key pasted into Address', file({ i: swap(good.iface, addr, `Address = ${PRIV}`) })],
    // old: Endpoint "FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=" is not an address and port.
    ['a key pasted into Endpoint', file({ p: swap(good.peer, end, `Endpoint = ${PSK}`) })],
    // old: Endpoint "FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=:51820" must be an IP address, not a host name.
    ['a key pasted into Endpoint before the port', file({ p: swap(good.peer, end, `Endpoint = ${PSK}:51820`) })],
    // old: Line 4 is not "Key = value" inside a section: PrivateKey: yAnz5TF-lXXJte14tji3zlMNq-hd2rYUIgJBgB3fBmk=
    ['a URL-safe key on a malformed line', file({ i: [...good.iface, `PrivateKey: ${urlSafe(PRIV)}`] })],
    // old: the search-domain note "… were left out: FpCyhws9cxwWoV4xELtfJvjJN-zQVRPISllRWgeopVE"
    ['a URL-safe key without padding in DNS', file({ i: swap(good.iface, dns, `DNS = 10.66.0.1, ${urlSafe(PSK).slice(0, -1)}`) })],
    // old: Line 6 is not "Key = value" inside a section: PresharedKey 1690b2870b3d731c16a15e3110bb5f26
    ['a hex key wrapped, its first line', file({ p: [...good.peer, `PresharedKey ${hex(PSK).slice(0, 32)}`, hex(PSK).slice(32)] })],
    // old: Line 5 is not "Key = value" inside a section: MNq+hd2rYUIgJBgB3fBmk=
    ['a key wrapped over two lines', file({ i: [...good.iface, `PrivateKey = ${PRIV.slice(0, 22)}`, PRIV.slice(22)] })],
    // old: Line 1 (zQVRPISllRWgeopVE) comes before any section; it belongs under [Interface] or [Peer].
    ['a key wrapped at its "+", the rest before any section', `${PSK.slice(26)}\n${file()}`],
  ];
  const secrets = [PRIV, PSK].flatMap((key) => [key, urlSafe(key), hex(key)]);
  for (const [what, text] of rows) {
    const shown = everythingShown(text);
    assert.ok(shown.length >= 3, `${what}: shows nothing`);
    for (const line of shown) {
      assert.doesNotMatch(line, /\{\w+\}/, `${what}: ${line}`);
      for (const key of secrets)
        for (let i = 0; i + 12 <= key.length; i += 1) assert.ok(!line.includes(key.slice(i, i + 12)), `${what}: ${line}`);
    }
  }
});

// A tunnel whose first address is IPv6 is made with the placeholder IPv4 address 10.0.0.1 and its
// real address added after; IPv4 traffic is routed in and goes unanswered, while the network the
// computer sits on keeps its own, narrower route. Each row names what the note said before.
test('the IPv6-only note says where IPv4 goes, in every language', () => {
  const file = (allowed) => `[Interface]\nAddress = fd00:66::2/128\nDNS = fd00:66::1\n[Peer]\nPublicKey = ${PUB}\n`
    + `Endpoint = [fd00::1]:51820\nAllowedIPs = ${allowed}\n`;
  const old = { 'en-US': 'while connected, nothing can be reached over IPv4', de: 'ist über IPv4 nichts erreichbar',
    tr: 'IPv4 üzerinden hiçbir yere ulaşılamaz' };
  const now = {
    'en-US': 'The tunnel\'s first address is IPv6, so it gets only the placeholder IPv4 address 10.0.0.1. IPv4 traffic still '
      + 'goes into the tunnel, where nothing answers it; only the local network this computer is on stays reachable over IPv4.',
    de: 'Die erste Adresse des Tunnels ist IPv6, daher bekommt er nur die Platzhalter-IPv4-Adresse 10.0.0.1. Der IPv4-Verkehr '
      + 'geht trotzdem in den Tunnel, wo nichts auf ihn antwortet; über IPv4 bleibt nur das lokale Netzwerk erreichbar, in dem '
      + 'dieser Computer ist.',
    tr: 'Tünelin ilk adresi IPv6 olduğundan tünel yalnızca yer tutucu IPv4 adresi 10.0.0.1\'i alır. IPv4 trafiği yine de '
      + 'tünele gider ve orada hiçbir şey yanıt vermez; IPv4 üzerinden yalnızca bu bilgisayarın bağlı olduğu yerel ağa '
      + 'ulaşılabilir.',
  };
  // Each row's old note said "nothing can be reached over IPv4" (and the other languages the same).
  const rows = [
    ['all of IPv6', '::/0'],
    ['both default routes', '0.0.0.0/0, ::/0'],
    ['split default routes of both families', '0.0.0.0/1, 128.0.0.0/1, ::/1, 8000::/1'],
    ['narrow IPv6, so the service adds routes for all IPv4', 'fd00:66::/64'],
  ];
  for (const [what, allowed] of rows) {
    const notes = parseWireGuardConfig(file(allowed)).notes.filter((n) => n.code === 'noIpv4');
    assert.equal(notes.length, 1, what);
    for (const [lang] of LANGUAGES) {
      const shown = makeT(lang)('note.noIpv4', notes[0]);
      assert.equal(shown, now[lang], `${what}, ${lang}`);
      assert.ok(!shown.includes(old[lang]), `${what}, ${lang}`);
    }
  }
});
