// The home page with 10,000 finished jobs (28 events each, written by the shared jobs-folder
// generator through bench_many_jobs --write), in headless Chromium against the real program: the
// first paint and the moment the recent list is drawn, from the start of the navigation.
// Goals: first paint under 100 ms, recent list under 300 ms (medians).
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { ROOT, startServer, launch } from '../../tests/web/support.mjs';

const JOBS = Number(process.env.JOBS || 10000);
const RUNS = Number(process.env.RUNS || 7);
const GOAL_PAINT_MS = 100;
const GOAL_LIST_MS = 300;
const WRITER = join(process.env.WF_BUILD_DIR || join(ROOT, 'build', 'default'), 'bench', 'bench_many_jobs');

function instrument() {
  window.__recent = 0;
  new MutationObserver(() => {
    if (!window.__recent && document.querySelector('#sessions .session')) window.__recent = performance.now();
  }).observe(document, { childList: true, subtree: true });
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

async function main() {
  const folder = mkdtempSync(join(tmpdir(), 'wf-bench-home-'));
  execFileSync(WRITER, ['--write', folder, String(JOBS)]);
  const server = await startServer({ args: ['--jobs', join(folder, 'jobs')] });
  const browser = await launch();
  try {
    const paints = [];
    const lists = [];
    for (let i = 0; i < RUNS + 1; i++) {
      const context = await browser.newContext({ viewport: { width: 1360, height: 880 }, locale: 'en-US' });
      await context.addInitScript(instrument);
      const page = await context.newPage();
      // The token visit sets the cookie and redirects to "/": the home page is measured from
      // its own navigation.
      await page.goto(server.url);
      await page.waitForFunction(() => window.__recent > 0, null, { timeout: 30000 });
      await page.goto(server.base + '/');
      await page.waitForFunction(() => window.__recent > 0, null, { timeout: 30000 });
      const m = await page.evaluate(() => {
        const paint = performance.getEntriesByName('first-contentful-paint')[0] || performance.getEntriesByName('first-paint')[0];
        const count = document.querySelectorAll('#sessions .session').length;
        return { paint: paint ? paint.startTime : NaN, recent: window.__recent, count };
      });
      if (m.count !== 40) throw new Error(`the recent list shows ${m.count} jobs, not 40`);
      if (i > 0) {
        paints.push(m.paint);
        lists.push(m.recent);
      }
      await context.close();
    }
    const paint = median(paints);
    const list = median(lists);
    console.log(`home page with ${JOBS} jobs, ${RUNS} runs, headless Chromium (ms from the navigation, medians)`);
    console.log(`first paint: ${paint.toFixed(1)} ms (goal: under ${GOAL_PAINT_MS} ms) ${paint < GOAL_PAINT_MS ? 'met' : 'NOT met'}`);
    console.log(`recent list drawn: ${list.toFixed(1)} ms (goal: under ${GOAL_LIST_MS} ms) ${list < GOAL_LIST_MS ? 'met' : 'NOT met'}`);
  } finally {
    await browser.close();
    await server.stop();
    rmSync(folder, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
