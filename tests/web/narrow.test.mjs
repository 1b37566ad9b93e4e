// Every page at a phone's width (375 px) without sideways scrolling, and text of either direction
// shown from its own start.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { server, browser, shareServerAndBrowser, openPage, closePage, artifact } from './support.mjs';
import { VIEW, routeJob } from './recorded-job.mjs';

shareServerAndBrowser();

// What sticks out sideways: scrolling boxes wider than their window, and shown elements that end
// past the right edge of the page.
function overflow(page) {
  return page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    const out = [];
    if (document.documentElement.scrollWidth > width) out.push(`page ${document.documentElement.scrollWidth}`);
    for (const el of document.querySelectorAll('#frame, #center, #details, .card-modal, .set-pane, .chat, .set-nav')) {
      if (el.clientWidth && el.scrollWidth > el.clientWidth + 1) out.push(`${el.id || el.className} scrolls ${el.scrollWidth} > ${el.clientWidth}`);
    }
    for (const el of document.querySelectorAll('#center *, #details *, #modal *')) {
      const r = el.getBoundingClientRect();
      if (r.width > 0 && r.height > 0 && (r.right > width + 1 || r.left < -1)) {
        out.push(`${el.tagName.toLowerCase()}.${el.className && el.className.baseVal === undefined ? el.className : ''} ${Math.round(r.left)}..${Math.round(r.right)}`);
      }
    }
    return out.slice(0, 12);
  });
}

// A page whose job list holds one job of this view.
async function pageWithJob(width, view = VIEW) {
  const page = await openPage(browser, null, { width, height: 780 });
  await page.route('**/api/jobs', (route) => (route.request().method() === 'GET'
    ? route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify([view]) })
    : route.fallback()));
  await page.goto(server.url);
  await page.waitForSelector('#nav .nav-item');
  return page;
}
const narrowPage = () => pageWithJob(375, { ...VIEW, title: 'A title with a longwordthatneverbreaksanywhereatallinthejobhead' });

test('at 375 px no page scrolls sideways', async () => {
  const page = await narrowPage();
  const checks = [];
  const check = async (name) => checks.push([name, await overflow(page)]);

  await page.waitForSelector('.tile:not(.skeleton)');
  await page.waitForSelector('#homeRunner option, #noAgent .notice', { state: 'attached' });
  await page.waitForTimeout(350); // the frame's columns settle
  await check('home');
  await page.screenshot({ path: artifact('home-narrow-en.png') });
  // The sidebar folds to its icons: the page keeps almost the whole width.
  assert.ok(await page.evaluate(() => document.querySelector('#center').clientWidth) >= 300);

  await page.evaluate(() => { location.hash = '#/gallery/Web'; });
  await page.waitForSelector('.style-card');
  await check('gallery');
  await page.click('.style-card');
  await page.waitForSelector('#dUse');
  await page.waitForTimeout(300);
  await check('style');
  await page.keyboard.press('Escape');

  await routeJob(page, { view: { ...VIEW, title: 'A title with a longwordthatneverbreaksanywhereatallinthejobhead' } });
  await page.evaluate(() => { location.hash = '#/job/j1'; });
  await page.waitForSelector('.finished');
  await page.waitForTimeout(350);
  await check('job');
  // The chat keeps the width; the results open over it and close again.
  assert.ok(await page.evaluate(() => document.querySelector('#chat').clientWidth) >= 280);
  await page.screenshot({ path: artifact('job-narrow-en.png') });
  await page.click('#resultsBtn');
  await page.waitForSelector('#viewer iframe');
  await page.waitForTimeout(350);
  await check('job results');
  const det = await page.evaluate(() => document.querySelector('#details').getBoundingClientRect().toJSON());
  assert.ok(det.width >= 280 && det.right <= 376, JSON.stringify(det));
  await page.screenshot({ path: artifact('job-narrow-results-en.png') });
  await page.click('#hidePanel');
  await page.waitForTimeout(350);
  assert.ok(await page.evaluate(() => document.querySelector('#chat').clientWidth) >= 280);

  await page.evaluate(() => { location.hash = '#/history'; });
  await page.waitForSelector('table.hist');
  await check('history');
  await page.screenshot({ path: artifact('history-narrow-en.png') });

  await page.click('#settingsBtn');
  await page.waitForSelector('#langSeg');
  await check('settings general');
  await page.click('[data-tab="diag"]');
  await page.waitForSelector('.tool-list .set-row');
  await check('settings diagnostics');
  await page.screenshot({ path: artifact('settings-diag-narrow-en.png') });
  await page.click('[data-tab="keys"]');
  await page.waitForSelector('.key-form');
  await check('settings keys');

  assert.deepEqual(checks.filter(([, problems]) => problems.length), []);
  assert.deepEqual(page.problems, []);
  await closePage(page);
});

