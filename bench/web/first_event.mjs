// Send to first event: from the click on Send in the home composer until the job page has drawn
// the job's first event, in headless Chromium against the real program with the fake runner. The
// page's requests, its event stream and the drawing are timed inside the page, so the median of
// each step shows where the time goes. Goal: median under 50 ms.
import { startServer, launch, openPage, closePage } from '../../tests/web/support.mjs';

const RUNS = Number(process.env.RUNS || 15);
const WARMUP = 2;
const GOAL_MS = 50;

// Installed before the page's own script: times every request, the job stream and the first row
// the chat draws after a click on Send.
function instrument() {
  const marks = (window.__marks = { requests: [] });
  const now = () => performance.now();
  const realFetch = window.fetch.bind(window);
  window.fetch = async (input, init) => {
    const entry = { url: String(input), method: (init && init.method) || 'GET', start: now() };
    marks.requests.push(entry);
    const response = await realFetch(input, init);
    entry.headers = now();
    const clone = response.clone();
    clone.text().then(() => { entry.end = now(); });
    return response;
  };
  const RealSource = window.EventSource;
  window.EventSource = class extends RealSource {
    constructor(url, options) {
      super(url, options);
      if (!String(url).includes('/api/jobs/')) return;
      const entry = { url: String(url), start: now() };
      marks.stream = entry;
      this.addEventListener('open', () => { entry.open = now(); });
      this.addEventListener('ev', () => { if (!entry.first) entry.first = now(); });
    }
  };
  window.addEventListener('hashchange', () => { marks.hash = now(); });
  new MutationObserver(() => {
    const chat = document.getElementById('chat');
    // The pulsing "working" line is not an event.
    const row = chat && Array.from(chat.children).find((c) => c.id !== 'workingLine');
    if (marks.click && !marks.drawn && row) {
      marks.drawn = now();
      marks.drawnKind = row.className;
    }
  }).observe(document, { childList: true, subtree: true });
}

const median = (xs) => {
  const s = xs.filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
  if (!s.length) return NaN;
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const fmt = (x) => (Number.isFinite(x) ? x.toFixed(1).padStart(6) : '     -');

async function oneRun(page, i) {
  await page.evaluate(() => { location.hash = '#/'; });
  await page.waitForSelector('#composer');
  await page.selectOption('#homeRunner', 'fake');
  await page.fill('#composer', `a page about owls, run ${i}`);
  await page.evaluate(() => {
    const m = window.__marks;
    m.requests = [];
    m.stream = null;
    m.hash = m.drawn = 0;
    m.click = performance.now();
    m.clickWall = Date.now();
    document.getElementById('sendBtn').click();
  });
  await page.waitForFunction(() => window.__marks.drawn > 0, null, { timeout: 10000 });
  const m = await page.evaluate(() => {
    const marks = window.__marks;
    // When the network had each answer, as opposed to when the page's script got to it.
    for (const r of marks.requests) {
      const e = performance.getEntriesByName(new URL(r.url, location.href).href).filter((x) => x.startTime >= r.start - 1)[0];
      if (e) Object.assign(r, { sent: e.requestStart || e.startTime, first: e.responseStart, done: e.responseEnd });
    }
    return marks;
  });
  const req = (test) => m.requests.find(test);
  const post = req((r) => r.method === 'POST' && r.url.endsWith('/api/jobs'));
  const view = req((r) => r.method === 'GET' && /\/api\/jobs\/[^/?]+$/.test(r.url));
  const log = req((r) => r.method === 'GET' && /\/api\/jobs\/[^/]+\/log$/.test(r.url));
  const s = m.stream || {};
  const rel = (x) => (x ? x - m.click : NaN);
  return {
    total: rel(m.drawn),
    postStart: rel(post && post.start),
    postServed: rel(post && post.done),
    postAnswered: rel(post && post.headers),
    hash: rel(m.hash),
    viewStart: rel(view && view.start),
    viewAnswered: rel(view && view.end),
    logStart: rel(log && log.start),
    logServed: rel(log && log.done),
    logAnswered: rel(log && log.end),
    streamStart: rel(s.start),
    streamOpen: rel(s.open),
    streamFirst: rel(s.first),
    kind: m.drawnKind,
  };
}

async function main() {
  const server = await startServer();
  const browser = await launch();
  try {
    const page = await openPage(browser, server, { init: instrument });
    const runs = [];
    for (let i = 0; i < WARMUP + RUNS; i++) {
      const r = await oneRun(page, i);
      if (i >= WARMUP) runs.push(r);
    }
    if (page.problems.length) throw new Error(page.problems.join('\n'));
    await closePage(page);
    const col = (k) => median(runs.map((r) => r[k]));
    console.log(`send to first event, ${RUNS} runs, fake runner, headless Chromium (ms after the click, medians)`);
    const steps = [
      ['POST /api/jobs sent', 'postStart'], ['POST /api/jobs received', 'postServed'],
      ['POST /api/jobs read by the page', 'postAnswered'],
      ['page changed (hash)', 'hash'], ['GET /api/jobs/{id} sent', 'viewStart'],
      ['GET /api/jobs/{id} read', 'viewAnswered'], ['GET log sent', 'logStart'],
      ['GET log received', 'logServed'], ['GET log read by the page', 'logAnswered'],
      ['job stream opened (request)', 'streamStart'], ['job stream open', 'streamOpen'],
      ['job stream first event', 'streamFirst'], ['first event drawn', 'total'],
    ];
    for (const [name, key] of steps) console.log(`  ${name.padEnd(30)} ${fmt(col(key))}`);
    const totals = runs.map((r) => r.total).sort((a, b) => a - b);
    const med = median(totals);
    console.log(`  first row drawn: ${[...new Set(runs.map((r) => r.kind))].join(', ')}`);
    console.log(`  range ${totals[0].toFixed(1)}–${totals.at(-1).toFixed(1)} ms`);
    console.log(`send to first event: median ${med.toFixed(1)} ms (goal: under ${GOAL_MS} ms) ${med < GOAL_MS ? 'met' : 'NOT met'}`);
  } finally {
    await browser.close();
    await server.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
