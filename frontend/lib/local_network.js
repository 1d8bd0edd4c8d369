// What the allow-local-network switch does, read from the route lists the service uses. With it
// on, the service routes only the public IPv4 blocks and its IPv6 ranges through the tunnel, so
// the private ranges between them bypass it; with it off, all traffic goes in. The network this
// computer is on bypasses the tunnel either way: its own route is narrower than any /1.
import { ALLOW_LOCAL_NETWORK_IPV6_ROUTES, ALLOW_LOCAL_NETWORK_ROUTES } from './service_routes.js';

const v4 = (text) => text.split('.').reduce((n, octet) => n * 256 + Number(octet), 0);
const v4Text = (n) => [24, 16, 8, 0].map((shift) => Math.floor(n / 2 ** shift) % 256).join('.');

// The IPv4 ranges the blocks leave out between the first and the last, as prefixes.
export function gapsBetween(blocks) {
  const spans = blocks.map((cidr) => {
    const [ip, prefix] = cidr.split('/');
    return [v4(ip), v4(ip) + 2 ** (32 - Number(prefix))];
  }).sort((a, b) => a[0] - b[0]);
  const gaps = [];
  let reached = spans[0][0];
  for (const [start, end] of spans) {
    // Each gap in the largest aligned pieces that fit.
    for (let at = reached; at < start;) {
      let size = 2 ** 32;
      while (at % size !== 0 || at + size > start) size /= 2;
      gaps.push(`${v4Text(at)}/${32 - Math.log2(size)}`);
      at += size;
    }
    reached = Math.max(reached, end);
  }
  return gaps;
}

// The values of the switch's hint: the private IPv4 ranges and the IPv6 ranges that go through
// the tunnel while it is on.
export const LOCAL_NETWORK_RANGES = {
  ipv4: gapsBetween(ALLOW_LOCAL_NETWORK_ROUTES).join(', '),
  ipv6: ALLOW_LOCAL_NETWORK_IPV6_ROUTES.join(', '),
};
