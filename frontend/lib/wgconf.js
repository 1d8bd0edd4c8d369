// A server from a standard WireGuard configuration text, and the configuration the service gets.
//
//   [Interface]   PrivateKey, DNS, MTU (optional), Address (required)
//   [Peer]        PublicKey, Endpoint, AllowedIPs (required), PresharedKey, PersistentKeepalive
//
// Read as wg-quick reads it: keys and section names are case-insensitive, "#" starts a comment,
// list values are separated by commas and may repeat, a bare address is a single host, and DNS
// entries that are not addresses are search domains. Everything else (ListenPort, PostUp, ...) is
// ignored and named in a note: nothing of an imported text is ever run. One peer per server.
// Errors and notes are codes with details, so the page can say them in the user's language; what
// they show of the text passes the shapes of shown.js, and names the line otherwise.
import { isCidr, isDottedQuad, isIp, isIpv4, isIpv6, maxPrefix, spansOf, withPrefix } from './ip.js';
import { COMPLETE_ROUTE_MARKERS } from './service_routes.js';
import { isFormatName, sayError, sayNote } from './shown.js';

// A 32-byte key in canonical base64: 43 characters, the last one carrying 4 zero bits, then "=".
const KEY = /^[A-Za-z0-9+/]{42}[AEIMQUYcgkosw048]=$/;
// WireGuard's "no pre-shared key" is 32 zero bytes, which the service expects spelled out.
export const ZERO_KEY = 'AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=';

export const isKey = (text) => KEY.test(text);

// A host name as the text may hold one where an address belongs.
const looksLikeHost = (text) => /^[A-Za-z0-9.-]+$/.test(text) && /[A-Za-z]/.test(text);

// The part above 255 of four numbers that would be an IPv4 address without it.
const octetAbove255 = (text) => (isDottedQuad(text) ? text.split('.').find((o) => Number(o) > 255) : undefined);

// "198.18.0.1:51820" or "[fd00::1]:51820" -> { host, port }, else { error: [code, detail] } naming
// the fault. A host name is refused because the service takes a socket address, and the page does
// not resolve names behind the user's back.
export function parseEndpoint(text) {
  const m = /^\[([^\]]*)\]:(\d+)$/.exec(text) || /^([^:[\]]+):(\d+)$/.exec(text);
  if (!m) {
    const bare = /^\[([^\]]*)\]$/.exec(text)?.[1] ?? text;
    return { error: isIp(bare) || looksLikeHost(bare) ? ['endpointNoPort', { value: bare }] : ['endpoint', {}] };
  }
  const [, host, digits] = m;
  const port = Number(digits);
  if (port > 65535) return { error: ['endpointPort', { port: digits }] };
  if (port === 0) return { error: ['endpointPortZero', {}] };
  if (text.startsWith('[') ? isIpv6(host) : isIpv4(host)) return { host, port };
  const octet = text.startsWith('[') ? undefined : octetAbove255(host);
  if (octet) return { error: ['octet', { key: 'Endpoint', value: text, octet }] };
  if (!text.startsWith('[') && looksLikeHost(host)) return { error: ['endpointHost', { value: text }] };
  return { error: ['endpoint', {}] };
}

// What the service is given when the text says nothing.
export const DEFAULT_MTU = 1420;
export const DEFAULT_KEEPALIVE = 25;
// The MTUs the service accepts.
const MTU_RANGE = [1280, 1500];

const SECTIONS = { interface: 'Interface', peer: 'Peer' };
const KEYS = {
  Interface: { privatekey: 'PrivateKey', address: 'Address', dns: 'DNS', mtu: 'MTU' },
  Peer: { publickey: 'PublicKey', presharedkey: 'PresharedKey', endpoint: 'Endpoint', allowedips: 'AllowedIPs',
    persistentkeepalive: 'PersistentKeepalive' },
};
const LISTS = new Set(['Address', 'DNS', 'AllowedIPs']);

// "Name = value" as wg reads it; anything else before "=" (a bare key, "Private Key") is not a
// line of the format. Real names are short: a longer run is a value, not a name.
const SETTING = /^([A-Za-z][A-Za-z0-9_]{0,31})\s*=(.*)$/;

const fail = (code, detail) => ({ ok: false, error: sayError(code, detail) });

