// A small live chart of the transfer rates: download and upload samples over time.

const COLORS = { download: '#5b8cff', upload: '#b57bff' };

export function drawChart(canvas, samples, durationMs) {
  const ratio = globalThis.devicePixelRatio || 1;
  const w = canvas.clientWidth;
  const hgt = canvas.clientHeight;
  if (canvas.width !== w * ratio || canvas.height !== hgt * ratio) {
    canvas.width = w * ratio;
    canvas.height = hgt * ratio;
  }
  const g = canvas.getContext('2d');
  g.setTransform(ratio, 0, 0, ratio, 0, 0);
  g.clearRect(0, 0, w, hgt);

  const pad = { l: 8, r: 8, t: 12, b: 8 };
  const top = Math.max(10, ...samples.map((s) => s.mbps));
  const scale = niceCeil(top);
  g.strokeStyle = 'rgba(255,255,255,0.07)';
  g.fillStyle = 'rgba(255,255,255,0.35)';
  g.font = '10px system-ui, sans-serif';
  g.textAlign = 'right';
  g.lineWidth = 1;
  for (let i = 1; i <= 4; i += 1) {
    const y = pad.t + ((hgt - pad.t - pad.b) * (4 - i)) / 4;
    g.beginPath();
    g.moveTo(pad.l, Math.round(y) + 0.5);
    g.lineTo(w - pad.r, Math.round(y) + 0.5);
    g.stroke();
    const v = (scale * i) / 4;
    g.fillText(v >= 1000 ? `${v / 1000}k` : `${v}`, w - pad.r - 2, y - 3);
  }

  // Each phase gets half of the width: download left, upload right.
  const span = Math.max(1, durationMs);
  for (const phase of ['download', 'upload']) {
    const pts = samples.filter((s) => s.phase === phase);
    if (pts.length === 0) continue;
    const t0 = pts[0].t;
    const x0 = phase === 'download' ? pad.l : w / 2;
    const xw = w / 2 - pad.l;
    const xy = pts.map((s) => [x0 + (Math.min(span, s.t - t0) / span) * xw,
      pad.t + (hgt - pad.t - pad.b) * (1 - s.mbps / scale)]);
    const grad = g.createLinearGradient(0, pad.t, 0, hgt);
    grad.addColorStop(0, `${COLORS[phase]}55`);
    grad.addColorStop(1, `${COLORS[phase]}00`);
    g.beginPath();
    g.moveTo(xy[0][0], hgt - pad.b);
    for (const [x, y] of xy) g.lineTo(x, y);
    g.lineTo(xy[xy.length - 1][0], hgt - pad.b);
    g.closePath();
    g.fillStyle = grad;
    g.fill();
    g.beginPath();
    xy.forEach(([x, y], i) => (i ? g.lineTo(x, y) : g.moveTo(x, y)));
    g.strokeStyle = COLORS[phase];
    g.lineWidth = 2;
    g.stroke();
  }
}

function niceCeil(v) {
  const p = 10 ** Math.floor(Math.log10(v));
  for (const m of [1, 2, 4, 8, 10]) if (v <= m * p) return m * p;
  return 10 * p;
}
