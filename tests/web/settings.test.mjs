// The settings dialog (general with the update line, API keys, diagnostics), the update notice and
// dialog, against the scripted routes of the web test host.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { server, browser, shareServerAndBrowser, openPage, closePage, setState, calls, artifact, NO_HOST } from './support.mjs';

shareServerAndBrowser({ scripted: true });

const UPDATE = { current: '1.0.0', latest: '1.1.0', state: 'idle', notes: 'Line one\nLine two', received: 0, total: 0, error: null, checkedAt: null, ready: false, blocker: null };

async function openTab(page, tab) {
  await page.keyboard.press('Control+,');
  await page.click(`[data-tab="${tab}"]`);
  await page.waitForSelector(`#setPane[data-tab="${tab}"] :is(.set-row, .agent-card, h4)`);
}

test('update line in its states, the sidebar notice and the check button', { skip: NO_HOST }, async () => {
  const checkedAt = '2026-03-01T10:00:00Z';
  const cases = [
    [{ state: 'ready', ready: true, error: 'feed unreachable' }, 'Update check failed: feed unreachable', true, 'Update now'],
    [{ state: 'ready', ready: true, blocker: 'read-only folder' }, 'Version 1.1.0 downloaded; installs at the next start · cannot self-update: read-only folder', false, 'Check for updates'],
    [{ state: 'ready', ready: true }, 'Version 1.1.0 downloaded; installs at the next start', true, 'Update now'],
    [{ state: 'downloading', received: 500, total: 0 }, 'Downloading 1.1.0: 0%', false, 'Check for updates'],
    [{ state: 'downloading', received: 333, total: 1000 }, 'Downloading 1.1.0: 33%', false, 'Check for updates'],
    [{ state: 'verifying' }, 'Checking SHA-256…', false, 'Check for updates'],
    [{ state: 'available' }, 'Version 1.1.0 available', false, 'Check for updates'],
    [{ state: 'available', undone: '1.1.0: the new version ended at once (exit code 127)' }, 'Version 1.1.0 available · the last update could not run and was undone; the earlier version runs (1.1.0: the new version ended at once (exit code 127))', false, 'Check for updates'],
    [{ state: 'current', checkedAt }, `Up to date ${new Date(checkedAt).toLocaleString('en-US')}`, false, 'Check for updates'],
    [{ state: 'current' }, 'Up to date', false, 'Check for updates'],
  ];
  for (const [change, line, notice, button] of cases) {
    await setState(server, { set: { '/api/update': { ...UPDATE, ...change } } });
    const page = await openPage(browser, server);
    await openTab(page, 'general');
    await page.waitForFunction(() => document.querySelector('#updLine').textContent !== '');
    assert.equal((await page.textContent('#updLine')).trim(), line);
    assert.equal(await page.textContent('#updBtn'), button);
    assert.equal(await page.locator('#updateNote .upd-note').count(), notice ? 1 : 0, JSON.stringify(change));
    assert.doesNotMatch(await page.textContent('body'), /\{\d\}/);
    assert.deepEqual(page.problems, []);
    await closePage(page);
  }
});

test('a check redraws the line on the update event; up to date says so', { skip: NO_HOST }, async () => {
  await setState(server, {
    set: { '/api/update': { ...UPDATE, state: 'idle' } },
    react: { 'POST /api/update/check': { body: { ...UPDATE, state: 'current' }, steps: [{ delay: 20, set: { '/api/update': { ...UPDATE, state: 'available' } }, event: 'update-changed' }] } },
  });
  const page = await openPage(browser, server);
  await openTab(page, 'general');
  await page.click('#updBtn');
  await page.waitForSelector('.toast:text-is("Up to date")');
  await page.waitForFunction(() => document.querySelector('#updLine').textContent === 'Version 1.1.0 available');
  assert.equal((await calls(server, /^\/api\/update\/check$/)).length, 1);
  assert.deepEqual(page.problems, []);
  await closePage(page);
});