// A search domain is a name that does not look like an address: a mistyped address such as
// "10.66.0.256" is refused, not passed over as a search domain.
const looksLikeAddress = (text) => /^[\d.]+$/.test(text) || text.includes(':');
const isSearchDomain = (text) => !looksLikeAddress(text) && /^[A-Za-z0-9_.-]+$/.test(text);

// Whether a setting's value may go on in the next line: after "\" or a trailing comma, and where a
// key stops short, as one wrapped by an editor does. -> { from: the line or 0, backslash }
const KEY_SETTINGS = new Set(['privatekey', 'publickey', 'presharedkey']);
function goesOn(text, line) {
  const setting = SETTING.exec(text);
  const value = setting?.[2].trim() ?? '';
  const backslash = value.endsWith('\\');
  const open = backslash || value.endsWith(',') || (KEY_SETTINGS.has(setting?.[1].toLowerCase()) && !isKey(value));
  return { from: setting !== null && open ? line : 0, backslash: setting !== null && backslash };
}
const NOT_CARRIED = { from: 0, backslash: false };

const isWholeNumber = (text) => /^\d{1,10}$/.test(text);

// What is wrong with an entry of Address, AllowedIPs or DNS, as plainly as the page can say it:
// entries run together without a comma, a part above 255, a prefix too long, a host name where
// addresses belong. -> [code, detail]
function entryFault(key, text, ok) {
  const parts = text.split(/\s+/);
  if (parts.length > 1 && parts.every(ok)) return ['comma', { key, value: parts }];
  const [ip, prefix] = text.split('/');
  const octet = octetAbove255(ip);
  if (octet) return ['octet', { key, value: text, octet }];
  if (prefix !== undefined && isIp(ip) && /^\d{1,3}$/.test(prefix)) return ['prefix', { key, value: text, max: maxPrefix(ip) }];
  if (key !== 'DNS' && looksLikeHost(text)) return ['hostName', { key, value: text }];
  return key === 'DNS' ? ['dns', {}] : ['cidr', { key }];
}

