// The interface against the real program in serve mode, with the fake runner doing the work:
// the main road from the composer to the viewer, live approvals, stop, follow-up, fork, delete and
// auto-fix. These need the job routes, so they run only where `wrenfold serve` is built.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launch, openPage, closePage, artifact, NO_SERVE } from './support.mjs';

let server;
let browser;
before(async () => {
  if (NO_SERVE) return;
  server = await startServer();
  browser = await launch();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

// Starts a job with the fake runner from the home composer; resolves once its page is open.
async function startJob(page, prompt, preset = 'safe') {
  await page.evaluate(() => { location.hash = '#/'; });
  await page.waitForSelector('#homeRunner option[value="fake"]', { state: 'attached' });
  const names = await page.locator('#homeRunner option').evaluateAll((o) => o.map((x) => x.value));
  assert.equal(names[names.length - 1], 'fake');
  await page.selectOption('#homeRunner', 'fake');
  await page.selectOption('#homePreset', preset);
  await page.fill('#composer', prompt);
  await page.click('#sendBtn');
  await page.waitForFunction(() => location.hash.startsWith('#/job/'));
  await page.waitForSelector('#jobHead .job-title');
  return decodeURIComponent((await page.evaluate(() => location.hash)).slice('#/job/'.length));
}

const finished = (page) => page.waitForSelector('.finished', { timeout: 60000 });

test('main road: composer, live events, a version and the viewer with its image', { skip: NO_SERVE }, async () => {
  const page = await openPage(browser, server);
  // Never the default runner.
  assert.notEqual(await page.inputValue('#homeRunner'), 'fake');
  await startJob(page, 'a landing page for a bakery');
  await finished(page);
  await page.waitForSelector('#versions [data-v="1"]');
  // The frame loads from this job's own files prefix, which needs no cookie.
  const src = await page.getAttribute('#viewer iframe', 'src');
  assert.match(src, /^\/p\/[0-9a-f]{32}\/files\//);
  const frame = page.frameLocator('#viewer iframe');
  await frame.locator('img').first().waitFor();
  const loaded = await frame.locator('img').first().evaluate((img) => img.complete && img.naturalWidth > 0);
  assert.equal(loaded, true);
  // A reload draws the same conversation, nothing twice.
  const before = await page.locator('#chat > *').count();
  await page.reload();
  await finished(page);
  assert.equal(await page.locator('#chat > *').count(), before);
  await page.screenshot({ path: artifact('serve-job-en-wide.png') });
  assert.deepEqual(page.problems, []);
  await closePage(page);
});

test('approvals live: allow once, deny, allow everything', { skip: NO_SERVE }, async () => {
  const page = await openPage(browser, server);
  const cases = [['once', 'Allowed'], ['deny', 'Denied'], ['all', 'Allowed']];
  for (const [answer, row] of cases) {
    await startJob(page, 'FAKE:ASK a page');
    await page.waitForSelector('.approval', { timeout: 30000 });
    if (answer === 'once') await page.screenshot({ path: artifact('serve-approval-en-wide.png') });
    await page.click(`.approval [data-a="${answer}"]`);
    await page.waitForSelector(`.ev-row .ev-title:text-is("${row}")`, { timeout: 30000 });
    await finished(page);
  }
  assert.deepEqual(page.problems, []);
  await closePage(page);
});

test('stop, follow-up, fork and delete', { skip: NO_SERVE }, async () => {
  const page = await openPage(browser, server);
  const id = await startJob(page, 'FAKE:ASK something to stop');
  await page.waitForSelector('#stopBtn:visible');
  await page.click('#stopBtn');
  await page.waitForSelector('.finished', { timeout: 30000 });
  assert.match(await page.textContent('.finished'), /Cancelled/);

  await page.fill('#followup', 'make it blue');
  await page.keyboard.press('Enter');
  // The stopped turn never started a session, so the follow-up starts afresh from the whole brief,
  // whose marker asks again.
  await page.waitForSelector('.approval', { timeout: 30000 });
  await page.click('.approval [data-a="once"]');
  await page.waitForSelector('.turn-sep', { timeout: 30000 });
  await page.waitForFunction(() => document.querySelectorAll('.finished').length === 2, null, { timeout: 60000 });
  assert.equal(await page.locator('.bubble.user').last().locator('.b-text').textContent(), 'make it blue');

  await page.click('#forkBtn');
  await page.waitForFunction((old) => !location.hash.endsWith(old), encodeURIComponent(id));
  const forkId = decodeURIComponent((await page.evaluate(() => location.hash)).slice('#/job/'.length));
  assert.notEqual(forkId, id);

  page.once('dialog', (d) => d.accept());
  await page.click('#delBtn');
  await page.waitForSelector('.home');
  const left = await fetch(`${server.base}/api/jobs/${encodeURIComponent(forkId)}`, { headers: { 'X-Wrenfold-Token': server.token } });
  assert.equal(left.status, 404);
  assert.deepEqual(page.problems.filter((p) => !p.includes('404')), []);
  await closePage(page);
});

test('auto-fix after a failed validation', { skip: NO_SERVE }, async () => {
  const page = await openPage(browser, server);
  await startJob(page, 'FAKE:FAIL a poster');
  await page.waitForSelector('.turn-sep:has-text("auto-fix after validation")', { timeout: 60000 });
  await page.waitForSelector('.ev-row:has-text("Auto-fix request")');
  await finished(page);
  await closePage(page);
});

test('a replayed recording: fragments merge, the guard shows, a sign-in failure offers help', { skip: NO_SERVE }, async () => {
  const ts = '2026-03-01T10:00:00+00:00';
  const lines = [
    { kind: 'turn/start', seq: 0, ts, turn: 0, runner: 'fake', sessionId: 's1', model: null, cliVersion: null },
    { kind: 'assistant/text', seq: 0, ts, turn: 0, text: 'Hel', delta: true },
    { kind: 'assistant/text', seq: 0, ts, turn: 0, text: 'lo world', delta: true },
    { kind: 'guard/triggered', seq: 0, ts, turn: 0, guard: 'loop', detail: 'same call 5 times', aborted: false },
    { kind: 'turn/end', seq: 0, ts, turn: 0, stop: 'Error', error: 'NotLoggedIn', message: 'please log in' },
  ];
  const { writeStyles } = await import('./support.mjs');
  const dir = writeStyles({ 'fixture.jsonl': lines.map((l) => JSON.stringify(l)).join('\n') + '\n' });
  const replay = await startServer({ args: ['--fixture', `${dir}/fixture.jsonl`] });
  try {
    const page = await openPage(browser, replay);
    await startJob(page, 'anything');
    await finished(page);
    assert.deepEqual(await page.locator('.bubble.agent').allTextContents(), ['Hello world']);
    assert.equal(await page.locator('.ev-row:has-text("Loop guard")').count(), 1);
    await page.waitForSelector('.agent-help');
    assert.match(await page.textContent('.agent-help'), /is not signed in/);
    await closePage(page);
  } finally {
    await replay.stop();
  }
});
