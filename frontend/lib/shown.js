// What an import error or note shows of the user's file. A value is shown only when it has the
// shape of the non-secret the message is about: an address, a number, a host name, a setting
// name. Anything else is named by its line and setting. A list of what to hide is never
// complete (a key comes wrapped, split, commented out, in hex, URL-encoded ...), so nothing here
// lists what to hide: the shapes are chosen so that no piece of a key as long as KEY_PIECE fits
// them, in any spelling keys are pasted in.
//
// Every error and note of the import is made by sayError or sayNote from the table below, which
// gives each value of each message its shape; a message whose value does not fit gives way to
// its plain form, which names the line and the setting only.
import { isDottedQuad, isIpv6 } from './ip.js';

// No run of a key this long is ever shown.
export const KEY_PIECE = 12;
// A list in a note shows whole entries up to about this many characters, then how many more.
const LIST_CHARS = 80;

// --- the shapes --------------------------------------------------------------------------------

// Three bytes as key tools print them: two hex digits each, one separator ("16:90:b2", "16.90.b2",
// "16-90-b2"). Every 12 characters of such a spelling hold three.
const BYTE_PAIRS = /(?<![0-9a-f])[0-9a-f]{2}([.:-])[0-9a-f]{2}\1[0-9a-f]{2}(?![0-9a-f])/i;
const HEX_PIECE = new RegExp(`[0-9a-f]{${KEY_PIECE}}`, 'i');

// Up to ten digits: too short for a piece of a key.
const isNumber = (text) => /^\d{1,10}$/.test(text);

// IPv6 groups hold at most four hex digits, so neither base64 nor plain hex fits in one; a key's
// byte pairs would ("16:90:b2:87:0b:3d:73:1c" is an address), and are refused.
const isV6 = (text) => isIpv6(text) && !BYTE_PAIRS.test(text);

// An address, a range or an address with a port ("10.66.0.2", "10.66.0.0/16", "fd00::/64",
// "198.18.0.1:51820", "[fd00::1]:51820"). Four numbers of up to three digits pass even above 255,
// so that such a part can be named: no 12 characters of a key's byte pairs fit them, as those
// would need five groups ("6.90.b2.87.0") or a dot at an end.
function isAddress(text) {
  const bracketed = /^\[([^\]]+)\]:(\d+)$/.exec(text);
  if (bracketed) return isV6(bracketed[1]) && isNumber(bracketed[2]);
  const withPort = /^([\d.]+):(\d+)$/.exec(text);
  if (withPort) return isDottedQuad(withPort[1]) && isNumber(withPort[2]);
  const [ip, prefix, extra] = text.split('/');
  return extra === undefined && (isDottedQuad(ip) || isV6(ip)) && (prefix === undefined || /^\d{1,3}$/.test(prefix));
}

// A host name or search domain in host-name grammar, written as host names are: in small letters,
// with digits only at the end of each hyphen-separated part ("server-01", "eu-central-1"). Of
// the 12-character runs of random keys, about one in 30,000 in base64 (one in 20,000 URL-safe)
// has that form, and none in 1.4 million of Ascii85, whose dots and commas split a value into
// labels and list entries. Twelve hex digits in a row, and byte pairs, are refused in any label:
// "a1b2c3d4e5f6g7h8.ddns.example.net" and "16.90.b2.87.0b.example" are named by their line, as is
// a name with capitals or with digits inside a part ("VPN.Example.com", "a1b2c3d4.example.net").
const LABEL = /^(?=[a-z0-9])[a-z]*\d*(-+[a-z]*\d*)*$/;
function isHostName(text) {
  const labels = text.split('.');
  return text.length <= 253 && labels.every((l) => l.length <= 63 && LABEL.test(l) && !l.endsWith('-'))
    && /[a-z]/.test(labels.at(-1)) && !HEX_PIECE.test(text) && !BYTE_PAIRS.test(text);
}

// An endpoint as written, with or without its port: an address or a host name.
function isEndpoint(text) {
  if (isAddress(text)) return true;
  const m = /^([^:]+)(?::(\d+))?$/.exec(text);
  return m !== null && isHostName(m[1]) && (m[2] === undefined || isNumber(m[2]));
}

