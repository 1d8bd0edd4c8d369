// Servers: the service's public key (to register on a server), the user's own servers ranked by
// latency, and adding one from a WireGuard configuration text or file.
import { PROBE, formatLatency, shownResult } from '../lib/latency.js';
import { latencyBucket, rankServers } from '../lib/logic.js';
import { errorText, noteText } from '../lib/shown.js';
import { endpointText, parseWireGuardConfig } from '../lib/wgconf.js';
import { formDialog } from './dialog.js';
import { h, icon, setText } from './dom.js';

// Silence is shown without colour: many WireGuard servers drop whatever is not WireGuard. The
// badge reads the time itself; its colour is the 50 ms band the ranking puts it in. While
// measuring is paused the last result stays, dimmed, and its tooltip says why it is not renewed.
function latencyBadge(ctx, server, entry) {
  const { t } = ctx;
  const paused = ctx.state.measurePaused;
  const result = shownResult(entry, paused);
  const pausedHint = result?.paused ? t('measurePaused') : null;
  const badge = (cls, text, title) => h('span', { class: `badge${cls ? ` ${cls}` : ''}${result?.paused ? ' paused' : ''}`, text,
    title: [pausedHint, title].filter(Boolean).join('\n') || null });
  if (!entry) return badge('', '');
  if (!result) return badge('', '…');
  if (result.silent) return badge('', t('noAnswer'), t('noAnswerHint', { seconds: PROBE.budgetMs / 1000 }));
  if (result.error) return badge('bad', t('unreachable'), `${t('unreachableHint')}\n${result.error}`);
  const b = latencyBucket(result.ms);
  const cls = b === 0 ? 'good' : b <= 2 ? 'fair' : 'slow';
  return badge(cls, formatLatency(result.ms, ctx.lang), t('latencyHint', { endpoint: endpointText(server) }));
}

export function serversView(ctx) {
  const { t } = ctx;
  const key = h('code', { class: 'key', id: 'public-key' });
  const copied = h('span', { class: 'copied', role: 'status' });
  const keyCard = h('div', { class: 'card key-card' },
    h('div', { class: 'row between' },
      h('h2', { class: 'card-title', text: t('publicKey') }),
      h('button', { class: 'link-btn', type: 'button', id: 'new-keypair', text: t('newKeypair'),
        onclick: () => ctx.actions.newKeypair() })),
    h('p', { class: 'muted small', text: t('publicKeyHint') }),
    h('div', { class: 'row key-row' }, key,
      h('button', { class: 'btn small', type: 'button', id: 'copy-key', onclick: async () => {
        const ok = await ctx.actions.copyKey();
        setText(copied, ok ? t('copied') : t('copyFailed'));
        setTimeout(() => setText(copied, ''), 2000);
      } }, icon('copy'), t('copy'))),
    copied);

  const list = h('div', { class: 'server-list', role: 'radiogroup', 'aria-label': t('servers'), id: 'server-list' });
  const measure = h('button', { class: 'btn small ghost', type: 'button', id: 'measure',
    onclick: () => ctx.actions.measure() }, icon('gauge'), t('measure'));
  const add = h('button', { class: 'btn small primary', type: 'button', id: 'add-server',
    onclick: () => openAddDialog(ctx) }, icon('plus'), t('addServer'));

  const root = h('section', { class: 'panel servers', id: 'panel-servers', role: 'tabpanel', 'aria-labelledby': 'tab-servers' },
    keyCard,
    h('div', { class: 'row between section-head' }, h('h2', { class: 'section-title', text: t('servers') }),
      h('div', { class: 'row' }, measure, add)),
    list);

  // Drop a configuration file anywhere on this screen.
  root.addEventListener('dragover', (e) => e.preventDefault());
  root.addEventListener('drop', async (e) => {
    e.preventDefault();
    const file = e.dataTransfer?.files?.[0];
    if (file) openAddDialog(ctx, await file.text(), nameFromFile(file));
  });

  let drawn = '';
  ctx.onUpdate(() => {
    setText(key, ctx.state.publicKey ?? t('keyUnavailable'));
    key.classList.toggle('muted', !ctx.state.publicKey);
    measure.disabled = Object.values(ctx.state.probes).some((r) => r.pending) || ctx.state.servers.length === 0;
    const ranked = rankServers(ctx.state.servers, ctx.state.latencies);
    const sig = JSON.stringify([ranked.map((s) => s.id), ctx.state.chosenId, ctx.state.probes, ctx.state.measurePaused, ctx.lang]);
    if (sig === drawn) return;
    const focused = document.activeElement?.dataset?.server;
    drawn = sig;
    list.replaceChildren(...(ranked.length === 0
      ? [h('div', { class: 'empty' }, icon('server', 'icon big'), h('p', { text: t('noServers') }),
        h('p', { class: 'muted small', text: t('noServersHint') }))]
      : ranked.map((s) => serverRow(ctx, s))));
    if (focused) list.querySelector(`[data-server="${focused}"]`)?.focus();
  });
  return root;
}