// Where the first word of an element's text is drawn, against the element's box.
function firstWord(page, selector) {
  return page.evaluate((sel) => {
    const el = document.querySelector(sel);
    const node = [...el.childNodes].find((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
    const text = node.textContent;
    const start = text.search(/\S/);
    const end = text.slice(start).search(/\s/) + start;
    const range = document.createRange();
    range.setStart(node, start);
    range.setEnd(node, end);
    const w = range.getBoundingClientRect();
    const box = el.getBoundingClientRect();
    return { word: text.slice(start, end), inside: w.left >= box.left - 1 && w.right <= box.right + 1, w: w.toJSON(), box: box.toJSON(), dir: el.dir };
  }, selector);
}

test('a right-to-left title shows its first word; people\'s texts take their own direction', async () => {
  const title = 'مرحبا بكم في صفحة الهبوط الجديدة لاستوديو التصميم والطباعة اليدوية في المدينة القديمة';
  const page = await pageWithJob(900, { ...VIEW, title });
  await routeJob(page, { view: { ...VIEW, title } });
  await page.evaluate(() => { location.hash = '#/job/j1'; });
  await page.waitForSelector('.finished');
  const head = await firstWord(page, '#jobHead .job-title');
  assert.equal(head.word, 'مرحبا');
  assert.ok(head.inside, JSON.stringify(head));
  await page.screenshot({ path: artifact('job-rtl-title.png') });
  // Titles, prompts, file names and agent texts set their direction from their content.
  for (const sel of ['#jobHead .job-title', '.bubble.user .b-text', '.bubble.agent', '.file-row .f-name', '.session .s-title', '#followup']) {
    assert.equal(await page.getAttribute(sel, 'dir'), 'auto', sel);
  }
  assert.deepEqual(page.problems, []);
  await closePage(page);
});

test('long unbroken words stay inside cards and tiles', async () => {
  const page = await narrowPage();
  const word = 'Superlongstylenamewithoutanyspacesthatkeepsgoingandgoing';
  await page.route('**/api/skills?category=*', (route) => route.fulfill({
    status: 200, contentType: 'application/json',
    body: JSON.stringify([{ slug: 'long', title: word, description: word + word, category: 'Web', styleTags: [], media: {} }]),
  }));
  await page.evaluate(() => { location.hash = '#/gallery/Web'; location.hash = '#/'; });
  await page.waitForSelector('.tile:not(.skeleton)');
  await page.waitForSelector('#withVideo');
  const home = await overflow(page);
  await page.evaluate(() => { location.hash = '#/gallery/Web'; });
  await page.waitForSelector('.style-card');
  const gallery = await overflow(page);
  const card = await page.evaluate(() => {
    const c = document.querySelector('.style-card');
    return [...c.querySelectorAll('*')].filter((el) => el.getBoundingClientRect().right > c.getBoundingClientRect().right + 1).map((el) => el.className);
  });
  assert.deepEqual({ home, gallery, card }, { home: [], gallery: [], card: [] });
  await closePage(page);
});
