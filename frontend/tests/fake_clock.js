// A clock the tests move by hand: timers fire in time order, pending promise work settles
// between them.
export class FakeClock {
  constructor(start = 1_000_000) {
    this.t = start;
    this.timers = [];
    this.seq = 0;
  }

  now() {
    return this.t;
  }

  setTimeout(fn, ms) {
    const id = ++this.seq;
    this.timers.push({ id, at: this.t + Math.max(0, ms), fn });
    return id;
  }

  clearTimeout(id) {
    this.timers = this.timers.filter((x) => x.id !== id);
  }

  async settle() {
    for (let i = 0; i < 5; i += 1) await new Promise((r) => setImmediate(r));
  }

  async advance(ms) {
    const end = this.t + ms;
    await this.settle();
    for (let guard = 0; guard < 10_000; guard += 1) {
      this.timers.sort((a, b) => a.at - b.at || a.id - b.id);
      const next = this.timers[0];
      if (!next || next.at > end) break;
      this.timers.shift();
      this.t = next.at;
      next.fn();
      await this.settle();
    }
    this.t = end;
    await this.settle();
  }
}
