// A few helpers for building the page without a framework.

// h('button', { class: 'x', onclick: fn, 'aria-label': '…' }, child, 'text', ...)
export function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs ?? {})) {
    if (v == null || v === false) continue;
    if (k.startsWith('on') && typeof v === 'function') el.addEventListener(k.slice(2), v);
    else if (k === 'class') el.className = v;
    else if (k === 'text') el.textContent = v;
    else if (k in el && typeof v !== 'string') el[k] = v;
    else el.setAttribute(k, v === true ? '' : v);
  }
  for (const c of children.flat()) if (c != null && c !== false) el.append(c instanceof Node ? c : String(c));
  return el;
}

export const $ = (sel, root = document) => root.querySelector(sel);

export function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

// An icon from the sprite in index.html.
export function icon(name, cls = 'icon') {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('class', cls);
  svg.setAttribute('aria-hidden', 'true');
  const use = document.createElementNS(ns, 'use');
  use.setAttribute('href', `#i-${name}`);
  svg.append(use);
  return svg;
}

// A switch: a button with role="switch" whose aria-checked is the state.
export function toggle({ id, label, onchange }) {
  const btn = h('button', { class: 'toggle', role: 'switch', id, 'aria-checked': 'false', type: 'button' },
    h('span', { class: 'knob' }));
  if (label) btn.setAttribute('aria-labelledby', label);
  btn.addEventListener('click', () => {
    if (btn.disabled) return;
    const on = btn.getAttribute('aria-checked') !== 'true';
    btn.setAttribute('aria-checked', String(on));
    onchange?.(on);
  });
  return btn;
}

export const setChecked = (btn, on) => btn.setAttribute('aria-checked', String(Boolean(on)));