// The format's own setting names.
export const FORMAT_NAMES = ['PrivateKey', 'ListenPort', 'FwMark', 'Address', 'DNS', 'MTU', 'Table', 'PreUp', 'PostUp',
  'PreDown', 'PostDown', 'SaveConfig', 'PublicKey', 'PresharedKey', 'AllowedIPs', 'Endpoint', 'PersistentKeepalive'];
const FLAT_NAMES = FORMAT_NAMES.map((n) => n.toLowerCase());
export const isFormatName = (text) => FLAT_NAMES.includes(text.toLowerCase());

// The words of setting names: the format's, and those other WireGuard clients add.
const words = (name) => name.split('_').flatMap((part) => part.match(/[A-Z]{2,}s(?![a-z])|[A-Z]+(?![a-z])|[A-Z]?[a-z]+|\d+/g) ?? []);
const WORDS = new Set([...FORMAT_NAMES.flatMap(words), 'Excluded', 'Included', 'Applications', 'Disallowed']
  .map((w) => w.toLowerCase()));

function editDistance(a, b) {
  let row = Array.from({ length: b.length + 1 }, (_, j) => j);
  for (let i = 1; i <= a.length; i += 1) {
    const next = [i];
    for (let j = 1; j <= b.length; j += 1)
      next[j] = Math.min(row[j] + 1, next[j - 1] + 1, row[j - 1] + (a[i - 1] === b[j - 1] ? 0 : 1));
    row = next;
  }
  return row[b.length];
}

// A setting's name in the format's grammar. One shorter than a piece of a key is shown as it is.
// A longer one could be a run of a key (a wrapped key's last line ends in "="): it is shown when
// it is a format name with a slip or two ("PersistantKeepalive", "Persistent_Keepalive") or is
// made of the words of setting names ("ExcludedApplications").
function isSettingName(text) {
  if (!/^[A-Za-z][A-Za-z0-9_]{0,31}$/.test(text)) return false;
  if (text.length < KEY_PIECE) return true;
  const flat = text.replace(/_/g, '').toLowerCase();
  return FLAT_NAMES.some((name) => editDistance(flat, name) <= 2) || words(text).every((w) => WORDS.has(w.toLowerCase()));
}

const isSection = (text) => /^\[[A-Za-z]+\]$/.test(text) && isSettingName(text.slice(1, -1));

// --- shapes as the messages use them: each gives the value to show, or null ----------------------

const keep = (test) => (value) => (test(String(value)) ? value : null);
const NUMBER = keep(isNumber);
const ADDRESS = keep(isAddress);
const ENDPOINT = keep(isEndpoint);
const HOST = keep(isHostName);
const NAME = keep(isSettingName);
const SECTION = keep(isSection);
const FAMILY = keep((text) => text === 'IPv4' || text === 'IPv6');
const ADDRESS_OR_HOST = keep((text) => isAddress(text) || isHostName(text));
const SETTING_OR_SECTION = keep((text) => isSettingName(text) || isSection(text));

// Entries that all fit, or none shown.
const ALL = (shape) => (entries) => (entries.every((e) => shape(e) !== null) ? entries : null);

// Entries ({ text, line }) cut between entries, never inside one, with the count of the rest as
// a last { more }; an entry without its shape is named by its line ({ line }).
const LIST = (shape) => (entries) => {
  if (!entries.length) return [];
  if (!entries.every((e) => typeof e.text === 'string' && Number.isInteger(e.line))) throw new Error('a list entry without its line');
  const items = entries.map(({ text, line }) => (shape(text) === null ? { line } : text));
  const size = (item) => (typeof item === 'string' ? item.length : 8);
  let used = size(items[0]);
  let count = 1;
  while (count < items.length && used + 2 + size(items[count]) <= LIST_CHARS) used += 2 + size(items[count++]);
  return count < items.length ? [...items.slice(0, count), { more: items.length - count }] : items;
};

// --- what each message may show -------------------------------------------------------------------

const message = (fields, otherwise = null) => ({ fields, otherwise });
const LINE = { line: NUMBER };
const AT = { line: NUMBER, section: SECTION };
// An entry of a list setting that cannot be shown is named by its line and setting.
const PLAIN_ENTRY = ({ key }) => (key === 'DNS' ? 'dns' : key === 'Endpoint' ? 'endpoint' : 'cidr');

