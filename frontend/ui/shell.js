// The window frame the page draws itself: title bar (drag, hide) and the tab bar.
import { h, icon } from './dom.js';

export const TABS = [
  ['connect', 'shield'],
  ['servers', 'server'],
  ['speed', 'gauge'],
  ['settings', 'gear'],
];

export function titleBar(ctx) {
  const bar = h('header', { class: 'titlebar', id: 'titlebar' },
    h('div', { class: 'brand' }, h('span', { class: 'logo', 'aria-hidden': 'true' }), 'QORB'),
    h('div', { class: 'grow' }),
    h('button', { class: 'icon-btn', type: 'button', id: 'hide-window', 'aria-label': ctx.t('hideWindow'),
      title: ctx.t('hideWindow'), onclick: () => ctx.actions.hideWindow() }, icon('minus')));
  bar.addEventListener('mousedown', (e) => {
    if (e.button === 0 && !e.target.closest('button')) ctx.actions.startDragging();
  });
  return bar;
}

export function tabBar(ctx) {
  const buttons = TABS.map(([name, ic], i) => h('button', {
    class: 'tab', role: 'tab', type: 'button', id: `tab-${name}`, 'aria-controls': `panel-${name}`,
    title: `${ctx.t(`tab.${name}`)} (Alt+${i + 1})`,
    onclick: () => ctx.actions.selectTab(name),
    onkeydown: (e) => {
      const step = { ArrowRight: 1, ArrowLeft: -1 }[e.key];
      if (!step) return;
      const next = TABS[(i + step + TABS.length) % TABS.length][0];
      ctx.actions.selectTab(next);
      document.getElementById(`tab-${next}`)?.focus();
    },
  }, icon(ic), h('span', { text: ctx.t(`tab.${name}`) }), h('span', { class: 'tab-dot', hidden: true })));
  const nav = h('nav', { class: 'tabs', role: 'tablist', 'aria-label': 'QORB' }, buttons);
  ctx.onUpdate(() => {
    for (const b of buttons) {
      const on = b.id === `tab-${ctx.state.tab}`;
      b.setAttribute('aria-selected', String(on));
      b.tabIndex = on ? 0 : -1;
    }
    const dot = buttons[0].querySelector('.tab-dot');
    dot.hidden = false;
    dot.dataset.state = ctx.conn.view().display;
    buttons[3].querySelector('.tab-dot').hidden = !(ctx.state.appUpdate?.version || ctx.state.service.needsUpdate && ctx.state.service.needsUpdate !== 'unknown');
  });
  return nav;
}

export function serviceBanner(ctx) {
  const el = h('div', { class: 'banner', id: 'service-banner', role: 'alert', hidden: true },
    icon('alert'), h('span', { text: ctx.t('state.unreachable') }));
  ctx.onUpdate(() => {
    // The connection screen says it in its own words.
    el.hidden = ctx.state.daemonUp || ctx.state.tab === 'connect';
  });
  return el;
}
