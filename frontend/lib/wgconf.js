// A server from a standard WireGuard configuration text, and the configuration the service gets.
//
//   [Interface]   PrivateKey, DNS, MTU (optional), Address (required)
//   [Peer]        PublicKey, Endpoint, AllowedIPs (required), PresharedKey, PersistentKeepalive
//
// Read as wg-quick reads it: keys and section names are case-insensitive, "#" starts a comment,
// list values are separated by commas and may repeat, a bare address is a single host, and DNS
// entries that are not addresses are search domains. Everything else (ListenPort, PostUp, ...) is
// ignored and named in a note: nothing of an imported text is ever run. One peer per server.
// Errors and notes are codes with details, so the page can say them in the user's language; none
// of them ever holds the value of a private or pre-shared key.

// A 32-byte key in canonical base64: 43 characters, the last one carrying 4 zero bits, then "=".
const KEY = /^[A-Za-z0-9+/]{42}[AEIMQUYcgkosw048]=$/;
// WireGuard's "no pre-shared key" is 32 zero bytes, which the service expects spelled out.
export const ZERO_KEY = 'AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=';

export const isKey = (text) => KEY.test(text);

const OCTET = '(25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)';
const IPV4 = new RegExp(`^${OCTET}(\\.${OCTET}){3}$`);

export function isIpv6(text) {
  if (!/^[0-9A-Fa-f:.]+$/.test(text) || !text.includes(':')) return false;
  try {
    return new URL(`http://[${text}]/`).hostname.length > 2;
  } catch (_) {
    return false;
  }
}

export const isIp = (text) => IPV4.test(text) || isIpv6(text);

// A bare address is one host, as wg-quick and wg read it: "10.66.0.2" -> "10.66.0.2/32".
export const withPrefix = (cidr) => (cidr.includes('/') ? cidr : `${cidr}/${IPV4.test(cidr) ? 32 : 128}`);

// "10.0.0.2/32", "fd00::2/128", or a bare address.
export function isCidr(text) {
  const [ip, prefix, extra] = text.split('/');
  if (extra !== undefined || !isIp(ip)) return false;
  if (prefix === undefined) return true;
  const max = IPV4.test(ip) ? 32 : 128;
  return /^\d{1,3}$/.test(prefix) && Number(prefix) <= max;
}

// "198.18.0.1:51820" or "[fd00::1]:51820" -> { host, port }; a host name is refused because the
// service takes a socket address, and the page does not resolve names behind the user's back.
export function parseEndpoint(text) {
  const m = /^\[([^\]]+)\]:(\d{1,5})$/.exec(text) || /^([^:[\]]+):(\d{1,5})$/.exec(text);
  if (!m) return { error: 'endpoint' };
  const port = Number(m[2]);
  if (port < 1 || port > 65535) return { error: 'endpoint' };
  const v6 = text.startsWith('[');
  if (v6 ? !isIpv6(m[1]) : !IPV4.test(m[1])) return { error: 'endpointHost' };
  return { host: m[1], port };
}

// What the service is given when the text says nothing.
export const DEFAULT_MTU = 1420;
export const DEFAULT_KEEPALIVE = 25;
// The MTUs the service accepts.
const MTU_RANGE = [1280, 1500];

// A list of allowed IPs holding one of these entries, byte for byte, is taken as it stands by the
// service; any other list gets routes for all traffic of both families added.
export const FULL_TUNNEL_MARKERS = ['0.0.0.0/0', '1.0.0.0/8', '2000::/3'];

const SECTIONS = { interface: 'Interface', peer: 'Peer' };
const KEYS = {
  Interface: { privatekey: 'PrivateKey', address: 'Address', dns: 'DNS', mtu: 'MTU' },
  Peer: { publickey: 'PublicKey', presharedkey: 'PresharedKey', endpoint: 'Endpoint', allowedips: 'AllowedIPs',
    persistentkeepalive: 'PersistentKeepalive' },
};
const LISTS = new Set(['Address', 'DNS', 'AllowedIPs']);

