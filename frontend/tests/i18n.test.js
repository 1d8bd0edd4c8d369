import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import test from 'node:test';

import { LANGUAGES, TEXTS, TRAY_KEYS, initialLanguage, makeT, trayTexts } from '../lib/i18n.js';
import { KNOWN_FAILURES } from '../lib/logic.js';
import { ERROR_CODES, NOTE_CODES } from '../lib/shown.js';

const placeholders = (text) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

test('every text exists in all three languages with the same placeholders', () => {
  for (const [key, texts] of Object.entries(TEXTS)) {
    assert.equal(texts.length, LANGUAGES.length, key);
    for (const text of texts) assert.ok(typeof text === 'string' && text.trim() !== '', key);
    for (const text of texts.slice(1)) assert.deepEqual(placeholders(text), placeholders(texts[0]), key);
  }
});

test('every text key the page names literally is defined', () => {
  const dir = new URL('../', import.meta.url);
  const files = ['main.js', ...readdirSync(new URL('ui/', dir)).map((f) => `ui/${f}`)];
  const missing = [];
  for (const f of files) {
    const src = readFileSync(new URL(f, dir), 'utf8');
    for (const m of src.matchAll(/\bt\('([^']+)'/g)) if (!(m[1] in TEXTS)) missing.push(`${f}: ${m[1]}`);
  }
  assert.deepEqual(missing, []);
});

test('texts whose key is built at run time exist for every value', () => {
  const families = {
    'state.': ['connected', 'connecting', 'disconnecting', 'disconnected', 'error', 'unreachable'],
    'tab.': ['connect', 'servers', 'speed', 'settings'],
    'dns.': ['ads', 'trackers', 'malware', 'adult', 'gambling', 'social'],
    'phase.': ['starting', 'ping', 'download', 'upload', 'done'],
    'import.': [...ERROR_CODES, 'listLine', 'listMore'],
    'note.': NOTE_CODES,
    'svc.': ['running', 'runningNotInstalled', 'notInstalled', 'notReachable', 'stopped', 'unknown',
      'hint.byHand', 'hint.admin'],
    'svc.action.': ['install', 'update', 'start', 'restart'],
    'svc.done.': ['install', 'update', 'start', 'restart'],
    'pf.': ['name', 'ping_url', 'download_url', 'upload_url'],
  };
  for (const [prefix, names] of Object.entries(families))
    for (const n of names) assert.ok(`${prefix}${n}` in TEXTS, `${prefix}${n}`);
  for (const n of families['dns.']) assert.ok(`dns.${n}.hint` in TEXTS, n);
  for (const [, key] of KNOWN_FAILURES) assert.ok(key in TEXTS, key);
});

test('nine tray texts per language, distinct per language', () => {
  const seen = new Set();
  for (const [code] of LANGUAGES) {
    const texts = trayTexts(code);
    assert.deepEqual(Object.keys(texts), TRAY_KEYS);
    assert.equal(TRAY_KEYS.length, 9);
    seen.add(texts.settings);
  }
  assert.equal(seen.size, 3);
});

test('language at start: the stored choice, else the system language, else US English', () => {
  const rows = [['de', 'en-US', 'de'], [null, 'de-AT', 'de'], [null, 'tr-TR', 'tr'], [null, 'fr-FR', 'en-US'],
    ['xx', 'tr', 'tr'], [null, undefined, 'en-US']];
  for (const [stored, system, want] of rows) assert.equal(initialLanguage(stored, system), want);
  assert.equal(makeT('de')('removeServer', { name: 'Berlin' }), 'Berlin entfernen');
});
