// Modal dialogs on the native <dialog> element: Escape cancels, focus stays inside.
import { h } from './dom.js';

// Resolves true when confirmed. Without `cancel` the dialog only tells something and has one
// button; `detail` is a smaller second paragraph (a service's own text, for support).
export function confirmDialog({ title, body, detail = null, confirm, cancel = null, danger = false }) {
  return new Promise((resolve) => {
    const dlg = h('dialog', { class: 'dialog', 'aria-labelledby': 'dlg-title', tabindex: '-1' },
      h('h2', { id: 'dlg-title', text: title }),
      h('p', { class: 'muted', text: body }),
      detail ? h('p', { class: 'muted small dialog-detail', text: detail }) : null,
      h('div', { class: 'row end buttons' },
        cancel ? h('button', { class: 'btn ghost', type: 'button', value: 'cancel', text: cancel,
          onclick: () => dlg.close('cancel') }) : null,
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

// A dialog around a form element; `build(close)` returns its content. A form's error message
// (.form-error) goes as soon as the user changes what it was about.
export function formDialog(label, build) {
  const dlg = h('dialog', { class: 'dialog wide', 'aria-label': label, tabindex: '-1' });
  const close = () => dlg.close();
  dlg.append(build(close));
  dlg.addEventListener('input', () => {
    for (const error of dlg.querySelectorAll('.form-error')) error.textContent = '';
  });
  dlg.addEventListener('close', () => dlg.remove());
  document.body.append(dlg);
  dlg.showModal();
  return dlg;
}
