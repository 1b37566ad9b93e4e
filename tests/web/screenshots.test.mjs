// Screenshots for a person to look at (no pixel comparisons): the home page, a finished job and an
// approval waiting, in both languages, wide and narrow. Kept under build/web-artifacts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { server, browser, shareServerAndBrowser, openPage, closePage, artifact } from './support.mjs';
import { routeJob } from './recorded-job.mjs';

shareServerAndBrowser();

const SIZES = [['wide', 1360, 880], ['narrow', 900, 880], ['phone', 375, 780]];
const LANGS = [['en', 'en-US'], ['vi', 'vi-VN']];

async function page(lang, locale, width, height, colorScheme = 'light') {
  const p = await openPage(browser, null, { width, height, locale, colorScheme });
  await p.route('**/api/preferences', (route) => (route.request().method() === 'GET'
    ? route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ language: lang }) })
    : route.fallback()));
  await p.goto(server.url);
  await p.waitForSelector('#nav .nav-item');
  return p;
}

for (const [lang, locale] of LANGS) {
  for (const [size, width, height] of SIZES) {
    test(`screenshots ${lang} ${size}`, async () => {
      const p = await page(lang, locale, width, height);
      await p.waitForSelector('.tile:not(.skeleton)');
      await p.screenshot({ path: artifact(`home-${lang}-${size}.png`) });

      await routeJob(p, { approvals: [{ jobId: 'j1', id: 'p1', action: 'Bash', detail: 'npm install --save three' }] });
      await p.evaluate(() => { location.hash = '#/job/j1'; });
      await p.waitForSelector('.finished');
      await p.waitForSelector('.approval');
      // On a phone the results wait behind the head's results button.
      await p.waitForSelector('#viewer iframe', { state: 'attached' });
      await p.screenshot({ path: artifact(`job-approval-${lang}-${size}.png`) });

      await p.evaluate(() => { location.hash = '#/new/kinetic-cards'; });
      await p.waitForSelector('#briefForm');
      await p.waitForTimeout(400); // the details column slides away
      await p.screenshot({ path: artifact(`brief-${lang}-${size}.png`) });
      assert.deepEqual(p.problems, []);
      await closePage(p);
    });
  }
}

test('screenshots en dark', async () => {
  const p = await page('en', 'en-US', 1360, 880, 'dark');
  await routeJob(p, { approvals: [{ jobId: 'j1', id: 'p1', action: 'Bash', detail: 'npm install' }] });
  await p.evaluate(() => { location.hash = '#/job/j1'; });
  await p.waitForSelector('.approval');
  await p.screenshot({ path: artifact('job-approval-en-dark.png') });
  await p.evaluate(() => { location.hash = '#/gallery/Web'; });
  await p.waitForSelector('.style-card');
  await p.waitForTimeout(400);
  await p.click('.style-card');
  await p.waitForSelector('#dUse');
  await p.waitForTimeout(300); // the dialog rises in
  await p.screenshot({ path: artifact('detail-en-dark.png') });
  assert.deepEqual(p.problems, []);
  await closePage(p);
});
