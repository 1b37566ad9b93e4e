// Agent cards in the settings, the agent dialog, quick actions and the model and effort rules,
// against the scripted routes of the web test host.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { server, browser, shareServerAndBrowser, openPage, closePage, setState, calls, artifact, NO_HOST } from './support.mjs';
import { TS, VIEW, routeJob } from './recorded-job.mjs';

shareServerAndBrowser({ scripted: true });

const SLASH = [
  { name: '/status', action: 'status', key: 'status' },
  { name: '/usage', action: 'print', key: 'usage' },
  { name: '/model', action: 'model', key: 'model' },
  { name: '/resume', action: 'terminal', key: 'resume' },
  { name: '/login', action: 'login', key: 'settings' },
];
const agent = (id, extra) => ({
  id, name: id === 'codex' ? 'Codex' : 'Claude Code', installed: true, version: '1.2.3', login: 'in', account: 'me@example.org',
  state: 'idle', log: [], error: null, url: null, installKind: 'Script', installSource: 'https://vendor.example/install.sh',
  noteKey: null, canDeviceLogin: false, logoutUnverified: false, freeModel: false, model: '', effort: '', slash: SLASH, ...extra,
});
const card = (id) => `.agent-card[data-agent="${id}"]`;

async function agentsTab(page) {
  await page.keyboard.press('Control+,');
  await page.click('[data-tab="agents"]');
  await page.waitForSelector('.agent-card');
}

test('agent cards: states, install, sign-in link only when https, sign-out after asking', { skip: NO_HOST }, async () => {
  const cases = [
    [agent('codex', { installed: false, login: 'unknown', installKind: 'Npm', installSource: '@openai/codex' }), 'Not installed', ['Install'], /npm: @openai\/codex/],
    [agent('codex', { installed: false, login: 'unknown' }), 'Not installed', ['Install'], /script from vendor\.example\./],
    [agent('codex', { login: 'out', canDeviceLogin: true }), 'Not signed in', ['Sign in', 'Sign in with a code', 'Sign in in a terminal', 'Update', 'Refresh'], null],
    [agent('codex', { state: 'login', url: 'http://evil.example/x', log: ['console', 'step <1>'] }), 'Signed in · me@example.org', ['Cancel'], /step <1>/],
    [agent('codex', { state: 'login', url: 'https://auth.example/device?c=1' }), 'Signed in · me@example.org', ['Cancel', 'Open sign-in page', 'Copy link'], null],
  ];
  for (const [a, state, buttons, extra] of cases) {
    await setState(server, { set: { '/api/agents': [a], '/api/agents/codex/models': [] } });
    const page = await openPage(browser, server);
    await agentsTab(page);
    assert.equal(await page.textContent(`${card('codex')} .ag-state`), state);
    assert.deepEqual(await page.locator(`${card('codex')} [data-act]`).allTextContents(), buttons, JSON.stringify(a));
    if (extra) assert.match(await page.textContent(card('codex')), extra);
    assert.deepEqual(page.problems, []);
    await closePage(page);
  }

  await setState(server, { set: { '/api/agents': [agent('codex', { installed: false, login: 'unknown' })] } });
  let page = await openPage(browser, server);
  await agentsTab(page);
  await page.click('[data-act="install"]');
  await page.waitForFunction(() => document.querySelector('[data-act="install"]').disabled === false);
  await closePage(page);

  // Copy puts the https address on the clipboard.
  await setState(server, { set: { '/api/agents': [agent('codex', { state: 'login', url: 'https://auth.example/device?c=1' })] } });
  page = await openPage(browser, server);
  await agentsTab(page);
  await page.click('[data-act="copy-url"]');
  await page.waitForSelector('.toast:text-is("Link copied")');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'https://auth.example/device?c=1');
  await page.click('[data-act="open-url"]');
  await closePage(page);

  await setState(server, { set: { '/api/agents': [agent('codex', { logoutUnverified: true })] } });
  page = await openPage(browser, server);
  await agentsTab(page);
  await page.click('[data-act="logout"]');
  assert.match(await page.textContent('.card-modal.small'), /Sign out of Codex\?.* /);
  await page.click('#confirmOk');
  await page.waitForSelector('.toast:text-is("Signed out")');
  const made = (await calls(server, /^\/api\/agents\/codex\/(install|logout|open-url)$/)).map((c) => c.path);
  assert.deepEqual(made.slice(-3), ['/api/agents/codex/install', '/api/agents/codex/open-url', '/api/agents/codex/logout']);
  assert.deepEqual(page.problems, []);
  await closePage(page);
});

test('quick actions: print shows the text, terminal reports the window', { skip: NO_HOST }, async () => {
  await setState(server, {
    set: { '/api/agents': [agent('codex')], '/api/agents/codex/models': [] },
    react: { 'POST /api/agents/codex/slash': { body: { text: 'Usage: 12% <of> limit' } } },
  });
  const page = await openPage(browser, server);
  await agentsTab(page);
  assert.deepEqual(await page.locator(`${card('codex')} .qa b`).allTextContents(), ['Check my account', 'See my usage limits', 'Change AI model', 'Continue where I left off', 'Settings']);
  await page.click(`${card('codex')} .qa:has-text("usage")`);
  await page.waitForSelector('.card-modal pre.out:text-is("Usage: 12% <of> limit")');
  assert.match(await page.textContent('.card-modal h3'), /^Codex · \/usage$/);
  await page.keyboard.press('Escape');
  await agentsTab(page);
  await page.click(`${card('codex')} .qa:has-text("Continue")`);
  await page.waitForSelector('.toast:has-text("/resume")');
  const made = await calls(server, /^\/api\/agents\/codex\/(slash|terminal)$/);
  assert.deepEqual(made.slice(-2).map((c) => [c.path, c.query]), [['/api/agents/codex/slash', 'name=/usage'], ['/api/agents/codex/terminal', 'name=/resume']]);
  assert.deepEqual(page.problems, []);
  await closePage(page);
});

