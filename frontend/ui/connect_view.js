// The connection screen: the state at a glance, one switch, the chosen server, live figures.
import { formatLatency } from '../lib/latency.js';
import { explainFailure, formatAge, formatBytes, formatDuration, formatLoss, formatRate } from '../lib/logic.js';
import { endpointText } from '../lib/wgconf.js';
import { h, icon, setText } from './dom.js';

const STATS = [
  ['statDown', (s, l) => formatBytes(s.rx_bytes, l)],
  ['statUp', (s, l) => formatBytes(s.tx_bytes, l)],
  ['statConnected', (s) => formatDuration(s.connection_duration_secs)],
  ['statDownRate', (s, l) => formatRate(s.rx_bandwidth, l)],
  ['statUpRate', (s, l) => formatRate(s.tx_bandwidth, l)],
  ['statRtt', (s, l) => formatLatency(s.estimated_rtt_ms, l)],
  ['statHandshake', (s) => formatAge(s.time_since_last_handshake_secs)],
  ['statHandshakes', (s) => (s.handshake_count == null ? '–' : String(s.handshake_count))],
  ['statLoss', (s, l) => formatLoss(s.packet_loss_ratio, l)],
];

// The service tries the first handshake for about a minute before it gives up. Once the first
// tries went unanswered, the screen says so and what to check, while the service goes on trying.
export const UNANSWERED_AFTER_SECS = 10;

// view: the connection's { display, status }.
export function handshakeUnanswered({ display, status }) {
  return display === 'connecting' && status?.state === 'Handshaking' && !status.handshake_count &&
    (status.connection_duration_secs ?? 0) >= UNANSWERED_AFTER_SECS;
}

export function connectView(ctx) {
  const { t } = ctx;
  const stateText = h('h1', { class: 'state-text', id: 'state-text', 'aria-live': 'polite' });
  const detail = h('p', { class: 'state-detail', id: 'state-detail' });
  const failure = h('p', { class: 'state-failure', id: 'state-failure', hidden: true });
  const waiting = h('p', { class: 'state-waiting', id: 'state-waiting', role: 'status', hidden: true });
  const sw = h('button', { class: 'power', id: 'vpn-switch', role: 'switch', type: 'button',
    'aria-checked': 'false', 'aria-labelledby': 'state-text', onclick: () => ctx.actions.toggle() },
  icon('power', 'icon power-icon'));
  const hint = h('p', { class: 'switch-hint', id: 'switch-hint' });

  const serverName = h('span', { class: 'server-name' });
  const serverEndpoint = h('span');
  const serverLatency = h('span', { class: 'server-latency' });
  const serverMeta = h('span', { class: 'server-meta' }, serverEndpoint, serverLatency);
  const serverCard = h('button', { class: 'card server-card', type: 'button', id: 'chosen-server',
    onclick: () => ctx.actions.selectTab('servers') },
  icon('server', 'icon lead'), h('span', { class: 'grow' }, serverName, serverMeta), icon('chevron', 'icon trail'));

  const cells = STATS.map(([key]) => {
    const value = h('span', { class: 'stat-value', 'data-stat': key });
    return { key, value, el: h('div', { class: 'stat' }, h('span', { class: 'stat-label', text: t(key) }), value) };
  });
  const grid = h('div', { class: 'stats', id: 'stats' }, cells.map((c) => c.el));

  const root = h('section', { class: 'panel connect', id: 'panel-connect', role: 'tabpanel', 'aria-labelledby': 'tab-connect' },
    h('div', { class: 'hero' }, h('div', { class: 'halo' }, sw), stateText, detail, failure, waiting, hint),
    serverCard,
    h('h2', { class: 'section-title', text: t('statistics') }),
    grid);

  ctx.onUpdate(() => {
    const v = ctx.conn.view();
    const chosen = ctx.chosen();
    root.dataset.state = v.display;
    setText(stateText, t(`state.${v.display}`));
    let line = '';
    let failed = null;
    if (v.display === 'error' && v.error) ({ sentence: line, detail: failed } = explainFailure(t, v.error));
    else if (v.display === 'unreachable') line = t('serviceUnreachableDetail');
    else if (!chosen) line = t('noServerChosen');
    else line = chosen.location || endpointText(chosen);
    setText(detail, line);
    setText(failure, failed ?? '');
    failure.hidden = failed == null;
    detail.classList.toggle('error', v.display === 'error');
    waiting.hidden = !handshakeUnanswered(v);
    setText(waiting, waiting.hidden ? '' : t('handshakeUnanswered'));
    const on = ['connected', 'connecting'].includes(v.display);
    sw.setAttribute('aria-checked', String(on));
    sw.disabled = v.display === 'unreachable' || (!chosen && !on);
    setText(hint, sw.disabled ? '' : t(on ? 'switchOff' : 'switchOn'));
    sw.title = t(on ? 'switchOff' : 'switchOn');

    setText(serverName, chosen ? chosen.name : t('chooseServer'));
    // The row's name is cut at the card's width: the whole of it is the tooltip.
    serverName.title = chosen ? chosen.name : '';
    setText(serverEndpoint, chosen ? endpointText(chosen) : t('addServerHint'));
    // The last result, dimmed as on the server's row while measuring is paused.
    const ms = chosen ? ctx.state.latencies[chosen.id] : undefined;
    const paused = ms != null && ctx.state.measurePaused;
    setText(serverLatency, ms == null ? '' : ` · ${formatLatency(ms, ctx.lang)}`);
    serverLatency.classList.toggle('paused', paused);
    serverLatency.title = paused ? t('measurePaused') : '';

    // Figures only of a tunnel that is up: while the handshake is still tried, the service
    // already counts time and packets of a connection that may never exist.
    const s = v.display === 'connected' ? (v.status ?? {}) : {};
    grid.classList.toggle('idle', v.display !== 'connected');
    for (const c of cells) setText(c.value, STATS.find(([k]) => k === c.key)[1](s, ctx.lang));
  });
  return root;
}
