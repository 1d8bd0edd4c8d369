// Server latency by TCP connection time: port 22 first, three tries 25 ms apart; when port 22
// never answers, the endpoint's own port the same way. The fastest answer counts.

export const PROBE = Object.freeze({ port: 22, tries: 3, gapMs: 25, timeoutMs: 5000 });

const sleep = (ms, clock) => new Promise((resolve) => clock.setTimeout(resolve, ms));

// ping(host, port, timeoutMs) -> Promise<ms>, rejecting when the host does not answer.
async function probePort(ping, host, port, clock) {
  let best = null;
  for (let i = 0; i < PROBE.tries; i += 1) {
    if (i > 0) await sleep(PROBE.gapMs, clock);
    try {
      const ms = await ping(host, port, PROBE.timeoutMs);
      if (best == null || ms < best) best = ms;
    } catch (_) {
      // another try, or the next port
    }
  }
  return best;
}

export async function measureLatency(ping, server, clock = globalThis) {
  const first = await probePort(ping, server.host, PROBE.port, clock);
  if (first != null || server.port === PROBE.port) return first;
  return probePort(ping, server.host, server.port, clock);
}

// Every server at once; returns { [id]: ms or null }.
export async function measureAll(ping, servers, clock = globalThis) {
  const results = await Promise.all(servers.map((s) => measureLatency(ping, s, clock)));
  return Object.fromEntries(servers.map((s, i) => [s.id, results[i]]));
}
