// What the job page shows agrees with what the job is, against the real program in serve mode:
// a job that ends while the page is opening it, and the page across a restart of the program.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { server, browser, shareServerAndBrowser, openPage, closePage, artifact, NO_SERVE } from './support.mjs';
import { api, until, restartable } from './restartable.mjs';

shareServerAndBrowser();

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

test('a job that ends while its own stream says nothing: jobs-changed reads the head again', { skip: NO_SERVE }, async () => {
  const job = await api(server, 'POST', '/api/jobs', { runner: 'fake', preset: 'safe', prompt: 'FAKE:ASK a quiet page' });
  const page = await openPage(browser, server);
  // The job's own stream is held unanswered: only the global jobs-changed can tell the page.
  await page.route(`**/api/jobs/${encodeURIComponent(job.id)}/events*`, () => {});
  await until('the approval', async () => (await api(server, 'GET', '/api/approvals')).some((a) => a.jobId === job.id));
  await page.evaluate((id) => { location.hash = '#/job/' + encodeURIComponent(id); }, job.id);
  await page.waitForSelector('#jobHead .badge.run');
  await page.waitForSelector('#chat .ev-row');
  const ask = (await api(server, 'GET', '/api/approvals')).find((a) => a.jobId === job.id);
  await api(server, 'POST', `/api/approvals/${encodeURIComponent(ask.id)}`, { allow: true, always: false });
  await page.waitForSelector('#jobHead .badge.ok', { timeout: 30000 });
  assert.equal(await page.locator('#stopBtn').isHidden(), true);
  assert.equal(await page.locator('#workingLine').count(), 0);
  await closePage(page);
});

// A finished job with an HTML result, its page open in English and in Vietnamese.
async function openedJob(srv) {
  const job = await api(srv, 'POST', '/api/jobs', { runner: 'fake', preset: 'safe', prompt: 'a small page' });
  await until('the job to end', async () => (await api(srv, 'GET', `/api/jobs/${encodeURIComponent(job.id)}`)).status === 'Completed');
  const pages = [];
  for (const language of ['en', 'vi']) {
    await api(srv, 'PUT', '/api/preferences', { language });
    const page = await openPage(browser, srv);
    await page.evaluate((id) => { location.hash = '#/job/' + encodeURIComponent(id); }, job.id);
    await page.frameLocator('#viewer iframe').locator('h1').waitFor();
    pages.push(page);
  }
  return { job, pages };
}

const frameSrc = (page) => page.getAttribute('#viewer iframe', 'src');

test('a restart that keeps the token: the viewer loads from the new file prefix, the page follows on', { skip: NO_SERVE }, async () => {
  const srv = await restartable();
  try {
    const token = randomBytes(16).toString('hex');
    await srv.start(token);
    const { pages } = await openedJob(srv);
    const [page] = pages;
    const before = await frameSrc(page);
    await srv.stop();
    await srv.start(token);
    await page.waitForFunction((old) => document.querySelector('#viewer iframe')?.getAttribute('src') !== old, before, { timeout: 30000 });
    assert.match(await page.frameLocator('#viewer iframe').locator('h1').textContent(), /Fake result/);
    // The live connections work again: a new job shows in the list without a reload.
    const next = await api(srv, 'POST', '/api/jobs', { runner: 'fake', preset: 'safe', prompt: 'after the restart' });
    await page.waitForSelector(`#sessions .session:has-text("after the restart")`, { timeout: 30000 });
    await until('the second job to end', async () => (await api(srv, 'GET', `/api/jobs/${encodeURIComponent(next.id)}`)).status !== 'Running');
    assert.equal(await page.locator('#accessLost').count(), 0);
    await page.screenshot({ path: artifact('job-state-restart-same-token.png') });
    // Only the requests cut off by the restart itself failed.
    assert.deepEqual(page.problems.filter((p) => !/ERR_CONNECTION_REFUSED|ERR_EMPTY_RESPONSE|ERR_INCOMPLETE_CHUNKED_ENCODING|ERR_NETWORK_CHANGED/.test(p)), []);
    for (const p of pages) await closePage(p);
  } finally {
    await srv.remove();
  }
});

test('a restart with a new token: the page says plainly that it lost access and what to do', { skip: NO_SERVE }, async () => {
  const srv = await restartable();
  try {
    await srv.start(randomBytes(16).toString('hex'));
    const { pages } = await openedJob(srv);
    await srv.stop();
    await srv.start(randomBytes(16).toString('hex'));
    const [en, vi] = pages;
    await en.waitForSelector('#accessLost', { timeout: 30000 });
    assert.equal(await en.textContent('#accessLost b'), 'This page is no longer connected to Wrenfold');
    assert.match(await en.textContent('#accessLost'), /Open the new address the program printed \(it ends with \?t=…\)/);
    await vi.waitForSelector('#accessLost', { timeout: 30000 });
    assert.equal(await vi.textContent('#accessLost b'), 'Trang này không còn kết nối được với Wrenfold');
    assert.match(await vi.textContent('#accessLost'), /Hãy mở địa chỉ mới mà chương trình đã in ra/);
    // It stays until the person acts on it.
    await new Promise((r) => setTimeout(r, 4500));
    assert.equal(await en.locator('#accessLost').count(), 1);
    await en.screenshot({ path: artifact('job-state-restart-new-token.png') });
    for (const p of pages) await closePage(p);
  } finally {
    await srv.remove();
  }
});