// What an error or a note may show of the text it is about. Any run that could be a key or a
// piece of one is left out: base64 in either alphabet (standard, URL-safe) and hex, from 16
// characters up, which takes in a key that lost its line break or was pasted into the wrong
// field. The one run of that length that is no secret, a key name of the format itself, stays.
// A long value is cut: enough to find it, never a whole pasted block.
const SHOWN_CHARS = 60;
const KEY_PIECE = /[A-Za-z0-9+/_-]{16,}=*/g;
const FORMAT_NAMES = new Set(['persistentkeepalive']);
export function shownValue(value) {
  const kept = String(value).replace(KEY_PIECE, (run) => (FORMAT_NAMES.has(run.toLowerCase()) ? run : '…'));
  return kept.length > SHOWN_CHARS ? `${kept.slice(0, SHOWN_CHARS - 1)}…` : kept;
}

// Every text of an error's or a note's details is shown through shownValue; numbers as they are.
const shownDetails = (detail) =>
  Object.fromEntries(Object.entries(detail).map(([k, v]) => [k, typeof v === 'string' ? shownValue(v) : v]));

// A line quoted in an error. A private or pre-shared key's line shows its name only, however
// short or broken the value.
const SECRET_KEYS = new Set(['privatekey', 'presharedkey']);
function quote(line) {
  const eq = line.indexOf('=');
  const name = line.slice(0, eq).replace(/^;/, '').trim().toLowerCase();
  return shownValue(eq > 0 && SECRET_KEYS.has(name) ? `${line.slice(0, eq).trim()} = …` : line);
}

// A key's name as wg reads it; anything else before "=" (a bare key, "Private Key") is not a line
// of the format. Real names are short: a longer run is a value, not a name.
const isKeyName = (text) => /^[A-Za-z][A-Za-z0-9_]{0,31}$/.test(text);

const fail = (code, detail = {}) => ({ ok: false, error: { code, ...shownDetails(detail) } });
const note = (code, detail = {}) => ({ code, ...shownDetails(detail) });

// A search domain is a name that does not look like an address: a mistyped address such as
// "10.66.0.256" is refused, not passed over as a search domain.
const looksLikeAddress = (text) => /^[\d.]+$/.test(text) || text.includes(':');
const isSearchDomain = (text) => !looksLikeAddress(text) && /^[A-Za-z0-9_.-]+$/.test(text);

const isWholeNumber = (text) => /^\d{1,5}$/.test(text);

