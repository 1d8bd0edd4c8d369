// Server latency by the time a TCP connection to the server's own endpoint address and port
// takes to be answered. A WireGuard server listens on UDP, so its usual answer is a refusal:
// that is an answer too, and the time to it counts. Up to three tries 25 ms apart within one
// budget per server; the fastest answer counts. Only silence until the budget ends is "no
// answer", which says nothing against the server: many drop whatever is not WireGuard.
//
// A result is { ms } for an answer, { silent: true } for no answer, { error } when the attempt
// failed otherwise (no route to the host, for one).

export const PROBE = Object.freeze({ tries: 3, gapMs: 25, budgetMs: 3000 });

// The probe's failure texts that are not failures of the server. A refusal carries no time of
// its own: the page times the call.
const REFUSED = 'Connection failed: Connection refused';
const TIMED_OUT = 'Connection timed out';

export function readFailure(text) {
  if (text.startsWith(REFUSED)) return { refused: true };
  if (text === TIMED_OUT) return { silent: true };
  return { error: text };
}

// One format for every latency the page shows: whole milliseconds, "< 1 ms" below one.
export function formatLatency(ms, locale = 'en-US') {
  if (ms == null) return '–';
  if (ms < 1) return '< 1 ms';
  return `${new Intl.NumberFormat(locale, { maximumFractionDigits: 0 }).format(Math.floor(ms))} ms`;
}

const sleep = (ms, clock) => new Promise((resolve) => clock.setTimeout(resolve, ms));

// ping(host, port, timeoutMs) -> Promise<ms>, rejecting with the probe's failure text.
export async function measureLatency(ping, server, clock = globalThis) {
  const start = clock.now();
  let best = null;
  for (let i = 0; i < PROBE.tries; i += 1) {
    if (i > 0) await sleep(PROBE.gapMs, clock);
    const left = PROBE.budgetMs - (clock.now() - start);
    if (left <= 0) break;
    let outcome;
    const sent = clock.now();
    try {
      outcome = { ms: await ping(server.host, server.port, left) };
    } catch (err) {
      outcome = readFailure(String(err));
      if (outcome.refused) outcome = { ms: clock.now() - sent };
    }
    if (outcome.ms === undefined) return best == null ? outcome : { ms: best };
    if (best == null || outcome.ms < best) best = outcome.ms;
  }
  return best == null ? { silent: true } : { ms: best };
}

// What a server's row or card shows of its entry on the board: its result, or null for "…" (a
// round runs, or it was never measured). While measuring is paused for a tunnel being set up,
// which can take a minute, every entry keeps showing its last result, marked `paused`: it is not
// renewed, whether or not a round waits for it.
export function shownResult(entry, paused) {
  if (!entry) return null;
  const { pending, ...last } = entry;
  const measured = last.ms !== undefined || last.silent || last.error !== undefined;
  if (paused) return measured ? { ...last, paused: true } : null;
  return pending ? null : last;
}

// Every server at once; onResult(id, result) as soon as each one's tries are over.
export function measureAll(ping, servers, onResult, clock = globalThis) {
  return Promise.all(servers.map(async (s) => onResult(s.id, await measureLatency(ping, s, clock))));
}

// What the servers screen knows: each server's result, marked `pending` while its tries run
// (the last result stays in it, so a new round does not reshuffle the list). A server added
// during a round is measured at once, on its own; one already being measured is not probed a
// second time. onChange() follows every change of `results`, which is a new object each time.
//
// While a tunnel is being set up or taken down, probes take its half-made routes and read as
// silence: hold(true) makes rounds wait, a result that arrives during a hold or from a round
// that a hold overlapped is dropped (the last result stays), and hold(false) measures what
// waited.
export class LatencyBoard {
  constructor({ ping, onChange, clock = globalThis }) {
    Object.assign(this, { ping, onChange, clock, results: {}, held: false, holds: 0, waiting: new Map() });
  }

  get busy() {
    return Object.values(this.results).some((r) => r.pending);
  }

  // id -> ms for the servers that answered, null for the others; absent while never measured.
  latencies() {
    return Object.fromEntries(Object.entries(this.results).map(([id, r]) => [id, r.ms ?? null]));
  }

  async measure(servers) {
    const fresh = servers.filter((s) => !this.results[s.id]?.pending);
    if (fresh.length === 0) return;
    this.set(Object.fromEntries(fresh.map((s) => [s.id, { ...this.results[s.id], pending: true }])));
    await this.round(fresh);
  }

  hold(on) {
    if (on === this.held) return;
    this.held = on;
    if (on) {
      this.holds += 1;
      return;
    }
    const servers = [...this.waiting.values()];
    this.waiting.clear();
    if (servers.length) this.round(servers);
  }

  async round(servers) {
    if (this.held) {
      for (const s of servers) this.waiting.set(s.id, s);
      return;
    }
    const holds = this.holds;
    const byId = new Map(servers.map((s) => [s.id, s]));
    await measureAll(this.ping, servers, (id, result) => {
      if (!(id in this.results)) return;
      if (this.held || this.holds !== holds) this.round([byId.get(id)]);
      else this.set({ [id]: result });
    }, this.clock);
  }

  // A removed server's late result is dropped.
  forget(id) {
    const { [id]: _, ...rest } = this.results;
    this.results = rest;
    this.waiting.delete(id);
    this.onChange();
  }

  set(changes) {
    this.results = { ...this.results, ...changes };
    this.onChange();
  }
}
