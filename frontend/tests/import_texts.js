// What the add dialog says about a pasted text, for the tests of what it may show.
import { LANGUAGES, makeT } from '../lib/i18n.js';
import { errorText, noteText } from '../lib/shown.js';
import { parseWireGuardConfig } from '../lib/wgconf.js';

// Every error and note text of `text`, in every language.
export function everythingShown(text) {
  const r = parseWireGuardConfig(text);
  const shown = [];
  for (const [lang] of LANGUAGES) {
    const t = makeT(lang);
    if (!r.ok) shown.push(errorText(t, r.error));
    for (const n of r.notes ?? []) shown.push(noteText(t, n));
  }
  return shown;
}