// -> { ok: true, value: {...}, notes: [{ code, value? }] } or
//    { ok: false, error: { code, line?, text?, key?, value? } }
// The notes say where the service will do otherwise than the text reads.
export function parseWireGuardConfig(text) {
  const sections = { Interface: [], Peer: [] };
  const ignored = new Map();  // lower-case name -> the name as first written
  const ignore = (name) => {
    if (!ignored.has(name.toLowerCase())) ignored.set(name.toLowerCase(), name);
  };
  let current = null;
  const lines = String(text ?? '').split(/\r?\n/);
  for (let i = 0; i < lines.length; i += 1) {
    const line = lines[i].replace(/#.*$/, '').trim();
    if (!line) continue;
    // Some tools write ";" comments, which wg and wg-quick refuse: so does the import, rather
    // than let "; PublicKey = ..." pass as an unknown key.
    if (line.startsWith(';')) return fail('semicolon', { line: i + 1, text: quote(line) });
    const header = /^\[\s*([A-Za-z]+)\s*\]$/.exec(line);
    if (header) {
      const name = SECTIONS[header[1].toLowerCase()];
      if (!name) {
        ignore(`[${header[1]}]`);
        current = 'ignored';
        continue;
      }
      current = {};
      sections[name].push(current);
      current.kind = name;
      continue;
    }
    const eq = line.indexOf('=');
    const name = line.slice(0, eq).trim();
    if (eq <= 0 || !isKeyName(name)) return fail('line', { line: i + 1, text: quote(line) });
    if (current === null) return fail('outside', { line: i + 1, key: name });
    if (current === 'ignored') continue;
    const key = KEYS[current.kind][name.toLowerCase()];
    if (!key) {
      ignore(name);
      continue;
    }
    const value = line.slice(eq + 1).trim();
    if (LISTS.has(key)) {
      current[key] = (current[key] ?? []).concat(value.split(',').map((v) => v.trim()).filter(Boolean));
    } else if (key in current) {
      return fail('duplicate', { key, line: i + 1 });
    } else {
      current[key] = value;
    }
  }

  if (sections.Interface.length === 0 && sections.Peer.length === 0) return fail('empty');
  if (sections.Interface.length !== 1) return fail('interface');
  if (sections.Peer.length !== 1) return fail(sections.Peer.length === 0 ? 'noPeer' : 'manyPeers');
  const [iface] = sections.Interface;
  const [peer] = sections.Peer;

  for (const key of ['PublicKey', 'Endpoint'])
    if (!peer[key]) return fail('missing', { key });
  if (!iface.Address?.length) return fail('missing', { key: 'Address' });
  if (!peer.AllowedIPs?.length) return fail('missing', { key: 'AllowedIPs' });

  for (const key of ['PrivateKey'])
    if (iface[key] !== undefined && !isKey(iface[key])) return fail('key', { key });
  for (const key of ['PublicKey', 'PresharedKey'])
    if (peer[key] !== undefined && !isKey(peer[key])) return fail('key', { key });

  const endpoint = parseEndpoint(peer.Endpoint);
  if (endpoint.error) return fail(endpoint.error, { value: peer.Endpoint });
  for (const [key, list, ok] of [
    ['Address', iface.Address, isCidr],
    ['AllowedIPs', peer.AllowedIPs, isCidr],
    ['DNS', iface.DNS ?? [], (v) => isIp(v) || isSearchDomain(v)],
  ]) {
    const bad = list.find((v) => !ok(v));
    if (bad !== undefined) return fail('value', { key, value: bad });
  }

  const value = {
    privateKey: iface.PrivateKey ?? '',
    addresses: iface.Address.map(withPrefix),
    dns: (iface.DNS ?? []).filter(isIp),
    publicKey: peer.PublicKey,
    presharedKey: peer.PresharedKey ?? '',
    host: endpoint.host,
    port: endpoint.port,
    allowedIps: peer.AllowedIPs.map(withPrefix),
  };
  if (iface.MTU !== undefined) {
    if (!isWholeNumber(iface.MTU)) return fail('value', { key: 'MTU', value: iface.MTU });
    const mtu = Number(iface.MTU);
    if (mtu < MTU_RANGE[0] || mtu > MTU_RANGE[1])
      return fail('mtu', { value: iface.MTU, min: MTU_RANGE[0], max: MTU_RANGE[1] });
    value.mtu = mtu;
  }
  if (peer.PersistentKeepalive !== undefined) {
    const text = peer.PersistentKeepalive;
    if (text.toLowerCase() === 'off') value.keepalive = null;
    else if (isWholeNumber(text) && Number(text) <= 65535) value.keepalive = Number(text) || null;
    else return fail('value', { key: 'PersistentKeepalive', value: text });
  }

  const searchDomains = (iface.DNS ?? []).filter((v) => !isIp(v));
  const notes = [...addressNotes(value), ...routeNotes(value)];
  if (searchDomains.length) notes.push(note('searchDomains', { value: searchDomains.join(', ') }));
  if (value.dns.length === 0) notes.push(note('filterDns'));
  if (ignored.size) notes.push(note('ignored', { value: [...ignored.values()].join(', ') }));
  return { ok: true, value, notes };
}

// --- where the service does otherwise than the text reads --------------------------------------

const isV4Cidr = (cidr) => IPV4.test(cidr.split('/')[0]);

// The tunnel takes its first address, and after it only IPv6 ones: later IPv4 addresses are
// dropped, and a first address of IPv6 leaves IPv4 without an address of its own.
function addressNotes({ addresses }) {
  const [first, ...rest] = addresses;
  const unused = rest.filter(isV4Cidr);
  if (!unused.length) return [];
  return [note('addresses', { used: [first, ...rest.filter((a) => !isV4Cidr(a))].join(', '), unused: unused.join(', ') })];
}

// How the service reads a list of allowed IPs. A list holding one of the marker entries is
// taken as it stands (`marker`); any other gets routes for all traffic of both families added.
// `whole` says of each family whether the list's own ranges already hold every address of it
// (0.0.0.0/1 and 128.0.0.0/1 are all of IPv4): such traffic goes into the tunnel whatever is
// added, local addresses included.
export function routeCoverage(allowedIps) {
  const cidrs = allowedIps.map(withPrefix);
  const ranges = { IPv4: cidrs.filter(isV4Cidr), IPv6: cidrs.filter((r) => !isV4Cidr(r)) };
  return {
    marker: cidrs.find((r) => FULL_TUNNEL_MARKERS.includes(r)) ?? null,
    ranges,
    whole: { IPv4: coversAll(ranges.IPv4), IPv6: coversAll(ranges.IPv6) },
  };
}

// What reaches the tunnel besides the listed ranges. Traffic of a family the tunnel has no
// address for goes in and is never answered.
function routeNotes({ addresses, allowedIps }) {
  const { marker, ranges, whole } = routeCoverage(allowedIps);
  const widens = marker === null;
  let widened = Object.keys(ranges).filter((family) => widens && !whole[family]);
  const notes = [];
  if (!isV4Cidr(addresses[0]) && (widens || ranges.IPv4.length)) {
    const allOfIt = widens || whole.IPv4;
    notes.push(allOfIt ? note('noIpv4') : note('noIpv4Ranges', { value: ranges.IPv4.join(', ') }));
    widened = widened.filter((family) => family !== 'IPv4');
  }
  if (widened.length === 2) {
    notes.push(note('fullTunnel', { value: allowedIps.join(', ') }));
  } else if (widened.length === 1) {
    const [family] = widened;
    notes.push(ranges[family].length ? note('fullTunnelFamily', { family, value: ranges[family].join(', ') })
      : note('fullTunnelAlso', { family }));
  }
  return notes;
}

// An address as a number, IPv6 through the URL parser's canonical form (hexadecimal groups,
// one "::" at most, no dotted tail).
function ipNumber(ip) {
  if (IPV4.test(ip)) return ip.split('.').reduce((n, octet) => (n << 8n) | BigInt(octet), 0n);
  const [head, tail] = new URL(`http://[${ip}]/`).hostname.slice(1, -1).split('::');
  const groups = (text) => (text ? text.split(':') : []);
  const left = groups(head);
  const right = groups(tail);
  const all = tail === undefined ? left : [...left, ...Array(8 - left.length - right.length).fill('0'), ...right];
  return all.reduce((n, group) => (n << 16n) | BigInt(parseInt(group, 16)), 0n);
}

// Do these ranges of one family, taken together, hold every address of it?
function coversAll(cidrs) {
  if (!cidrs.length) return false;
  const bits = isV4Cidr(cidrs[0]) ? 32n : 128n;
  const spans = cidrs.map((cidr) => {
    const [ip, prefix] = cidr.split('/');
    const size = 1n << (bits - BigInt(prefix));
    const start = ipNumber(ip) & ~(size - 1n);
    return [start, start + size];
  }).sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
  let reached = 0n;
  for (const [start, end] of spans) {
    if (start > reached) return false;
    if (end > reached) reached = end;
  }
  return reached === 1n << bits;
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