test('the agent dialog signs in from a quick action and closes itself once signed in', { skip: NO_HOST }, async () => {
  const out = agent('claude-code', { login: 'out' });
  await setState(server, {
    set: { '/api/agents': [out], '/api/agents/claude-code/models': [] },
    react: {
      'POST /api/agents/claude-code/login': {
        steps: [
          { delay: 100, set: { '/api/agents': [{ ...out, state: 'login', url: 'https://auth.example/a' }] }, event: 'agents-changed' },
          { delay: 600, set: { '/api/agents': [{ ...out, login: 'in' }] }, event: 'agents-changed' },
        ],
      },
    },
  });
  const page = await openPage(browser, server);
  await page.fill('#composer', '/log');
  await page.waitForSelector('.slash-item');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.card-modal .agent-card [data-act="open-url"]');
  await page.waitForSelector('.toast:text-is("Signed in to Claude Code")');
  assert.equal(await page.isHidden('#modal'), true);
  const login = (await calls(server, /^\/api\/agents\/claude-code\/login$/)).at(-1);
  assert.deepEqual(JSON.parse(login.body), { mode: 'browser' });
  assert.deepEqual(page.problems, []);
  await closePage(page);
});

test('model and effort: a remembered effort no longer offered is cleared; saving takes the answer', { skip: NO_HOST }, async () => {
  const models = [
    { id: 'm1', name: 'Model One', efforts: ['low', 'high'], defaultEffort: 'low' },
    { id: 'm2', name: 'Model Two', efforts: [], defaultEffort: null },
  ];
  const saved = agent('codex', { model: 'm2', effort: '' });
  await setState(server, {
    set: { '/api/agents': [agent('codex', { model: 'm1', effort: 'xhigh' })], '/api/agents/codex/models': models },
    react: { 'PUT /api/agents/codex/model': { body: saved } },
  });
  const page = await openPage(browser, server);
  await agentsTab(page);
  await page.waitForSelector(`${card('codex')} .mc-effort`);
  assert.equal(await page.inputValue(`${card('codex')} .mc-effort`), '');
  assert.deepEqual(await page.locator(`${card('codex')} .mc-effort option`).allTextContents(), ['Model default (low)', 'Low', 'High']);
  await page.selectOption(`${card('codex')} .mc-model`, 'm2');
  await page.waitForSelector('.toast:text-is("Model settings saved")');
  const put = (await calls(server, /^\/api\/agents\/codex\/model$/)).at(-1);
  assert.deepEqual(JSON.parse(put.body), { model: 'm2', effort: '' });
  await page.waitForSelector(`${card('codex')} .mc-effort:disabled`);
  assert.deepEqual(page.problems, []);
  await closePage(page);
});

// Claude Code read "signed in" before the turn (an API key is set), and the service refused the key:
// the panel offers signing in or a key, and says "ready" only once the agent's status has changed.
test('after a refused key the help panel offers sign-in and keys until the status changes', { skip: NO_HOST }, async () => {
  const before = agent('claude-code', { account: 'API key (ANTHROPIC_API_KEY)' });
  await setState(server, { set: { '/api/agents': [before], '/api/agents/claude-code/models': [] } });
  const page = await openPage(browser, server);
  const message = 'not logged in: the API refused the credentials (401 authentication_failed); log in again or set a valid API key';
  await routeJob(page, {
    view: { ...VIEW, runner: 'claude-code', status: 'Failed' },
    stream: [
      { kind: 'turn/end', seq: 100, ts: TS, turn: 1, stop: 'Error', error: 'NotLoggedIn', message, exitCode: null, timedOut: false, sessionId: null, resultText: null },
      { kind: 'job/finished', seq: 101, ts: TS, turn: 1, status: 'Failed', message },
    ],
  });
  await page.evaluate(() => { location.hash = '#/job/j1'; });
  await page.waitForSelector('.agent-help');
  const help = page.locator('.agent-help');
  assert.equal((await help.textContent()).trim().replace(/\s+/g, ' '), 'Claude Code is not signed in. Sign in below. Sign in API keys');
  assert.deepEqual(await help.locator('button').allTextContents(), ['Sign in', 'API keys']);
  await page.locator('.agent-help').scrollIntoViewIfNeeded();
  await page.screenshot({ path: artifact('agent-help-after-401.png') });
  // The same status again changes nothing.
  let refreshed = page.waitForResponse((r) => r.url().includes('/api/agents?refresh=true'));
  await setState(server, { event: 'agents-changed' });
  await refreshed;
  assert.match(await help.textContent(), /is not signed in/);
  // Signed in again with an account: now it is ready.
  refreshed = page.waitForResponse((r) => r.url().includes('/api/agents?refresh=true'));
  await setState(server, { set: { '/api/agents': [agent('claude-code', { account: 'me@example.org' })] }, event: 'agents-changed' });
  await refreshed;
  await page.waitForSelector('.agent-help.info');
  assert.equal((await help.textContent()).trim(), 'Claude Code is ready. Send your request again below.');
  assert.deepEqual(page.problems, []);
  await closePage(page);
});
