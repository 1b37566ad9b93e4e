// What the job page shows agrees with what the job is, against the real program in serve mode:
// a job that ends while the page is opening it, and the page across a restart of the program.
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

async function api(srv, method, path, body) {
  const r = await fetch(`${srv.base}${path}`, {
    method,
    headers: { 'X-Wrenfold-Token': srv.token, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await r.text();
  if (r.status >= 300) throw new Error(`${method} ${path}: ${r.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

async function until(what, fn) {
  for (let i = 0; i < 600; i++) {
    const value = await fn();
    if (value) return value;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`gave up waiting for ${what}`);
}

test('a job that ends between its view and its log: the head follows the log', { skip: NO_SERVE }, async () => {
  // The fake agent asks first, so the job is surely running when the page reads its view.
  const job = await api(server, 'POST', '/api/jobs', { runner: 'fake', preset: 'safe', prompt: 'FAKE:ASK a small page' });
  const page = await openPage(browser, server);
  // The log's answer is held until the job has ended: it ends in that window every time.
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route(`**/api/jobs/${encodeURIComponent(job.id)}/log`, async (route) => {
    await held;
    await route.continue();
  });
  await until('the approval', async () => (await api(server, 'GET', '/api/approvals')).some((a) => a.jobId === job.id));
  await page.evaluate((id) => { location.hash = '#/job/' + encodeURIComponent(id); }, job.id);
  await page.waitForSelector('#jobHead .badge.run');
  assert.equal(await page.locator('#jobHead .badge').first().textContent(), 'Running');

  const ask = (await api(server, 'GET', '/api/approvals')).find((a) => a.jobId === job.id);
  await api(server, 'POST', `/api/approvals/${encodeURIComponent(ask.id)}`, { allow: true, always: false });
  await until('the job to end', async () => (await api(server, 'GET', `/api/jobs/${encodeURIComponent(job.id)}`)).status === 'Completed');
  release();

  await page.waitForSelector('.finished');
  await page.waitForSelector('#jobHead .badge.ok');
  assert.equal(await page.locator('#jobHead .badge').first().textContent(), 'Completed');
  assert.equal(await page.locator('#stopBtn').isHidden(), true);
  assert.equal(await page.locator('#workingLine').count(), 0);
  assert.equal(await page.locator('#editBrief').isDisabled(), false);
  await page.fill('#followup', 'make it blue');
  assert.equal(await page.locator('#sendFollowup').isDisabled(), false);
  await page.screenshot({ path: artifact('job-state-ended-while-opening.png') });
  assert.deepEqual(page.problems, []);
  await closePage(page);
});