// -> { ok: true, value: {...}, notes: [{ code, ... }] } or { ok: false, error: { code, ... } }
// The notes say where the service will do otherwise than the text reads.
export function parseWireGuardConfig(text) {
  const sections = { Interface: [], Peer: [] };
  const ignored = new Map();  // lower-case name -> { text: the name as first written, line }
  const ignore = (name, line) => {
    if (!ignored.has(name.toLowerCase())) ignored.set(name.toLowerCase(), { text: name, line });
  };
  let current = null;  // null before any section, 'ignored' inside an unknown one
  // The line just before, when its value (or a commented-out one) may go on in this one.
  let carried = NOT_CARRIED;
  const lines = String(text ?? '').split(/\r?\n/);
  for (let i = 0; i < lines.length; i += 1) {
    const number = i + 1;
    const raw = lines[i].trim();
    const line = raw.replace(/#.*$/, '').trim();
    const before = carried;
    carried = NOT_CARRIED;
    if (!line) {
      if (raw.startsWith('#')) carried = goesOn(raw.slice(1).trim(), number);
      continue;
    }
    // Some tools write ";" comments, which wg and wg-quick refuse: so does the import, rather
    // than let "; PublicKey = ..." pass as an unknown key.
    if (line.startsWith(';')) return fail('semicolon', { line: number });
    if (line.startsWith('[')) {
      const header = /^\[\s*([A-Za-z]+)\s*\]$/.exec(line);
      if (!header) return fail('header', { line: number });
      const name = SECTIONS[header[1].toLowerCase()];
      if (!name) {
        ignore(`[${header[1]}]`, number);
        current = 'ignored';
        continue;
      }
      current = { kind: name };
      sections[name].push(current);
      continue;
    }
    if (current === 'ignored') continue;
    const setting = SETTING.exec(line);
    // A name with nothing after "=" is a setting only when the format knows it: "Bmk=" is the
    // end of a wrapped key.
    const isSetting = setting !== null && (isFormatName(setting[1]) || setting[2].trim() !== '');
    if (current === null) return fail('outside', { line: number, key: isSetting ? setting[1] : null });
    const section = `[${current.kind}]`;
    const continued = () => fail('continued', { line: number, section, from: before.from });
    if (before.backslash) return continued();
    if (!isSetting) {
      const word = /^([A-Za-z]+)[\s:]/.exec(line)?.[1];
      if (word && isFormatName(word)) return fail('noEquals', { line: number, section, key: word });
      // A wrapped value's rest has no "=" but the padding at its end.
      if (before.from && /^[^=]+=*$/.test(line)) return continued();
      return fail('line', { line: number, section });
    }
    const value = setting[2].trim();
    carried = goesOn(line, number);
    const name = setting[1];
    const key = KEYS[current.kind][name.toLowerCase()];
    if (!key) {
      ignore(name, number);
      continue;
    }
    if (LISTS.has(key)) {
      const entries = value.split(',').map((v) => v.trim()).filter(Boolean).map((v) => ({ text: v, line: number }));
      current[key] = (current[key] ?? []).concat(entries);
    } else if (key in current) {
      return fail('duplicate', { key, line: number });
    } else {
      current[key] = { text: value, line: number };
    }
  }

  if (sections.Interface.length === 0 && sections.Peer.length === 0) return fail('empty');
  if (sections.Interface.length !== 1) return fail('interface');
  if (sections.Peer.length !== 1) return fail(sections.Peer.length === 0 ? 'noPeer' : 'manyPeers');
  const [iface] = sections.Interface;
  const [peer] = sections.Peer;
  const at = (section, { line }) => ({ line, section: `[${section.kind}]` });

  for (const key of ['PublicKey', 'Endpoint'])
    if (!peer[key]) return fail('missing', { key });
  if (!iface.Address?.length) return fail('missing', { key: 'Address' });
  if (!peer.AllowedIPs?.length) return fail('missing', { key: 'AllowedIPs' });

  for (const [section, key] of [[iface, 'PrivateKey'], [peer, 'PublicKey'], [peer, 'PresharedKey']])
    if (section[key] !== undefined && !isKey(section[key].text)) return fail('key', { ...at(section, section[key]), key });

  const endpoint = parseEndpoint(peer.Endpoint.text);
  if (endpoint.error) return fail(endpoint.error[0], { ...at(peer, peer.Endpoint), ...endpoint.error[1] });
  for (const [section, key, ok] of [
    [iface, 'Address', isCidr],
    [peer, 'AllowedIPs', isCidr],
    [iface, 'DNS', (v) => isIp(v) || isSearchDomain(v)],
  ]) {
    const bad = (section[key] ?? []).find((e) => !ok(e.text));
    if (bad !== undefined) {
      const [code, detail] = entryFault(key, bad.text, ok);
      return fail(code, { ...at(section, bad), ...detail });
    }
  }

  const value = {
    privateKey: iface.PrivateKey?.text ?? '',
    addresses: iface.Address.map((e) => withPrefix(e.text)),
    dns: (iface.DNS ?? []).map((e) => e.text).filter(isIp),
    publicKey: peer.PublicKey.text,
    presharedKey: peer.PresharedKey?.text ?? '',
    host: endpoint.host,
    port: endpoint.port,
    allowedIps: peer.AllowedIPs.map((e) => withPrefix(e.text)),
  };
  if (iface.MTU !== undefined) {
    const { text: mtu } = iface.MTU;
    if (!isWholeNumber(mtu)) return fail('number', { ...at(iface, iface.MTU), key: 'MTU' });
    if (Number(mtu) < MTU_RANGE[0] || Number(mtu) > MTU_RANGE[1])
      return fail('mtu', { ...at(iface, iface.MTU), value: mtu, min: MTU_RANGE[0], max: MTU_RANGE[1] });
    value.mtu = Number(mtu);
  }
  if (peer.PersistentKeepalive !== undefined) {
    const { text: keepalive } = peer.PersistentKeepalive;
    if (keepalive.toLowerCase() === 'off') value.keepalive = null;
    else if (isWholeNumber(keepalive) && Number(keepalive) <= 65535) value.keepalive = Number(keepalive) || null;
    else return fail('keepalive', at(peer, peer.PersistentKeepalive));
  }

  // Each address and range of the text with the line it stands on, for the notes.
  const lineOf = new Map();
  for (const e of [...iface.Address, ...peer.AllowedIPs]) if (!lineOf.has(withPrefix(e.text))) lineOf.set(withPrefix(e.text), e.line);
  const entries = (list) => list.map((text) => ({ text, line: lineOf.get(text) }));

  const searchDomains = (iface.DNS ?? []).filter((e) => !isIp(e.text));
  const notes = [...addressNotes(value, entries), ...routeNotes(value, entries)];
  if (searchDomains.length) notes.push(sayNote('searchDomains', { value: searchDomains }));
  if (value.dns.length === 0) notes.push(sayNote('filterDns'));
  if (ignored.size) notes.push(sayNote('ignored', { value: [...ignored.values()] }));
  return { ok: true, value, notes };
}

// --- where the service does otherwise than the text reads --------------------------------------

const isV4Cidr = (cidr) => isIpv4(cidr.split('/')[0]);

// The tunnel takes its first address, and after it only IPv6 ones: later IPv4 addresses are
// dropped, and a first address of IPv6 leaves IPv4 without an address of its own. `entries`
// gives each address the line it stands on.
function addressNotes({ addresses }, entries) {
  const [first, ...rest] = addresses;
  const unused = rest.filter(isV4Cidr);
  if (!unused.length) return [];
  return [sayNote('addresses', { used: entries([first, ...rest.filter((a) => !isV4Cidr(a))]), unused: entries(unused) })];
}

// How the service reads a list of allowed IPs. A list holding one of the marker entries is
// taken as it stands (`marker`); any other gets routes for all traffic of both families added.
// `whole` says of each family whether the list's own ranges already hold every address of it
// (0.0.0.0/1 and 128.0.0.0/1 are all of IPv4): such traffic goes into the tunnel whatever is
// added, the private ranges included; only the network this computer is on keeps its own,
// narrower route outside.
export function routeCoverage(allowedIps) {
  const cidrs = allowedIps.map(withPrefix);
  const ranges = { IPv4: cidrs.filter(isV4Cidr), IPv6: cidrs.filter((r) => !isV4Cidr(r)) };
  return {
    marker: cidrs.find((r) => COMPLETE_ROUTE_MARKERS.includes(r)) ?? null,
    ranges,
    whole: { IPv4: coversAll(ranges.IPv4), IPv6: coversAll(ranges.IPv6) },
  };
}

// What reaches the tunnel besides the listed ranges. Traffic of a family the tunnel has no
// address for goes in and is never answered. `entries` gives each range the line it stands on.
function routeNotes({ addresses, allowedIps }, entries) {
  const { marker, ranges, whole } = routeCoverage(allowedIps);
  const widens = marker === null;
  let widened = Object.keys(ranges).filter((family) => widens && !whole[family]);
  const notes = [];
  if (!isV4Cidr(addresses[0]) && (widens || ranges.IPv4.length)) {
    const allOfIt = widens || whole.IPv4;
    notes.push(allOfIt ? sayNote('noIpv4') : sayNote('noIpv4Ranges', { value: entries(ranges.IPv4) }));
    widened = widened.filter((family) => family !== 'IPv4');
  }
  if (widened.length === 2) {
    notes.push(sayNote('fullTunnel', { value: entries(allowedIps) }));
  } else if (widened.length === 1) {
    const [family] = widened;
    notes.push(ranges[family].length ? sayNote('fullTunnelFamily', { family, value: entries(ranges[family]) })
      : sayNote('fullTunnelAlso', { family }));
  }
  return notes;
}

// Do these ranges of one family, taken together, hold every address of it?
function coversAll(cidrs) {
  if (!cidrs.length) return false;
  let reached = 0n;
  for (const [start, end] of spansOf(cidrs)) {
    if (start > reached) return false;
    if (end > reached) reached = end;
  }
  return reached === 1n << BigInt(maxPrefix(cidrs[0].split('/')[0]));
}

export const endpointText = ({ host, port }) => (host.includes(':') ? `[${host}]:${port}` : `${host}:${port}`);

// The configuration handed to vpn_set_config, as the server's text said. The service supplies
// its own stored private key when the text carried none, and its DNS-filter address when the
// list of DNS servers is empty. Servers stored before MTU and keep-alive were read have neither
// field and get the defaults; a keep-alive of null means none.
export function vpnConfig(server) {
  return {
    private_key: server.privateKey || '',
    public_key: server.publicKey,
    preshared_key: server.presharedKey || ZERO_KEY,
    endpoint: endpointText(server),
    addresses: server.addresses.map(withPrefix),
    allowed_ips: server.allowedIps.map(withPrefix),
    dns: [...(server.dns ?? [])],
    mtu: server.mtu ?? DEFAULT_MTU,
    keepalive: server.keepalive === undefined ? DEFAULT_KEEPALIVE : server.keepalive,
  };
}
