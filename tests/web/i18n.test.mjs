// The interface texts: both languages complete and consistent, the fixed texts exact, and the
// lookup rules.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { readFileSync, existsSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { ROOT, TOOLS } from './support.mjs';

const require = createRequire(import.meta.url);
const i18n = require('../../src/app/web/i18n.js');
const expected = JSON.parse(readFileSync(new URL('./fixtures/texts.json', import.meta.url), 'utf8'));

const placeholders = (text) => [...text.matchAll(/\{\d+\}/g)].map((m) => m[0]).sort().join(' ');

function withLang(lang, fn) {
  const before = i18n.getLang();
  i18n.setLang(lang);
  try {
    return fn();
  } finally {
    i18n.setLang(before);
  }
}

// English adds a singular form (key + ".one") to some counts; Vietnamese has none.
const isPlural = (key) => key.endsWith('.one');

test('both languages hold exactly the fixed key set', () => {
  const want = [...expected.keys].sort();
  assert.deepEqual(Object.keys(i18n.TEXTS.vi).sort(), want);
  assert.deepEqual(Object.keys(i18n.TEXTS.en).filter((k) => !isPlural(k)).sort(), want);
  for (const key of Object.keys(i18n.TEXTS.en).filter(isPlural)) {
    const base = key.slice(0, -'.one'.length);
    assert.ok(want.includes(base), key);
    assert.equal(placeholders(i18n.TEXTS.en[key]), placeholders(i18n.TEXTS.en[base]), key);
  }
});

test('each key has the same placeholders in both languages and no empty text', () => {
  for (const key of expected.keys) {
    const vi = i18n.TEXTS.vi[key];
    const en = i18n.TEXTS.en[key];
    assert.ok(vi.trim() && en.trim(), key);
    assert.equal(placeholders(vi), placeholders(en), key);
  }
  // Texts built from data keep the placeholder shape of their tables.
  for (const lang of ['vi', 'en']) {
    for (const [key, text] of Object.entries(i18n.FORM[lang])) {
      assert.equal(placeholders(text), placeholders(i18n.FORM.en[key]), `${lang} ${key}`);
    }
  }
});

test('every text is in Unicode normal form C', () => {
  const tables = [i18n.TEXTS.vi, i18n.TEXTS.en, i18n.OPTIONAL.vi, i18n.OPTIONAL.en, i18n.FORM.vi,
    i18n.FORM.en, i18n.FIELD_NAMES_VI];
  for (const table of tables) {
    for (const [key, text] of Object.entries(table)) {
      assert.equal(text, text.normalize('NFC'), key);
      assert.equal(key, key.normalize('NFC'), key);
    }
  }
});

test('fixed texts match byte for byte', () => {
  const cases = [['en', i18n.TEXTS.en, expected.en], ['vi', i18n.TEXTS.vi, expected.vi],
    ['optional en', i18n.OPTIONAL.en, expected.optionalEn]];
  for (const [name, table, want] of cases) {
    for (const [key, text] of Object.entries(want)) {
      assert.equal(Buffer.compare(Buffer.from(table[key] ?? '', 'utf8'), Buffer.from(text, 'utf8')), 0,
        `${name} ${key}: ${JSON.stringify(table[key])}`);
    }
  }
  assert.equal(i18n.TEXTS.en.locale, 'en-US');
  assert.equal(i18n.TEXTS.vi.locale, 'vi-VN');
});

test('only full.body carries markup', () => {
  for (const lang of ['vi', 'en']) {
    for (const [key, text] of Object.entries(i18n.TEXTS[lang])) {
      if (key === 'full.body') assert.match(text, /<b>[^<]+<\/b>/);
      else assert.doesNotMatch(text, /<[a-z/]/i, `${lang} ${key}`);
    }
  }
});

test('the Vietnamese field-name table holds every key, each with a label', () => {
  assert.deepEqual(Object.keys(i18n.FIELD_NAMES_VI).sort(), [...expected.fieldKeys].sort());
  for (const [key, label] of Object.entries(i18n.FIELD_NAMES_VI)) {
    assert.ok(label.trim() && label !== key, key);
  }
  withLang('vi', () => {
    for (const [key, label] of Object.entries(expected.fieldNamesVi)) {
      assert.equal(i18n.fieldName(key), label);
    }
    assert.equal(i18n.fieldName('constructor'), undefined);
  });
  withLang('en', () => assert.equal(i18n.fieldName('items'), undefined));
});

