// The page frame: access, start-up, routing, shortcuts, language, theme and storage.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { server, browser, shareServerAndBrowser, openPage, closePage, capture } from './support.mjs';

shareServerAndBrowser();

test('the page starts behind the access check without errors', async () => {
  // No token, no cookie: the access page, not the interface.
  const r = await fetch(`${server.base}/`);
  assert.equal(r.status, 401);
  const page = await openPage(browser, server);
  assert.equal(await page.title(), 'Wrenfold');
  assert.match(await page.textContent('#ver'), /^v\d/);
  assert.equal(await page.locator('#nav .nav-item').count(), 7);
  // Icons replaced, static texts filled.
  assert.equal(await page.locator('[data-i]').count(), 0);
  assert.equal(await page.textContent('#newBtn .lbl'), 'New');
  await page.waitForSelector('.tile:not(.skeleton)');
  assert.deepEqual(page.problems, []);
  await closePage(page);
});

test('routes: unknown places show home, encoded ids are decoded', async () => {
  const page = await openPage(browser, server);
  const cases = [
    ['#/gallery/Nope', '.home'],
    ['#/job/', '.home'],
    ['#/whatever/else', '.home'],
    ['#/gallery/Video', '#gSearch'],
  ];
  for (const [hash, selector] of cases) {
    await page.evaluate((h) => { location.hash = h; }, hash);
    await page.waitForSelector(selector);
  }
  // A job id is decoded before it is asked for.
  const asked = [];
  await page.route('**/api/jobs/**', (route) => {
    asked.push(new URL(route.request().url()).pathname);
    return route.fulfill({ status: 200, contentType: 'application/json', body: '{"id":"a b","status":"Completed","runner":"fake","preset":"Safe","createdAt":"2026-01-01T00:00:00Z"}' });
  });
  await page.route('**/api/jobs/a%20b/events**', (route) => route.fulfill({ status: 200, contentType: 'text/event-stream', body: '' }));
  await page.evaluate(() => { location.hash = '#/job/a%20b'; });
  await page.waitForSelector('#jobHead .job-title');
  assert.equal(await page.textContent('#jobHead .job-title'), 'a b');
  assert.ok(asked.includes('/api/jobs/a%20b'), asked.join());
  await closePage(page);
});

test('shortcuts: Ctrl+N, Ctrl+comma and Escape', async () => {
  const page = await openPage(browser, server);
  await page.evaluate(() => { location.hash = '#/gallery/Web'; });
  await page.waitForSelector('#gSearch');
  await page.keyboard.press('Control+n');
  await page.waitForSelector('#composer');
  await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'composer');
  await page.keyboard.press('Control+,');
  await page.waitForSelector('#langSeg');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#modal').isHidden(), true);
  assert.deepEqual(page.problems, []);
  await closePage(page);
});

test('Escape on a waiting confirmation counts as a refusal', async () => {
  const page = await openPage(browser, server);
  const sent = await capture(page, '**/api/jobs');
  await page.fill('#composer', 'make a page');
  await page.selectOption('#homePreset', 'full');
  await page.click('#sendBtn');
  await page.waitForSelector('#fullOk');
  await page.keyboard.press('Escape');
  await page.waitForTimeout(200);
  assert.equal(sent.length, 0);
  assert.equal(await page.isEnabled('#sendBtn'), true);
  await closePage(page);
});

test('language: browser language first, then the server preference, then the switch', async () => {
  const setServer = (language) => fetch(`${server.base}/api/preferences`, {
    method: 'PUT', body: JSON.stringify({ language }), headers: { 'X-Wrenfold-Token': server.token },
  }).then((r) => assert.equal(r.status, 200));
  // Without a server preference the browser's language decides.
  const first = await openPage(browser, null, { locale: 'vi-VN' });
  await first.route('**/api/preferences', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: '{}' }));
  await first.goto(server.url);
  await first.waitForSelector('#nav .nav-item');
  assert.equal(await first.textContent('#newBtn .lbl'), 'Mới');
  assert.equal(await first.getAttribute('html', 'lang'), 'vi');
  await closePage(first);

  await setServer('vi');
  const vi = await openPage(browser, server, { locale: 'en-US' });
  assert.equal(await vi.textContent('#newBtn .lbl'), 'Mới');
  assert.equal(await vi.evaluate(() => localStorage.getItem('wf-lang')), 'vi');
  // Switching stores the choice and tells the server.
  const put = vi.waitForRequest((r) => r.url().endsWith('/api/preferences') && r.method() === 'PUT');
  await vi.keyboard.press('Control+,');
  await vi.click('#langSeg [data-l="en"]');
  assert.deepEqual((await put).postDataJSON(), { language: 'en' });
  assert.equal((await put).headers()['content-type'], 'application/json');
  await vi.waitForFunction(() => document.querySelector('#newBtn .lbl').textContent === 'New');
  assert.equal(await vi.evaluate(() => localStorage.getItem('wf-lang')), 'en');
  assert.equal(await vi.textContent('.home h1'), 'What shall we make today?');
  assert.deepEqual(vi.problems, []);
  await closePage(vi);

  // The server now prefers English: a Vietnamese browser starts in English and stores it.
  const again = await openPage(browser, server, { locale: 'vi-VN' });
  assert.equal(await again.textContent('#newBtn .lbl'), 'New');
  assert.equal(await again.evaluate(() => localStorage.getItem('wf-lang')), 'en');
  await closePage(again);
});