test('the update dialog applies and the page says it restarts; a running job refuses in both languages', { skip: NO_HOST }, async () => {
  const refusals = [
    ['en', 'A job is running: wait for it or cancel it, then update.'],
    ['vi', 'Đang có job chạy: đợi xong hoặc huỷ rồi cập nhật.'],
  ];
  await setState(server, { set: { '/api/update': { ...UPDATE, state: 'ready', ready: true } }, react: { 'POST /api/update/apply': { jobActive: true } } });
  for (const [lang, text] of refusals) {
    await fetch(`${server.base}/api/preferences`, { method: 'PUT', headers: { 'X-Wrenfold-Token': server.token }, body: JSON.stringify({ language: lang }) });
    const page = await openPage(browser, server);
    await page.click('#updateNote [data-u="notes"]');
    assert.equal(await page.textContent('.card-modal .upd-notes'), 'Line one\nLine two');
    await page.click('#updApply');
    await page.waitForSelector(`.toast.err:text-is("${text}")`);
    assert.equal(await page.isEnabled('#updApply'), true);
    await closePage(page);
  }
  await fetch(`${server.base}/api/preferences`, { method: 'PUT', headers: { 'X-Wrenfold-Token': server.token }, body: JSON.stringify({ language: 'en' }) });
  await setState(server, { react: { 'POST /api/update/apply': { status: 200 } } });
  const page = await openPage(browser, server);
  await page.click('#updateNote [data-u="now"]');
  await page.click('#updApply');
  await page.waitForSelector('.restarting');
  assert.equal(await page.textContent('body'), 'Installing the new version; the app reopens by itself…');
  await closePage(page);
});

test('API keys: saved upper-cased, removed, values never shown', { skip: NO_HOST }, async () => {
  const page = await openPage(browser, server);
  await openTab(page, 'keys');
  await page.click('.key-form button');
  await page.waitForSelector('.toast.err:text-is("Enter a name and a value")');
  await page.fill('#keyName', ' fal_key ');
  await page.fill('#keyValue', 'sekrit-value-123');
  await page.click('.key-form button');
  await page.waitForSelector('.toast:text-is("Saved FAL_KEY")');
  await page.waitForSelector('.key-row:has-text("FAL_KEY"):has-text("Set") [data-del]');
  const rows = await (await fetch(`${server.base}/api/credentials`, { headers: { 'X-Wrenfold-Token': server.token } })).json();
  assert.deepEqual(rows.find((r) => r.name === 'FAL_KEY'), { name: 'FAL_KEY', set: true });
  assert.doesNotMatch(await page.content(), /sekrit/);
  assert.equal(await page.inputValue('#keyValue'), '');
  await page.click('.key-row:has-text("FAL_KEY") [data-del]');
  await page.waitForSelector('.toast:text-is("Deleted FAL_KEY")');
  await page.waitForSelector('.key-row:has-text("FAL_KEY"):has-text("Not set")');
  assert.equal(await page.locator('.key-row:has-text("FAL_KEY") [data-del]').count(), 0);
  assert.deepEqual(page.problems, []);
  await closePage(page);
});

const tool = (id, extra) => ({ id, name: id, description: `${id} tool`, required: true, installed: false, path: null, source: null, size: 12000000, outdated: false, state: 'idle', received: 0, total: 0, error: null, ...extra });