const ERRORS = {
  empty: message({}),
  semicolon: message(LINE),
  header: message(LINE),
  outside: message({ ...LINE, key: NAME }, 'outsideLine'),
  outsideLine: message(LINE),
  line: message(AT),
  noEquals: message({ ...AT, key: NAME }, 'line'),
  continued: message({ ...AT, from: NUMBER }),
  duplicate: message({ key: NAME, line: NUMBER }),
  interface: message({}),
  noPeer: message({}),
  manyPeers: message({}),
  missing: message({ key: NAME }),
  key: message({ ...AT, key: NAME }),
  endpoint: message(AT),
  endpointNoPort: message({ ...AT, value: ENDPOINT }, 'endpoint'),
  endpointPort: message({ ...AT, port: NUMBER }, 'endpoint'),
  endpointPortZero: message(AT),
  endpointHost: message({ ...AT, value: ENDPOINT }, 'endpointName'),
  endpointName: message(AT),
  octet: message({ ...AT, key: NAME, value: ADDRESS, octet: NUMBER }, PLAIN_ENTRY),
  prefix: message({ ...AT, key: NAME, value: ADDRESS, max: NUMBER }, PLAIN_ENTRY),
  hostName: message({ ...AT, key: NAME, value: HOST }, PLAIN_ENTRY),
  comma: message({ ...AT, key: NAME, value: ALL(ADDRESS_OR_HOST) }, PLAIN_ENTRY),
  cidr: message({ ...AT, key: NAME }),
  dns: message(AT),
  number: message({ ...AT, key: NAME }),
  mtu: message({ ...AT, value: NUMBER, min: NUMBER, max: NUMBER }),
  keepalive: message(AT),
};

const NOTES = {
  searchDomains: message({ value: LIST(HOST) }),
  filterDns: message({}),
  fullTunnel: message({ value: LIST(ADDRESS) }),
  fullTunnelFamily: message({ family: FAMILY, value: LIST(ADDRESS) }),
  fullTunnelAlso: message({ family: FAMILY }),
  addresses: message({ used: LIST(ADDRESS), unused: LIST(ADDRESS) }),
  noIpv4: message({}),
  noIpv4Ranges: message({ value: LIST(ADDRESS) }),
  ignored: message({ value: LIST(SETTING_OR_SECTION) }),
};

export const ERROR_CODES = Object.keys(ERRORS);
export const NOTE_CODES = Object.keys(NOTES);

// The one gate: { code, ...the values that fit their shapes }, or the plain form of the message.
// A value the table does not name is a fault of the importer, never shown.
function say(table, code, detail) {
  const { fields, otherwise } = table[code];
  for (const field of Object.keys(detail))
    if (!(field in fields)) throw new Error(`the message ${code} has no ${field}`);
  const shown = { code };
  for (const [field, shape] of Object.entries(fields)) {
    const value = detail[field] == null ? null : shape(detail[field]);
    if (value === null) {
      if (otherwise === null) throw new Error(`the message ${code} needs ${field}`);
      const plain = typeof otherwise === 'function' ? otherwise(detail) : otherwise;
      const kept = Object.keys(table[plain].fields).filter((f) => f in detail);
      return say(table, plain, Object.fromEntries(kept.map((f) => [f, detail[f]])));
    }
    shown[field] = value;
  }
  return shown;
}

export const sayError = (code, detail = {}) => say(ERRORS, code, detail);
export const sayNote = (code, detail = {}) => say(NOTES, code, detail);

// --- in words ------------------------------------------------------------------------------------

function listText(t, items) {
  const entries = items.filter((i) => i.more === undefined).map((i) => (typeof i === 'string' ? i : t('import.listLine', i)));
  const rest = items.find((i) => i.more !== undefined);
  return rest ? `${entries.join(', ')} ${t('import.listMore', { count: rest.more })}` : entries.join(', ');
}

const inWords = (t, key, item) =>
  t(key, Object.fromEntries(Object.entries(item).map(([k, v]) => [k, Array.isArray(v) ? listText(t, v) : v])));

export const errorText = (t, error) => inWords(t, `import.${error.code}`, error);
export const noteText = (t, note) => inWords(t, `note.${note.code}`, note);