test('theme follows the system until one is chosen', async () => {
  const page = await openPage(browser, server, { colorScheme: 'dark' });
  const dark = () => page.evaluate(() => document.body.hasAttribute('data-kzm-dark-theme'));
  assert.equal(await dark(), true);
  await page.emulateMedia({ colorScheme: 'light' });
  await page.waitForFunction(() => !document.body.hasAttribute('data-kzm-dark-theme'));
  await page.click('#themeBtn');
  assert.equal(await dark(), true);
  assert.equal(await page.evaluate(() => localStorage.getItem('wf-theme')), 'dark');
  await closePage(page);
});

test('a browser that refuses storage still works and keeps the language in memory', async () => {
  const refuse = () => {
    for (const name of ['getItem', 'setItem']) {
      Storage.prototype[name] = () => { throw new DOMException('refused', 'SecurityError'); };
    }
  };
  const page = await openPage(browser, server, { init: refuse });
  await page.keyboard.press('Control+,');
  await page.click('#langSeg [data-l="vi"]');
  await page.waitForFunction(() => document.querySelector('#newBtn .lbl').textContent === 'Mới');
  await page.keyboard.press('Escape');
  await page.click('#themeBtn');
  await page.evaluate(() => { location.hash = '#/gallery/Web'; });
  await page.waitForSelector('#gSearch');
  assert.equal(await page.textContent('#newBtn .lbl'), 'Mới');
  assert.deepEqual(page.problems, []);
  await page.keyboard.press('Control+,');
  await page.click('#langSeg [data-l="en"]');
  await closePage(page);
});

test('a file dropped outside a drop zone does not leave the page', async () => {
  const page = await openPage(browser, server);
  const prevented = await page.evaluate(() => {
    const dt = new DataTransfer();
    dt.items.add(new File(['x'], 'x.png', { type: 'image/png' }));
    const over = new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true });
    const drop = new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true });
    document.querySelector('.home h1').dispatchEvent(over);
    document.querySelector('.home h1').dispatchEvent(drop);
    return [over.defaultPrevented, drop.defaultPrevented];
  });
  assert.deepEqual(prevented, [true, true]);
  await closePage(page);
});

test('the request helper: JSON content type, the server message or "HTTP " and the status', async () => {
  const page = await openPage(browser, server);
  const answers = [[500, ''], [400, '{"error":"choose a style (skill) or write a prompt","detail":null}'], [502, 'bad gateway words']];
  const types = [];
  await page.route('**/api/jobs', (route) => {
    if (route.request().method() !== 'POST') return route.fallback();
    types.push(route.request().headers()['content-type']);
    const [status, body] = answers[types.length - 1];
    return route.fulfill({ status, body });
  });
  const want = ['HTTP 500', 'choose a style (skill) or write a prompt', 'bad gateway words'];
  await page.fill('#composer', 'a page');
  for (const text of want) {
    await page.click('#sendBtn');
    await page.waitForSelector(`.toast.err:text-is("${text}")`);
    await page.waitForFunction(() => !document.querySelector('#sendBtn').disabled);
  }
  assert.deepEqual(types, ['application/json', 'application/json', 'application/json']);
  // The answers above were errors on purpose.
  assert.deepEqual(page.problems.filter((p) => !/\b(500|400|502)\b/.test(p)), []);
  await closePage(page);
});

test('a burst of changes to one job reads that job once, never the whole list; a style change is announced', async () => {
  const page = await openPage(browser, null);
  const burst = 'retry: 600000\n\n' + 'event: jobs-changed\ndata: "j"\n\n'.repeat(5) + 'event: skills-changed\ndata: {}\n\n';
  await page.route('**/api/events', (route) => route.fulfill({ status: 200, contentType: 'text/event-stream', body: burst }));
  let reads = 0;
  await page.route('**/api/jobs/j', (route) => {
    reads++;
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ id: 'j', title: 'Changed job', status: 'Completed', createdAt: '2999-01-01T00:00:00+00:00' }) });
  });
  let lists = 0;
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/jobs' && r.method() === 'GET') lists++; });
  await page.goto(server.url);
  await page.waitForSelector('.toast:text-is("Skill library updated")');
  // The newest job comes first in the recent list.
  await page.waitForSelector('#sessions .session:first-child:has-text("Changed job")');
  await page.waitForTimeout(300);
  assert.equal(lists, 1); // start-up only
  assert.equal(reads, 1); // once for the whole burst
  assert.deepEqual(page.problems, []);
  await closePage(page);
});

test('a job that is gone leaves the list; after a reconnect the whole list is read again', async () => {
  const page = await openPage(browser, null);
  let connects = 0;
  await page.route('**/api/events', (route) => {
    connects++;
    // The first stream names a job that no longer exists, then ends; the browser reconnects.
    const body = connects === 1 ? 'retry: 50\n\nevent: jobs-changed\ndata: "gone"\n\n' : 'retry: 600000\n\n';
    return route.fulfill({ status: 200, contentType: 'text/event-stream', body });
  });
  await page.route('**/api/jobs/gone', (route) => route.fulfill({ status: 404, body: '' }));
  let lists = 0;
  await page.route('**/api/jobs', (route) => {
    if (route.request().method() !== 'GET') return route.fallback();
    lists++;
    const jobs = lists === 1 ? [{ id: 'gone', title: 'Gone job', status: 'Completed', createdAt: '2026-01-01T00:00:00+00:00' }] : [];
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(jobs) });
  });
  await page.goto(server.url);
  await page.waitForSelector('#sessions .empty-small');
  for (let i = 0; i < 50 && lists < 2; i++) await page.waitForTimeout(50);
  assert.ok(connects >= 2, `connects: ${connects}`);
  assert.equal(lists, 2); // start-up, then once after the reconnect
  // The 404 of the job that is gone was on purpose.
  assert.deepEqual(page.problems.filter((p) => !/\b404\b/.test(p)), []);
  await closePage(page);
});