test('diagnostics: tools, install with progress, install-all, requirements re-read only on state changes', { skip: NO_HOST }, async () => {
  const ffmpeg = tool('ffmpeg', { size: 5000000 });
  const node = tool('node', { required: false });
  const problems = Array.from({ length: 35 }, (_, i) => ({ path: `web/broken-${i}/SKILL.md`, message: `bad <b>${i}</b>` }));
  const reqs = [
    { kind: 'ffmpeg', name: 'ffmpeg', text: '', requiredBy: 2, optionalFor: 1, ok: false, detail: 'not found', toolId: 'ffmpeg', fallback: false },
    { kind: 'bash', name: 'bash', text: '', requiredBy: 1, optionalFor: 0, ok: false, detail: 'Git Bash missing', toolId: null, fallback: false },
    { kind: 'env', name: 'FAL_KEY', text: '', requiredBy: 0, optionalFor: 3, ok: false, detail: 'not set', toolId: null, fallback: false },
    { kind: 'other', name: 'x', text: 'A printer <on>', requiredBy: 1, optionalFor: 0, ok: false, detail: 'check by hand', toolId: null, fallback: false },
  ];
  const step = (delay, f, event = 'tools-changed') => ({ delay, set: { '/api/tools': [f, node] }, event });
  await setState(server, {
    set: {
      '/api/tools': [ffmpeg, node],
      '/api/doctor': { runners: [], tools: [{ name: 'ffmpeg', ok: false, detail: '' }, { name: 'git', ok: true, detail: '/usr/bin/git' }, { name: 'git-bash', ok: false, detail: 'bash not found' }], credentials: [], skillsRoots: [], jobsRoot: '/tmp/jobs' },
      '/api/diagnostics': { skills: [{}, {}], problems, complete: false },
      '/api/diagnostics/requirements': reqs,
    },
    react: {
      'POST /api/tools/ffmpeg/install': {
        steps: [
          step(50, { ...ffmpeg, state: 'downloading', received: 2621440, total: 5242880 }),
          step(300, { ...ffmpeg, state: 'downloading', received: 3145728, total: 5242880 }),
          step(300, { ...ffmpeg, state: 'downloading', received: 4194304, total: 5242880 }),
          step(800, { ...ffmpeg, installed: true, path: '/opt/ffmpeg', source: 'app' }),
        ],
      },
    },
  });
  const page = await openPage(browser, server);
  await openTab(page, 'diag');
  await page.waitForSelector('.tool-row[data-tool="ffmpeg"]');
  assert.equal(await page.textContent('.tool-row[data-tool="ffmpeg"] [data-install]'), 'Install · 4.8 MB');
  assert.equal(await page.textContent('.tool-row[data-tool="node"] [data-install]'), 'Install · 11 MB');
  assert.match(await page.textContent('.tool-row[data-tool="node"]'), /node · Optional/i);
  assert.equal(await page.textContent('#installAll'), 'Install all missing tools (2)');
  // The doctor's other checks follow the managed tools; the managed one is not repeated.
  assert.equal(await page.locator('.set-row:has-text("/usr/bin/git")').count(), 1);
  await page.waitForSelector('.req-row');
  assert.deepEqual(await page.locator('.req-row b').allTextContents(), ['FFmpeg', 'FAL_KEY', 'A printer <on>']);
  // Git Bash is hidden on Linux, as a requirement and as a check.
  assert.equal(await page.locator('.req-row:has-text("Git Bash")').count(), 0);
  assert.equal(await page.locator('#setPane .set-row:has-text("git-bash")').count(), 0);
  assert.equal(await page.locator('.problem').count(), 30);
  assert.equal(await page.textContent('.problem >> nth=0'), 'web/broken-0/SKILL.md bad <b>0</b>');
  assert.match(await page.textContent('.lib-health'), /2 valid · 35 problems · scan incomplete/);
  const before = (await calls(server, /requirements$/)).length;

  await page.click('.tool-row[data-tool="ffmpeg"] [data-install]');
  await page.waitForSelector('.tool-row[data-tool="ffmpeg"] .bar');
  await page.waitForFunction(() => /80%/.test(document.querySelector('.tool-row[data-tool="ffmpeg"] .tool-status').textContent));
  assert.equal(await page.textContent('.tool-row[data-tool="ffmpeg"] .tool-status'), 'Downloading · 80% · 4.0 / 5.0 MB');
  assert.equal(await page.textContent('.tool-row[data-tool="ffmpeg"] [data-cancel]'), 'Cancel');
  await page.waitForSelector('.tool-row[data-tool="ffmpeg"] .tool-status:text-is("/opt/ffmpeg · downloaded by Wrenfold")');
  await page.waitForFunction(() => !document.querySelector('#installAll'));
  // Three progress events, two state changes: two more reads.
  const after = (await calls(server, /requirements$/)).length;
  assert.equal(after - before, 2);
  // The key requirement leads to the API keys tab.
  await page.click('.req-row:has-text("FAL_KEY") [data-fix]');
  await page.waitForSelector('#setPane[data-tab="keys"] .key-form');
  assert.deepEqual(page.problems, []);
  await closePage(page);
});

