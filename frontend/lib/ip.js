// IP addresses and ranges as a WireGuard configuration writes them.

const OCTET = '(25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)';
const IPV4 = new RegExp(`^${OCTET}(\\.${OCTET}){3}$`);

export const isIpv4 = (text) => IPV4.test(text);

export function isIpv6(text) {
  if (!/^[0-9A-Fa-f:.]+$/.test(text) || !text.includes(':')) return false;
  try {
    return new URL(`http://[${text}]/`).hostname.length > 2;
  } catch (_) {
    return false;
  }
}

export const isIp = (text) => isIpv4(text) || isIpv6(text);

// A bare address is one host, as wg-quick and wg read it: "10.66.0.2" -> "10.66.0.2/32".
export const withPrefix = (cidr) => (cidr.includes('/') ? cidr : `${cidr}/${isIpv4(cidr) ? 32 : 128}`);

// The longest prefix of an address's family.
export const maxPrefix = (ip) => (isIpv4(ip) ? 32 : 128);

// "10.0.0.2/32", "fd00::2/128", or a bare address.
export function isCidr(text) {
  const [ip, prefix, extra] = text.split('/');
  if (extra !== undefined || !isIp(ip)) return false;
  if (prefix === undefined) return true;
  return /^\d{1,3}$/.test(prefix) && Number(prefix) <= maxPrefix(ip);
}

// Four numbers of up to three digits with dots: an IPv4 address, or one with a part above 255.
export const isDottedQuad = (text) => /^\d{1,3}(\.\d{1,3}){3}$/.test(text);

// An address as a number, IPv6 through the URL parser's canonical form (hexadecimal groups,
// one "::" at most, no dotted tail).
export function ipNumber(ip) {
  if (isIpv4(ip)) return ip.split('.').reduce((n, octet) => (n << 8n) | BigInt(octet), 0n);
  const [head, tail] = new URL(`http://[${ip}]/`).hostname.slice(1, -1).split('::');
  const groups = (text) => (text ? text.split(':') : []);
  const left = groups(head);
  const right = groups(tail);
  const all = tail === undefined ? left : [...left, ...Array(8 - left.length - right.length).fill('0'), ...right];
  return all.reduce((n, group) => (n << 16n) | BigInt(parseInt(group, 16)), 0n);
}

// The addresses of ranges of one family as [first, past the last] numbers, in order; host bits
// in a range's address are ignored, as the service's routes ignore them.
export function spansOf(cidrs) {
  return cidrs.map((cidr) => {
    const [ip, prefix] = cidr.split('/');
    const size = 1n << BigInt(maxPrefix(ip) - Number(prefix));
    const start = ipNumber(ip) & ~(size - 1n);
    return [start, start + size];
  }).sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
}