test('lookups: placeholders, fall-backs and keys from data', () => {
  const cases = [
    // lang, call, expected
    ['en', () => i18n.t('gallery.count', 3, 12, 'Pitch decks'), '3 / 12 styles · Pitch decks'],
    ['en', () => i18n.t('ev.retryAfter', 4), 'in 4 s — '],
    ['en', () => i18n.t('time.min'), '{0} min'],
    ['en', () => i18n.t('no.such.key', 1), 'no.such.key'],
    ['en', () => i18n.t('__proto__'), '__proto__'],
    ['en', () => i18n.t('constructor'), 'constructor'],
    ['vi', () => i18n.t('time.min', 5), '5 phút'],
    // One pass: an argument that looks like a placeholder is kept as it is.
    ['en', () => i18n.t('ev.retryAfter', '{1}', 'x{0}'), 'in {1} s — x{0}'],
    ['vi', () => i18n.tr('mood.calm', 'calm'), 'nhẹ nhàng'],
    ['vi', () => i18n.tr('mood.unheard', 'unheard'), 'unheard'],
    ['en', () => i18n.tr('tag.minimal', 'minimal'), 'minimal'],
    ['en', () => i18n.tr('optv.draft', 'draft'), 'Fast draft (preview)'],
    ['vi', () => i18n.tr('hasOwnProperty', 'x'), 'x'],
    ['vi', () => i18n.LOC(), 'vi-VN'],
    // Counts take the singular for one in English.
    ['en', () => i18n.t('common.files', 1), '1 file'],
    ['en', () => i18n.t('common.files', 4), '4 files'],
    ['en', () => i18n.t('home.styles', 1), '1 style'],
    ['en', () => i18n.t('job.slides', '1'), '1 slide'],
    ['en', () => i18n.t('ev.chars', '1,001'), '1,001 characters'],
    ['en', () => i18n.t('job.tokens', '1'), '1 token'],
    ['en', () => i18n.t('job.tokens', '1,000'), '1,000 tokens'],
    ['vi', () => i18n.t('job.tokens', '1,000'), '1,000 token'],
    ['en', () => i18n.t('hist.sub', 0), "0 jobs · read from each job's session.jsonl"],
    ['en', () => i18n.t('gallery.count', 1, 1, 'Pitch decks'), '1 / 1 style · Pitch decks'],
    ['en', () => i18n.t('gallery.count', 1, 2, 'Pitch decks'), '1 / 2 styles · Pitch decks'],
    ['en', () => i18n.t('set.libraryState', 3, 1, 'complete'), '3 valid · 1 problem · scan complete'],
    ['vi', () => i18n.t('common.files', 1), '1 tệp'],
    // The runner hint names the three agents the program drives.
    ['en', () => i18n.t('brief.installRunner'), 'Install Claude Code, Codex or agy — see Settings.'],
    ['vi', () => i18n.t('brief.installRunner'), 'Hãy cài Claude Code, Codex hoặc agy — xem Cài đặt.'],
  ];
  for (const [lang, call, want] of cases) assert.equal(withLang(lang, call), want);
});

test('a key missing from the Vietnamese table shows the English text', () => {
  const saved = i18n.TEXTS.vi['job.stop'];
  delete i18n.TEXTS.vi['job.stop'];
  try {
    assert.equal(withLang('vi', () => i18n.t('job.stop')), i18n.TEXTS.en['job.stop']);
  } finally {
    i18n.TEXTS.vi['job.stop'] = saved;
  }
});

test('only vi and en are accepted as languages', () => {
  assert.equal(i18n.setLang('fr'), false);
  assert.equal(i18n.setLang('toString'), false);
  assert.ok(['vi', 'en'].includes(i18n.getLang()));
});

// Every key the page can look up: those written in app.js and index.html, and those it builds
// from what the server sends (note keys, statuses, efforts, quick actions, requirement kinds,
// tool states), which the server's own catalogs list through the text_keys helper.
test('every key the server can send or the page uses is in both tables', () => {
  const helper = join(TOOLS, 'text_keys');
  assert.ok(existsSync(helper), 'build the tool_text_keys target first');
  const server = JSON.parse(execFileSync(helper, { encoding: 'utf8' }));
  const app = readFileSync(join(ROOT, 'src', 'app', 'web', 'app.js'), 'utf8');
  const html = readFileSync(join(ROOT, 'src', 'app', 'web', 'index.html'), 'utf8');
  const areas = new Set(Object.keys(i18n.TEXTS.en).map((k) => k.split('.')[0]));
  const used = new Set();
  for (const m of app.matchAll(/['"`]([a-z]+(?:\.[A-Za-z0-9_-]+)+)['"`]/g)) {
    if (areas.has(m[1].split('.')[0])) used.add(m[1]);
  }
  for (const m of html.matchAll(/data-t(?:-title)?="([^"]+)"/g)) used.add(m[1]);
  assert.ok(used.size > 250 && server.keys.includes('ag.claudeRoot'), `${used.size} keys found`);
  const missing = [];
  for (const key of [...used, ...server.keys]) {
    for (const lang of ['en', 'vi']) {
      if (!Object.hasOwn(i18n.TEXTS[lang], key)) missing.push(`${lang} ${key}`);
    }
  }
  for (const key of server.optional) {
    if (!Object.hasOwn(i18n.OPTIONAL.vi, key)) missing.push(`optional vi ${key}`);
  }
  assert.deepEqual([...new Set(missing)].sort(), []);
});