test('install-all starts every missing tool', { skip: NO_HOST }, async () => {
  await setState(server, { set: { '/api/tools': [tool('a1'), tool('b2'), tool('c3', { installed: true, path: '/x', source: 'system' })] }, react: {} });
  const page = await openPage(browser, server);
  await openTab(page, 'diag');
  await page.click('#installAll');
  const deadline = Date.now() + 3000;
  let started = [];
  while (Date.now() < deadline && started.length < 2) {
    started = (await calls(server, /^\/api\/tools\/.*\/install$/)).map((c) => c.path);
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.deepEqual(started.slice(-2).sort(), ['/api/tools/a1/install', '/api/tools/b2/install']);
  await closePage(page);
});

test('a tool without a download here says why, offers no install and is not counted as missing', { skip: NO_HOST }, async () => {
  const why = 'no download of c3 for this system yet: the tools manifest gives no verified address for it';
  await setState(server, {
    set: {
      '/api/tools': [tool('a1'), tool('b2'), tool('c3', { unavailable: why })],
      '/api/diagnostics/requirements': [{ kind: 'ffmpeg', name: 'ffmpeg', text: '', requiredBy: 2, optionalFor: 0, ok: false, detail: 'not found', toolId: 'c3', fallback: false }],
    },
    react: {},
  });
  const page = await openPage(browser, server);
  await openTab(page, 'diag');
  await page.waitForSelector('.tool-row[data-tool="c3"]');
  assert.equal((await page.textContent('.tool-row[data-tool="c3"] .tool-status')).trim(), `Cannot be installed on this system: ${why}`);
  assert.equal(await page.locator('.tool-row[data-tool="c3"] [data-install]').count(), 0);
  assert.equal(await page.locator('.tool-row[data-tool="a1"] [data-install]').count(), 1);
  assert.equal(await page.textContent('#installAll'), 'Install all missing tools (2)');
  await page.waitForSelector('.req-list .req-row');
  assert.equal(await page.locator('.req-list [data-fix]').count(), 0);
  await page.screenshot({ path: artifact('tools-unavailable.png') });
  assert.deepEqual(page.problems, []);
  await closePage(page);
});

test('the style feed: off, or its state with a sync that reports what changed', { skip: NO_HOST }, async () => {
  const cases = [
    [{ changed: true, notModified: false, added: 2, updated: 1, removed: 0, filesDownloaded: 9 }, 'Skill library: +2 ~1 −0, 9 files'],
    [{ changed: false, notModified: true }, 'Skill library is up to date'],
    // An unreachable feed: the sync failed, whatever else the answer holds.
    [{ changed: false, notModified: false, error: 'cannot reach the feed: Connection refused' }, 'Skill library sync failed: cannot reach the feed: Connection refused'],
  ];
  await setState(server, { set: { '/api/skills-sync': { enabled: false } } });
  let page = await openPage(browser, server);
  await openTab(page, 'general');
  assert.equal(await page.locator('#feedSync').count(), 0);
  assert.match(await page.textContent('#setPane'), /Not configured — local skills only/);
  await closePage(page);
  for (const [last, toast] of cases) {
    await setState(server, {
      set: { '/api/skills-sync': { enabled: true, revision: null, lastChecked: null, last: { error: 'feed <down>' } } },
      react: { 'POST /api/skills-sync': { body: { enabled: true, last } } },
    });
    page = await openPage(browser, server);
    await openTab(page, 'general');
    assert.match(await page.textContent('#setPane'), /Revision — · checked never · feed <down>/);
    await page.click('#feedSync');
    await page.waitForSelector(`.toast:text-is("${toast}")`);
    assert.equal(await page.locator(`.toast:text-is("${toast}")`).evaluate((el) => el.classList.contains('err')), Boolean(last.error));
    assert.deepEqual(page.problems, []);
    await closePage(page);
  }
});
