// Modal dialogs on the native <dialog> element: Escape cancels, focus stays inside.
import { h } from './dom.js';

// Resolves true when confirmed.
export function confirmDialog({ title, body, confirm, cancel, danger = false }) {
  return new Promise((resolve) => {
    const dlg = h('dialog', { class: 'dialog', 'aria-labelledby': 'dlg-title' },
      h('h2', { id: 'dlg-title', text: title }),
      h('p', { class: 'muted', text: body }),
      h('div', { class: 'row end' },
        h('button', { class: 'btn ghost', type: 'button', value: 'cancel', text: cancel,
          onclick: () => dlg.close('cancel') }),
        h('button', { class: `btn ${danger ? 'danger' : 'primary'}`, type: 'button', text: confirm,
          onclick: () => dlg.close('ok') })));
    dlg.addEventListener('close', () => {
      dlg.remove();
      resolve(dlg.returnValue === 'ok');
    });
    document.body.append(dlg);
    dlg.showModal();
  });
}

// A dialog around a form element; `build(close)` returns its content.
export function formDialog(label, build) {
  const dlg = h('dialog', { class: 'dialog wide', 'aria-label': label });
  const close = () => dlg.close();
  dlg.append(build(close));
  dlg.addEventListener('close', () => dlg.remove());
  document.body.append(dlg);
  dlg.showModal();
  return dlg;
}