function serverRow(ctx, s) {
  const { t } = ctx;
  const chosen = s.id === ctx.state.chosenId;
  // A long location would hide the endpoint: the tooltip holds the whole line.
  const meta = [s.location, endpointText(s)].filter(Boolean).join(' · ');
  const pick = h('button', { class: 'server-pick', role: 'radio', type: 'button', 'aria-checked': String(chosen),
    'data-server': s.id, tabindex: chosen || !ctx.state.chosenId ? '0' : '-1',
    onclick: () => ctx.actions.chooseServer(s.id),
    onkeydown: (e) => {
      const rows = [...e.currentTarget.closest('.server-list').querySelectorAll('.server-pick')];
      const i = rows.indexOf(e.currentTarget);
      const to = { ArrowDown: i + 1, ArrowUp: i - 1 }[e.key];
      if (to !== undefined && rows[to]) {
        e.preventDefault();
        rows[to].focus();
      }
    } },
  h('span', { class: 'radio' }),
  h('span', { class: 'grow' },
    h('span', { class: 'server-name', text: s.name, title: s.name }),
    h('span', { class: 'server-meta', text: meta, title: meta })),
  latencyBadge(ctx, s, ctx.state.probes[s.id]));
  const del = h('button', { class: 'icon-btn', type: 'button', 'aria-label': t('removeServer', { name: s.name }),
    title: t('removeServer', { name: s.name }), onclick: () => ctx.actions.removeServer(s.id) }, icon('trash'));
  return h('div', { class: `server-row${chosen ? ' chosen' : ''}` }, pick, del);
}

// A server's name and location fill one line of its row and of the tray's tooltip.
const NAME_CHARS = 40;
const LOCATION_CHARS = 60;

// An input that takes at most `max` characters says so when it left something out: what is typed
// or pasted beyond that, or the end of a value the page set (a file's name); never silently, and
// never when nothing was cut. The cut is made here because maxlength cuts without a trace: what
// does not fit is what was just put in before the caret, as maxlength would drop it.
function limitedInput(t, attrs, max) {
  const hintId = `${attrs.id}-limit`;
  const input = h('input', { ...attrs, 'aria-describedby': hintId });
  const hint = h('p', { class: 'field-hint', id: hintId, text: t('fieldLimit', { max }) });
  const follow = () => {
    const over = input.value.length - max;
    if (over > 0) {
      const caret = document.activeElement === input ? input.selectionEnd : input.value.length;
      const from = Math.max(0, caret - over);
      input.value = input.value.slice(0, from) + input.value.slice(from + over);
      if (document.activeElement === input) input.setSelectionRange(from, from);
    }
    hint.hidden = over <= 0;
  };
  input.addEventListener('input', follow);
  follow();
  return [input, hint];
}

// A file's name without ".conf" is the server's name unless the user typed one.
const nameFromFile = (file) => file.name.replace(/\.conf$/i, '');

export function openAddDialog(ctx, text = '', name = '') {
  const { t } = ctx;
  formDialog(t('addServer'), (close) => {
    const error = h('p', { class: 'form-error', role: 'alert', id: 'import-error' });
    // What the import will do differently from what the text says, shown while the text is read.
    const notes = h('div', { class: 'muted small scrolls', role: 'status', id: 'import-notes', tabindex: '-1' });
    const [nameIn, nameLimit] = limitedInput(t, { id: 'server-name', value: name, autocomplete: 'off' }, NAME_CHARS);
    const [locIn, locLimit] = limitedInput(t, { id: 'server-location', placeholder: t('locationPlaceholder'), autocomplete: 'off' },
      LOCATION_CHARS);
    const conf = h('textarea', { id: 'server-config', rows: '9', spellcheck: 'false',
      placeholder: '[Interface]\nAddress = 10.66.0.2/32\n\n[Peer]\nPublicKey = …\nEndpoint = 198.18.0.1:51820\nAllowedIPs = 0.0.0.0/0' });
    conf.value = text;
    // An error answers the text it was about: any edit takes it away.
    const edited = () => {
      setText(error, '');
      const parsed = parseWireGuardConfig(conf.value);
      notes.replaceChildren(...(parsed.ok ? parsed.notes : []).map((n) => h('p', { text: noteText(t, n) })));
    };
    const loadFile = async (f) => {
      conf.value = await f.text();
      if (!nameIn.value) {
        nameIn.value = nameFromFile(f);
        nameIn.dispatchEvent(new Event('input'));
      }
      edited();
    };
    const file = h('input', { type: 'file', accept: '.conf,text/plain', hidden: true, onchange: () => {
      const f = file.files?.[0];
      if (f) loadFile(f);
    } });
    conf.addEventListener('input', edited);
    nameIn.addEventListener('input', () => setText(error, ''));
    const form = h('form', { class: 'form', method: 'dialog', onsubmit: (e) => {
      e.preventDefault();
      const parsed = parseWireGuardConfig(conf.value);
      if (!parsed.ok) {
        setText(error, errorText(t, parsed.error));
        conf.focus();
        return;
      }
      const serverName = nameIn.value.trim() || endpointText(parsed.value);
      if (ctx.state.servers.some((s) => s.name === serverName)) {
        setText(error, t('nameTaken'));
        nameIn.focus();
        return;
      }
      ctx.actions.addServer({ ...parsed.value, name: serverName, location: locIn.value.trim() });
      close();
    } },
    h('h2', { text: t('addServer') }),
    h('p', { class: 'muted small', text: t('addServerIntro') }),
    h('label', { for: 'server-name', text: t('serverName') }), nameIn, nameLimit,
    h('label', { for: 'server-location', text: t('serverLocation') }), locIn, locLimit,
    h('div', { class: 'row between' }, h('label', { for: 'server-config', text: t('configText') }),
      h('button', { class: 'link-btn', type: 'button', onclick: () => file.click(), text: t('openFile') })),
    conf, file, notes, error,
    h('div', { class: 'row end' },
      h('button', { class: 'btn ghost', type: 'button', onclick: close, text: t('cancel') }),
      h('button', { class: 'btn primary', type: 'submit', id: 'add-server-submit', text: t('add') })));
    conf.addEventListener('dragover', (e) => e.preventDefault());
    conf.addEventListener('drop', (e) => {
      e.preventDefault();
      e.stopPropagation();
      const f = e.dataTransfer?.files?.[0];
      if (f) loadFile(f);
    });
    edited();
    setTimeout(() => (name ? conf : nameIn).focus(), 0);
    return form;
  });
}
