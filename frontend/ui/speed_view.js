// The speed-test screen: three figures, the phase, a live chart, start and cancel.
import { failureKey } from '../lib/logic.js';
import { drawChart } from './chart.js';
import { h, icon, setText } from './dom.js';

export function speedView(ctx) {
  const { t } = ctx;
  const figure = (id, label, unit) => {
    const value = h('span', { class: 'figure-value', id });
    return { value, el: h('div', { class: `figure ${id}` },
      h('span', { class: 'figure-label', text: label }), value, h('span', { class: 'figure-unit', text: unit })) };
  };
  const ping = figure('st-ping', t('ping'), 'ms');
  const down = figure('st-down', t('download'), 'Mbit/s');
  const up = figure('st-up', t('upload'), 'Mbit/s');
  const phase = h('p', { class: 'phase', id: 'st-phase', 'aria-live': 'polite' });
  const failure = h('p', { class: 'phase-failure', id: 'st-failure', hidden: true });
  const canvas = h('canvas', { class: 'chart', id: 'st-chart', 'aria-hidden': 'true' });
  const legend = h('div', { class: 'legend' },
    h('span', { class: 'dot download' }), t('download'), h('span', { class: 'dot upload' }), t('upload'));
  const button = h('button', { class: 'btn primary wide', type: 'button', id: 'st-button',
    onclick: () => (ctx.state.speed?.finished === false ? ctx.actions.cancelSpeedtest() : ctx.actions.startSpeedtest()) });
  const note = h('p', { class: 'muted small center' }, t('providersNote'), ' ',
    h('button', { class: 'link-btn', type: 'button', text: t('tab.settings'),
      onclick: () => ctx.actions.selectTab('settings', 'providers') }));

  const root = h('section', { class: 'panel speed', id: 'panel-speed', role: 'tabpanel', 'aria-labelledby': 'tab-speed' },
    h('div', { class: 'figures' }, ping.el, down.el, up.el),
    phase, failure,
    h('div', { class: 'card chart-card' }, canvas, legend),
    button, note);

  ctx.onUpdate(() => {
    const run = ctx.state.speed;
    const running = run != null && !run.finished;
    setText(ping.value, run?.ping == null ? '–' : String(run.ping));
    setText(down.value, run?.download == null ? '–' : String(run.download));
    setText(up.value, run?.upload == null ? '–' : String(run.upload));
    root.dataset.phase = run?.phase ?? 'idle';
    let line = t('speedIdle');
    const known = run?.phase === 'error' ? failureKey(run.error) : null;
    if (run) {
      if (known) line = t(known);
      else if (run.phase === 'error') line = t('speedError', { error: run.error });
      else if (run.phase === 'cancelled') line = t('speedCancelled');
      else line = t(`phase.${run.phase}`) + (run.provider ? ` · ${run.provider}` : '') + (run.retrying ? ` · ${t('retrying')}` : '');
    }
    setText(phase, line);
    setText(failure, known ? run.error : '');
    failure.hidden = !known;
    phase.classList.toggle('error', run?.phase === 'error');
    button.replaceChildren(icon(running ? 'stop' : 'play'), t(running ? 'cancel' : run ? 'runAgain' : 'startTest'));
    button.classList.toggle('danger', running);
    button.classList.toggle('primary', !running);
    if (ctx.state.tab === 'speed') drawChart(canvas, run?.samples ?? [], 5000);
  });
  return root;
}
