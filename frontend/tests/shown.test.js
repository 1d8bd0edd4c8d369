// What the import's errors and notes show of a file: a value only in a shape that cannot be a key,
// the line and setting otherwise, and the real fault where the page knows it.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import test from 'node:test';

import { LANGUAGES, makeT } from '../lib/i18n.js';
import { KEY_PIECE, errorText, noteText, sayError, sayNote } from '../lib/shown.js';
import { parseWireGuardConfig } from '../lib/wgconf.js';
import { everythingShown } from './import_texts.js';

const PUB = 'xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=';
const PSK = 'FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=';
const PRIV = 'yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=';

// --- keys in the spellings they are pasted in ----------------------------------------------------

const bytes = (key) => Buffer.from(key, 'base64');
const pairs = (key) => [...bytes(key)].map((b) => b.toString(16).padStart(2, '0'));
function ascii85(buf) {
  let out = '';
  for (let i = 0; i < buf.length; i += 4) {
    let n = buf.readUInt32BE(i);
    if (n === 0) {
      out += 'z';
      continue;
    }
    const digits = [];
    for (let d = 0; d < 5; d += 1, n = Math.floor(n / 85)) digits.unshift(String.fromCharCode(33 + (n % 85)));
    out += digits.join('');
  }
  return out;
}
const SPELLINGS = {
  base64: (key) => key,
  urlSafe: (key) => key.replace(/\+/g, '-').replace(/\//g, '_').replace(/=$/, ''),
  hex: (key) => pairs(key).join(''),
  HEX: (key) => pairs(key).join('').toUpperCase(),
  colonHex: (key) => pairs(key).join(':'),
  dottedHex: (key) => pairs(key).join('.'),
  dashedHex: (key) => pairs(key).join('-').toUpperCase(),
  urlEncoded: (key) => encodeURIComponent(key),
  fullwidth: (key) => [...key].map((c) => String.fromCharCode(c.charCodeAt(0) + 0xfee0)).join(''),
  ascii85: (key) => ascii85(bytes(key)),
};

// Spaces, no-break and zero-width spaces, soft hyphens, "\" and line breaks are taken out of what
// is shown before it is searched, so that a key shown in pieces is found as well.
const joined = (text) => text.replace(/[\s\u00a0\u00ad\u200b-\u200d\u2060\ufeff\\]/g, '');

const piecesOf = new Map();  // key -> every run of KEY_PIECE characters of its spellings
function pieces(key) {
  if (!piecesOf.has(key)) {
    const runs = new Set();
    for (const spell of Object.values(SPELLINGS)) {
      const spelt = spell(key);
      for (let i = 0; i + KEY_PIECE <= spelt.length; i += 1) runs.add(spelt.slice(i, i + KEY_PIECE));
    }
    piecesOf.set(key, runs);
  }
  return piecesOf.get(key);
}
function assertNoPiece(what, texts, keys) {
  for (const text of texts)
    for (const seen of [text, joined(text), joined(text).toLowerCase()])
      for (let i = 0; i + KEY_PIECE <= seen.length; i += 1)
        for (const key of keys) {
          const run = seen.slice(i, i + KEY_PIECE);
          assert.ok(!pieces(key).has(run), `${what}: ${run} in ${text}`);
        }
}

const IFACE = ['Address = 10.66.0.2/32', 'DNS = 10.66.0.1'];
const PEER = [`PublicKey = ${PUB}`, 'Endpoint = 198.18.0.1:51820', 'AllowedIPs = 0.0.0.0/0'];
// A file with the lines given added to (or, as the bases, in place of) a working one.
const conf = ({ before = [], iface = [], peer = [], header = '[Peer]', eol = '\n', bom = '', ifaceBase = IFACE,
  peerBase = PEER } = {}) => bom + [...before, '[Interface]', ...ifaceBase, ...iface, header, ...peerBase, ...peer].join(eol) + eol;
const without = (list, prefix) => list.filter((l) => !l.startsWith(prefix));
const endpointIs = (value) => conf({ peerBase: without(PEER, 'Endpoint'), peer: [`Endpoint = ${value}`] });
const allowedIs = (value) => conf({ peerBase: without(PEER, 'AllowedIPs'), peer: [`AllowedIPs = ${value}`] });
const addressIs = (value) => conf({ ifaceBase: [`Address = ${value}`, 'DNS = 10.66.0.1'] });
const dnsIs = (value) => conf({ ifaceBase: ['Address = 10.66.0.2/32', `DNS = ${value}`] });

// --- the gate ------------------------------------------------------------------------------------

test('a value is shown only in the shape of what its message is about, else the line and setting are named', () => {
  const at = { line: 9, section: '[Peer]' };
  const list = (...texts) => texts.map((text, i) => ({ text, line: 3 + i }));
  const rows = [
    // host names, in host-name grammar, long labels written as host names are
    [sayError('endpointHost', { ...at, value: 'vpn-frankfurt-server-01.example.com:51820' }),
      { code: 'endpointHost', ...at, value: 'vpn-frankfurt-server-01.example.com:51820' }],
    [sayError('endpointHost', { ...at, value: 'home-router.ddns.example.net:51820' }),
      { code: 'endpointHost', ...at, value: 'home-router.ddns.example.net:51820' }],
    [sayError('endpointHost', { ...at, value: 'ec2-3-120-45-67.eu-central-1.compute.example:51820' }),
      { code: 'endpointHost', ...at, value: 'ec2-3-120-45-67.eu-central-1.compute.example:51820' }],
    // twelve hex digits in a row, byte pairs, capitals, digits inside a part
    [sayError('endpointHost', { ...at, value: 'a1b2c3d4e5f6g7h8.ddns.example.net:51820' }), { code: 'endpointName', ...at }],
    [sayError('endpointHost', { ...at, value: 'a1b2c3d4.ddns.example.net:51820' }), { code: 'endpointName', ...at }],
    [sayError('endpointHost', { ...at, value: 'VPN.Example.com:51820' }), { code: 'endpointName', ...at }],
    [sayError('endpointHost', { ...at, value: '16.90.b2.87.0b.example:51820' }), { code: 'endpointName', ...at }],
    [sayError('endpointHost', { ...at, value: 'Corp-Headquarters.example.com:51820' }), { code: 'endpointName', ...at }],
    [sayError('endpointHost', { ...at, value: 'te14tji3zlmnq.example:51820' }), { code: 'endpointName', ...at }],
    [sayError('endpointNoPort', { ...at, value: 'fd00::1' }), { code: 'endpointNoPort', ...at, value: 'fd00::1' }],
    [sayError('endpointNoPort', { ...at, value: 'xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=' }), { code: 'endpoint', ...at }],
    // numbers up to ten digits
    [sayError('endpointPort', { ...at, port: '518200' }), { code: 'endpointPort', ...at, port: '518200' }],
    [sayError('endpointPort', { ...at, port: '16902870310731' }), { code: 'endpoint', ...at }],
    // addresses: four numbers even above 255, IPv6 unless written as a key's byte pairs
    [sayError('octet', { ...at, key: 'Endpoint', value: '198.19.0.256:51820', octet: '256' }),
      { code: 'octet', ...at, key: 'Endpoint', value: '198.19.0.256:51820', octet: '256' }],
    [sayError('prefix', { ...at, key: 'AllowedIPs', value: '2001:db8:85a3::8a2e:370:7334/129', max: 128 }),
      { code: 'prefix', ...at, key: 'AllowedIPs', value: '2001:db8:85a3::8a2e:370:7334/129', max: 128 }],
    [sayError('prefix', { ...at, key: 'AllowedIPs', value: '16:90:b2:87:0b:3d:73:1c/129', max: 128 }),
      { code: 'cidr', ...at, key: 'AllowedIPs' }],
    [sayError('hostName', { ...at, key: 'AllowedIPs', value: 'FpCyhws9cxwWoV4xELtfJvjJN' }),
      { code: 'cidr', ...at, key: 'AllowedIPs' }],
    [sayError('comma', { ...at, key: 'DNS', value: ['10.66.0.1', 'FpCyhws9cxwWoV4xELtfJvjJN'] }), { code: 'dns', ...at }],
    // setting names: short ones, the format's with a slip, or made of setting names' words
    [sayError('outside', { line: 1, key: 'PersistantKeepalive' }), { code: 'outside', line: 1, key: 'PersistantKeepalive' }],
    [sayError('outside', { line: 1, key: 'zQVRPISllRWgeopVE' }), { code: 'outsideLine', line: 1 }],
    [sayNote('ignored', { value: list('Persistent_Keepalive', 'ExcludedApplications', 'Jc', 'ISllRWgeopVE', '[Extra]',
      '[zQVRPISllRWgeopVE]') }),
    { code: 'ignored', value: ['Persistent_Keepalive', 'ExcludedApplications', 'Jc', { line: 6 }, '[Extra]', { line: 8 }] }],
    [sayNote('searchDomains', { value: list('corp-headquarters.example.com', 'a1b2c3d4e5f6g7h8.ddns.example.net', 'Corp.Example') }),
      { code: 'searchDomains', value: ['corp-headquarters.example.com', { line: 4 }, { line: 5 }] }],
    [sayNote('addresses', { used: list('10.66.0.2/32', '16:90:b2:87:0b:3d:73:1c/128'), unused: list('10.67.0.2/32') }),
      { code: 'addresses', used: ['10.66.0.2/32', { line: 4 }], unused: ['10.67.0.2/32'] }],
    // a list is cut between entries and says how many more there are
    [sayNote('fullTunnel', { value: list(...Array.from({ length: 12 }, (_, i) => `10.${i}.0.0/16`)) }),
      { code: 'fullTunnel', value: ['10.0.0.0/16', '10.1.0.0/16', '10.2.0.0/16', '10.3.0.0/16', '10.4.0.0/16', '10.5.0.0/16',
        { more: 6 }] }],
    [sayNote('searchDomains',
      { value: list('a-very-long-search-domain-that-takes-most-of-the-room.corp.example.com', 'lab.example') }),
      { code: 'searchDomains', value: ['a-very-long-search-domain-that-takes-most-of-the-room.corp.example.com', { more: 1 }] }],
  ];
  for (const [shown, want] of rows) assert.deepEqual(shown, want);
  // A value the table does not know of never reaches the page.
  assert.throws(() => sayError('line', { line: 3, section: '[Peer]', text: PRIV }), /has no text/);
  assert.throws(() => sayNote('filterDns', { value: [] }), /has no value/);
  assert.throws(() => sayNote('searchDomains', { value: ['undefined'] }), /without its line/);
});

test('lists read whole in every language: entries, lines for those not shown, and how many more', () => {
  const note = { code: 'searchDomains', value: ['corp.example', { line: 4 }, { more: 3 }] };
  assert.deepEqual(LANGUAGES.map(([lang]) => noteText(makeT(lang), note)), [
    'Search domains are not used and were left out: corp.example, line 4 and 3 more',
    'Suchdomänen werden nicht verwendet und wurden weggelassen: corp.example, Zeile 4 und 3 weitere',
    'Arama alanları kullanılmaz ve dışarıda bırakıldı: corp.example, 4. satır ve 3 tane daha',
  ]);
});

// --- keys, however they are pasted -----------------------------------------------------------------

// Files that hold a private or pre-shared key where the page reads it, in every spelling and break
// the keys come in. Whatever the page says of them, in every language, holds no 12 characters in a
// row of either key in any spelling. Where the page said it before, the row says what it showed.
test('no error or note shows a piece of a key, in any spelling, wrapped, split or commented out', () => {
  const [p1, p2, p3] = [PRIV.slice(0, 15), PRIV.slice(15, 30), PRIV.slice(30)];
  const hex = SPELLINGS.hex(PSK);
  const rows = [
    // old: Line 4 is not "Key = value" inside a section: PrivateKey yAnz5TF+lXXJte1 4tji3zlMNq+hd2r YUIgJBgB3fBmk
    ['split by spaces, no "="', conf({ iface: [`PrivateKey ${p1} ${p2} ${p3.slice(0, -1)}`] })],
    ['split by spaces after "="', conf({ iface: [`PrivateKey = ${p1} ${p2} ${p3}`] })],
    ['split by tabs', conf({ iface: [`PrivateKey\t${p1}\t${p2}\t${p3}`] })],
    ['split by no-break spaces', conf({ iface: [`PrivateKey\u00a0${p1}\u00a0${p2}\u00a0${p3}`] })],
    ['split by zero-width spaces', conf({ iface: [`PrivateKey${p1}\u200b${p2}\u200b${p3}`] })],
    ['split by soft hyphens', conf({ iface: [`Private\u00adKey ${p1}\u00ad${p2}\u00ad${p3}`] })],
    ['split by zero-width spaces in a value', conf({ peer: [`PresharedKey = ${PSK.slice(0, 20)}\u200b${PSK.slice(20)}`] })],
    // old: Line 5 is not "Key = value" inside a section: 4tji3zlMNq+hd2r
    ['wrapped over three lines, 15/15/14', conf({ iface: [`PrivateKey = ${p1}`, p2, p3] })],
    ['wrapped with "\\" continuations', conf({ iface: [`PrivateKey = ${p1}\\`, `${p2}\\`, p3] })],
    ['wrapped, indented', conf({ iface: [`PrivateKey = ${p1}`, `    ${p2}`, `    ${p3}`] })],
    ['wrapped at its "+"', conf({ peer: [`PresharedKey = ${PSK.slice(0, 26)}`, PSK.slice(26)] })],
    ['wrapped, the rest before any section', conf({ before: [PSK.slice(26)] })],
    ['wrapped, the rest as a setting', conf({ peer: [`PresharedKey = ${PSK.slice(0, 26)}`, `${PSK.slice(26, -1)} = 1`] })],
    // old: These settings are not used and were left out: ISllRWgeopVE
    ['commented out, its tail wrapped', conf({ peer: [`# PresharedKey = ${PSK.slice(0, 31)}`, PSK.slice(31)] })],
    ['commented out, its tail wrapped at "+"', conf({ peer: [`#PresharedKey = ${PSK.slice(0, 26)}`, PSK.slice(26)] })],
    ['a hex key wrapped', conf({ peer: [`PresharedKey = ${hex.slice(0, 32)}`, hex.slice(32)] })],
    ['a hex key without "="', conf({ peer: [`PresharedKey ${hex}`] })],
    // old: Line 8 is a ";" comment ...: ; PresharedKey FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=
    ['a ";" comment without "="', conf({ peer: [`; PresharedKey ${PSK}`] })],
    ['a ";" comment, the key split', conf({ peer: [`;PresharedKey = ${PSK.slice(0, 20)} ${PSK.slice(20)}`] })],
    ['a ";" comment of a key alone', conf({ peer: [`;${PSK}`] })],
    ['a "[Peer …]" header', conf({ header: `[Peer ${PSK}]` })],
    ['a "[Peer]" header with the key after it', conf({ header: `[Peer] ${PSK}` })],
    ['a "[Peer: …]" header', conf({ header: `[Peer: ${PSK.slice(0, 30)}]` })],
    ['a key as a section name', conf({ peer: [`[${PSK.slice(26, -1)}]`, 'Table = off'] })],
    ['CRLF with a byte-order mark, a key wrapped', conf({ iface: [`PrivateKey = ${p1}`, p2 + p3], eol: '\r\n', bom: '\ufeff' })],
    ['CRLF with a byte-order mark, a key split', conf({ iface: [`PrivateKey ${p1} ${p2}${p3}`], eol: '\r\n', bom: '\ufeff' })],
    ['CRLF with a byte-order mark, a key before any section', conf({ before: [`PrivateKey ${PRIV}`], eol: '\r\n', bom: '\ufeff' })],
    // old: Search domains are not used and were left out: 16.90.b2.87.0b.3d.73.1c.16.a1.5e.31.10.bb.5f.26.8b.…
    ['dotted hex in DNS', dnsIs(`10.66.0.1, ${SPELLINGS.dottedHex(PSK)}`)],
    ['dotted hex, half a key, in DNS', dnsIs(`10.66.0.1, ${pairs(PSK).slice(0, 16).join('.')}`)],
    ['dashed hex in DNS', dnsIs(`${pairs(PSK).slice(0, 20).join('-')}.example`)],
    ['hex as a search domain label', dnsIs(`${hex.slice(0, 40)}.example`)],
    ['URL-safe, unpadded, in DNS', dnsIs(`10.66.0.1, ${SPELLINGS.urlSafe(PSK)}`)],
    ['a piece without "+" or "/" in DNS', dnsIs(`10.66.0.1, ${PSK.slice(0, 25)}`)],
    // eight byte pairs make an IPv6 address the service would take
    ['byte pairs as an allowed range', allowedIs(`10.66.0.0/16, ${pairs(PSK).slice(0, 8).join(':')}/128`)],
    ['byte pairs as a second address', addressIs(`10.66.0.2/32, ${pairs(PSK).slice(8, 16).join(':')}, 10.67.0.2`)],
    ['byte pairs in IPv4 form as a DNS server', dnsIs(`${pairs(PSK).slice(0, 6).join('.')}`)],
    ['a key before the endpoint port', endpointIs(`${PSK}:51820`)],
    ['a URL-safe key as the endpoint host', endpointIs(`${SPELLINGS.urlSafe(PRIV)}:51820`)],
    ['a hex key as the endpoint host', endpointIs(`${hex.slice(0, 40)}.example:51820`)],
    ['a key as the endpoint port', endpointIs(`198.18.0.1:${BigInt(`0x${hex}`)}`)],
    ['a key run into the endpoint', endpointIs(`198.18.0.1:51820 PresharedKey = ${PSK}`)],
    ['a key run into the address', addressIs(`10.66.0.2/32 PrivateKey = ${PRIV}`)],
    ['a key after a comma in AllowedIPs', allowedIs(`0.0.0.0/0, ${PSK}`)],
    ['a key as a prefix length', addressIs(`10.66.0.2/${PSK}`)],
    ['a key in MTU', conf({ iface: [`MTU = ${PRIV}`] })],
    ['a key in PersistentKeepalive', conf({ peer: [`PersistentKeepalive = ${PSK}`] })],
    ['a key in an ignored setting', conf({ iface: [`PostUp = wg set %i private-key <(echo ${PRIV})`] })],
    ['a key in an ignored section', `[Extra]\nPrivateKey = ${PRIV}\n${conf()}`],
    ['a key on the line of a known setting without a value', conf({ iface: ['PrivateKey =', PRIV] })],
    ['a key as the name of a setting', conf({ peer: [`${PSK.slice(0, 25)} = 25`] })],
    ['a URL-safe piece as the name of a setting', conf({ peer: [`${SPELLINGS.urlSafe(PSK).slice(26)} = off`] })],
    ['a key in a duplicate', conf({ iface: [`PrivateKey = ${PRIV}`, `PrivateKey = ${PRIV}`] })],
    ['a key in the wrong section, with a colon', conf({ peer: [`PrivateKey: ${PRIV}`] })],
    ['a key alone on a line', conf({ iface: [PRIV] })],
    ['a key alone before any section', conf({ before: [PRIV] })],
  ];
  // Each spelling where the page reads a value, a name, a section or a stray line.
  for (const [name, spell] of Object.entries(SPELLINGS)) {
    const key = spell(PSK);
    rows.push(
      ...(name === 'base64' ? [] : [[`${name} as the pre-shared key`, conf({ peer: [`PresharedKey = ${key}`] })]]),
      [`${name} as an address`, addressIs(key)],
      [`${name} in DNS`, dnsIs(`10.66.0.1, ${key}`)],
      [`${name} as the endpoint`, endpointIs(key)],
      [`${name} as the endpoint host`, endpointIs(`${key}:51820`)],
      [`${name} in AllowedIPs`, allowedIs(`10.66.0.0/16, ${key}`)],
      [`${name} without "="`, conf({ iface: [`PrivateKey ${key}`] })],
      [`${name} as a stray line`, conf({ iface: [key] })],
    );
  }
  assert.ok(rows.length >= 60);
  for (const [what, text] of rows) {
    const shown = everythingShown(text);
    assert.ok(shown.length >= 3, `${what}: says nothing`);
    for (const line of shown) assert.doesNotMatch(line, /\{\w+\}/, `${what}: ${line}`);
    assertNoPiece(what, shown, [PRIV, PSK]);
  }
});

// Keys made from a fixed seed, so the run is the same every time, in every spelling and in every
// place of a file: nothing of them is shown.
test('nothing of any of 50 keys is shown, in any spelling or place', () => {
  const keys = Array.from({ length: 50 }, (_, i) => createHash('sha256').update(`qorb key ${i}`).digest('base64'));
  const places = [
    (k) => conf({ peer: [`PresharedKey = ${k}`] }),
    (k) => addressIs(k),
    (k) => dnsIs(k),
    (k) => endpointIs(`${k}:51820`),
    (k) => allowedIs(k),
    (k) => conf({ iface: [`PrivateKey = ${k.slice(0, 22)}`, k.slice(22)] }),
    (k) => conf({ peer: [`${k} = 1`] }),
    (k) => conf({ header: `[${k}]` }),
  ];
  for (const key of keys)
    for (const spell of Object.values(SPELLINGS))
      for (const place of places) assertNoPiece(key, everythingShown(place(spell(key))), [key]);
});

// --- ordinary mistakes ---------------------------------------------------------------------------

// Mistakes a new user makes, and what the page says of each: the value where it has a shape that
// cannot be a key, the real fault where the page knows it. Each row names what the page said before.
test('ordinary mistakes are named with what the user must fix, in every language', () => {
  const [endpoint, dns, address, allowed] = [endpointIs, dnsIs, addressIs, allowedIs];
  const rows = [
    // old: Endpoint "….example.com:518200" is not an address and port.
    [endpoint('vpn-frankfurt-server-01.example.com:518200'), { code: 'endpointPort', line: 7, section: '[Peer]', port: '518200' },
      'Line 7 ([Peer]): Endpoint port 518200 is above 65535.'],
    [endpoint('198.18.0.1:65536'), { code: 'endpointPort', line: 7, section: '[Peer]', port: '65536' },
      'Line 7 ([Peer]): Endpoint port 65536 is above 65535.'],
    [endpoint('198.18.0.1:0'), { code: 'endpointPortZero', line: 7, section: '[Peer]' },
      'Line 7 ([Peer]): Endpoint port 0 cannot be used; ports run from 1 to 65535.'],
    // old: Endpoint "198.19.0.256:51820" must be an IP address, not a host name.
    [endpoint('198.19.0.256:51820'),
      { code: 'octet', line: 7, section: '[Peer]', key: 'Endpoint', value: '198.19.0.256:51820', octet: '256' },
      'Line 7 ([Peer]): Endpoint 198.19.0.256:51820 is not an IP address: 256 is above 255.'],
    [endpoint('300.1.2.3:51820'),
      { code: 'octet', line: 7, section: '[Peer]', key: 'Endpoint', value: '300.1.2.3:51820', octet: '300' },
      'Line 7 ([Peer]): Endpoint 300.1.2.3:51820 is not an IP address: 300 is above 255.'],
    [endpoint('vpn-frankfurt-server-01.example.com:51820'),
      { code: 'endpointHost', line: 7, section: '[Peer]', value: 'vpn-frankfurt-server-01.example.com:51820' },
      'Line 7 ([Peer]): Endpoint vpn-frankfurt-server-01.example.com:51820 must be an IP address and port, not a host name.'],
    // old: Endpoint "….ddns.example.net:51820" must be an IP address, not a host name.
    [endpoint('a1b2c3d4e5f6g7h8.ddns.example.net:51820'), { code: 'endpointName', line: 7, section: '[Peer]' },
      'Line 7 ([Peer]): Endpoint names a host; it must be an IP address and port.'],
    [endpoint('VPN.Example.com:51820'), { code: 'endpointName', line: 7, section: '[Peer]' },
      'Line 7 ([Peer]): Endpoint names a host; it must be an IP address and port.'],
    // old: Endpoint "198.18.0.1" is not an address and port.
    [endpoint('198.18.0.1'), { code: 'endpointNoPort', line: 7, section: '[Peer]', value: '198.18.0.1' },
      'Line 7 ([Peer]): Endpoint 198.18.0.1 has no port; write it as in 198.18.0.1:51820, or [fd00::1]:51820 for IPv6.'],
    [endpoint('fd00::1'), { code: 'endpointNoPort', line: 7, section: '[Peer]', value: 'fd00::1' },
      'Line 7 ([Peer]): Endpoint fd00::1 has no port; write it as in 198.18.0.1:51820, or [fd00::1]:51820 for IPv6.'],
    [endpoint('vpn.example.net'), { code: 'endpointNoPort', line: 7, section: '[Peer]', value: 'vpn.example.net' },
      'Line 7 ([Peer]): Endpoint vpn.example.net has no port; write it as in 198.18.0.1:51820, or [fd00::1]:51820 for IPv6.'],
    [endpoint('[fd00::zz]:51820'), { code: 'endpoint', line: 7, section: '[Peer]' },
      'Line 7 ([Peer]): the value of Endpoint is not an IP address and port.'],
    // old: Address has an invalid entry: "10.66.0.256/32".
    [address('10.66.0.256/32'),
      { code: 'octet', line: 2, section: '[Interface]', key: 'Address', value: '10.66.0.256/32', octet: '256' },
      'Line 2 ([Interface]): Address 10.66.0.256/32 is not an IP address: 256 is above 255.'],
    [address('10.66.0.2/33'), { code: 'prefix', line: 2, section: '[Interface]', key: 'Address', value: '10.66.0.2/33', max: 32 },
      'Line 2 ([Interface]): Address 10.66.0.2/33 has a prefix length above 32.'],
    [allowed('0.0.0.0/0, ::/129'), { code: 'prefix', line: 7, section: '[Peer]', key: 'AllowedIPs', value: '::/129', max: 128 },
      'Line 7 ([Peer]): AllowedIPs ::/129 has a prefix length above 128.'],
    [allowed('vpn.example.net'), { code: 'hostName', line: 7, section: '[Peer]', key: 'AllowedIPs', value: 'vpn.example.net' },
      'Line 7 ([Peer]): AllowedIPs takes IP addresses and ranges, not a host name such as vpn.example.net.'],
    [allowed('10.66.0.0/16 10.67.0.0/16'),
      { code: 'comma', line: 7, section: '[Peer]', key: 'AllowedIPs', value: ['10.66.0.0/16', '10.67.0.0/16'] },
      'Line 7 ([Peer]): AllowedIPs entries are separated by commas, as in 10.66.0.0/16, 10.67.0.0/16.'],
    [allowed('10.66.0.0/16; 10.67.0.0/16'), { code: 'cidr', line: 7, section: '[Peer]', key: 'AllowedIPs' },
      'Line 7 ([Peer]): an entry of AllowedIPs is not an IP address or range.'],
    [dns('10.66.0.256'), { code: 'octet', line: 3, section: '[Interface]', key: 'DNS', value: '10.66.0.256', octet: '256' },
      'Line 3 ([Interface]): DNS 10.66.0.256 is not an IP address: 256 is above 255.'],
    // old: DNS has an invalid entry: "10.66.0.1 corp.example".
    [dns('10.66.0.1 corp.example'),
      { code: 'comma', line: 3, section: '[Interface]', key: 'DNS', value: ['10.66.0.1', 'corp.example'] },
      'Line 3 ([Interface]): DNS entries are separated by commas, as in 10.66.0.1, corp.example.'],
    [dns('fd00::zz'), { code: 'dns', line: 3, section: '[Interface]' },
      'Line 3 ([Interface]): an entry of DNS is neither an IP address nor a search domain.'],
    [conf({ iface: ['MTU = 9000'] }), { code: 'mtu', line: 4, section: '[Interface]', value: '9000', min: 1280, max: 1500 },
      'Line 4 ([Interface]): MTU 9000 is outside 1280–1500, the range the service accepts.'],
    [conf({ iface: ['MTU = auto'] }), { code: 'number', line: 4, section: '[Interface]', key: 'MTU' },
      'Line 4 ([Interface]): the value of MTU is not a number.'],
    [conf({ peer: ['PersistentKeepalive = 65536'] }), { code: 'keepalive', line: 8, section: '[Peer]' },
      'Line 8 ([Peer]): PersistentKeepalive takes a number of seconds from 0 to 65535, or off.'],
    [conf({ iface: ['PrivateKey = short='] }), { code: 'key', line: 4, section: '[Interface]', key: 'PrivateKey' },
      'Line 4 ([Interface]): the value of PrivateKey is not a WireGuard key.'],
    // old: Line 5 is not "Key = value" inside a section: MNq+hd2rYUIgJBgB3fBmk=
    [conf({ iface: [`PrivateKey = ${PRIV.slice(0, 22)}`, PRIV.slice(22)] }),
      { code: 'continued', line: 5, section: '[Interface]', from: 4 },
      'Line 5 ([Interface]) looks like the rest of the value on line 4: a value must stay on one line.'],
    [allowed('10.66.0.0/16,\n  10.67.0.0/16'), { code: 'continued', line: 8, section: '[Peer]', from: 7 },
      'Line 8 ([Peer]) looks like the rest of the value on line 7: a value must stay on one line.'],
    [conf({ iface: [`PrivateKey ${PRIV}`] }), { code: 'noEquals', line: 4, section: '[Interface]', key: 'PrivateKey' },
      'Line 4 ([Interface]): PrivateKey needs "=" before its value.'],
    [conf({ iface: ['PostUp iptables -A FORWARD -i %i -j ACCEPT'] }),
      { code: 'noEquals', line: 4, section: '[Interface]', key: 'PostUp' },
      'Line 4 ([Interface]): PostUp needs "=" before its value.'],
    [conf({ header: '[Peer 2]' }), { code: 'header', line: 4 },
      'Line 4 is not a section header: a header holds only the name of its section, as in [Peer].'],
    [conf({ peer: ['; PersistentKeepalive = 25'] }), { code: 'semicolon', line: 8 },
      'Line 8 is a ";" comment; WireGuard configurations start comments with "#".'],
    [conf({ before: ['Address = 10.66.0.3/32'] }), { code: 'outside', line: 1, key: 'Address' },
      'Line 1 (Address) comes before any section; it belongs under [Interface] or [Peer].'],
    [conf({ before: ['exported by the router'] }), { code: 'outsideLine', line: 1 },
      'Line 1 comes before any section; settings belong under [Interface] or [Peer].'],
  ];
  // What an accepted file's notes show.
  const noted = [
    // old: Search domains are not used and were left out: ….example.com
    [dns('10.66.0.1, corp-headquarters.example.com'), [{ code: 'searchDomains', value: ['corp-headquarters.example.com'] }],
      ['Search domains are not used and were left out: corp-headquarters.example.com']],
    [dns('10.66.0.1, a1b2c3d4e5f6g7h8.ddns.example.net, lab.corp.example'),
      [{ code: 'searchDomains', value: [{ line: 3 }, 'lab.corp.example'] }],
      ['Search domains are not used and were left out: line 3, lab.corp.example']],
    // old: These settings are not used and were left out: …, Persistent_Keepalive, ExcludedApplications
    [conf({ peer: ['PersistantKeepalive = 25', 'Persistent_Keepalive = 25', 'ExcludedApplications = firefox'] }),
      [{ code: 'ignored', value: ['PersistantKeepalive', 'Persistent_Keepalive', 'ExcludedApplications'] }],
      ['These settings are not used and were left out: PersistantKeepalive, Persistent_Keepalive, ExcludedApplications']],
    // old: All traffic will go through the tunnel, not only AllowedIPs 10.0.0.0/8, 100.64.0.0/10, f….
    [allowed('10.0.0.0/8, 100.64.0.0/10, fd00::/8, 172.16.0.0/12, 192.168.0.0/16, 198.18.0.0/15, fc00::/7, 169.254.0.0/16'),
      [{ code: 'fullTunnel', value: ['10.0.0.0/8', '100.64.0.0/10', 'fd00::/8', '172.16.0.0/12', '192.168.0.0/16', { more: 3 }] }],
      ['All traffic will go through the tunnel, not only AllowedIPs 10.0.0.0/8, 100.64.0.0/10, fd00::/8, 172.16.0.0/12, '
        + '192.168.0.0/16 and 3 more.']],
    [conf({ ifaceBase: ['Address = 10.66.0.2/32, fd00:66::2/128, 10.67.0.2/32, 10.68.0.2/32', 'DNS = 10.66.0.1'] }),
      [{ code: 'addresses', used: ['10.66.0.2/32', 'fd00:66::2/128'], unused: ['10.67.0.2/32', '10.68.0.2/32'] }],
      ['The tunnel will use 10.66.0.2/32, fd00:66::2/128 and leave out 10.67.0.2/32, 10.68.0.2/32: it takes a single IPv4 address, '
        + 'and only when it is listed first.']],
  ];
  assert.ok(rows.length + noted.length >= 30);
  // Every value a message shows appears in its words in every language.
  const values = (item) => Object.entries(item).filter(([k]) => k !== 'code')
    .flatMap(([, v]) => (Array.isArray(v) ? v : [v])).filter((v) => typeof v !== 'object').map(String);
  const check = (what, items, texts, render) => {
    assert.deepEqual(items.map((i) => render(makeT('en-US'), i)), texts, what);
    for (const [lang] of LANGUAGES)
      for (const item of items) {
        const said = render(makeT(lang), item);
        assert.doesNotMatch(said, /\{\w+\}/, `${lang}: ${said}`);
        for (const v of values(item)) assert.ok(said.includes(v), `${lang}: ${said} lacks ${v}`);
      }
  };
  for (const [text, error, english] of rows) {
    const r = parseWireGuardConfig(text);
    assert.deepEqual(r.error, error, text);
    check(text, [r.error], [english], errorText);
  }
  for (const [text, notes, english] of noted) {
    const r = parseWireGuardConfig(text);
    assert.deepEqual(r.notes, notes, text);
    check(text, r.notes, english, noteText);
  }
});
