// What the allow-local-network switch does, read from the route lists the service uses. With it
// on, the service routes only the public IPv4 blocks and its IPv6 ranges through the tunnel, so
// the private ranges between them bypass it; with it off, all traffic goes in. The network this
// computer is on bypasses the tunnel either way: its own route is narrower than any /1.
import { spansOf } from './ip.js';
import { ALLOW_LOCAL_NETWORK_IPV6_ROUTES, ALLOW_LOCAL_NETWORK_ROUTES } from './service_routes.js';

const v4Text = (n) => [24n, 16n, 8n, 0n].map((shift) => (n >> shift) & 255n).join('.');

// The IPv4 ranges the blocks leave out between the first and the last, each in the fewest
// prefixes that make it up.
export function gapsBetween(blocks) {
  const spans = spansOf(blocks);
  const gaps = [];
  let reached = spans[0][0];
  for (const [start, end] of spans) {
    for (let at = reached; at < start;) {
      let bits = 32;
      while (at % (1n << BigInt(bits)) !== 0n || at + (1n << BigInt(bits)) > start) bits -= 1;
      gaps.push(`${v4Text(at)}/${32 - bits}`);
      at += 1n << BigInt(bits);
    }
    if (end > reached) reached = end;
  }
  return gaps;
}

// The values of the switch's hint: the private IPv4 ranges, and the IPv6 ranges that go through
// the tunnel while it is on.
export const LOCAL_NETWORK_RANGES = {
  ipv4: gapsBetween(ALLOW_LOCAL_NETWORK_ROUTES).join(', '),
  ipv6: ALLOW_LOCAL_NETWORK_IPV6_ROUTES.join(', '),
};
