// The job page drawn from a job's log and stream. The job routes are answered inside the browser
// from a small recorded job, so each rule of the drawing shows on its own.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { server, browser, shareServerAndBrowser, openPage, closePage } from './support.mjs';
import { LOG, STREAM, VIEW, routeJob } from './recorded-job.mjs';

shareServerAndBrowser();

async function jobPage(options = {}) {
  const page = await openPage(browser, server);
  const calls = await routeJob(page, options);
  await page.evaluate(() => { location.hash = '#/job/j1'; });
  await page.waitForSelector('.finished');
  return { page, calls };
}

test('the log and the stream draw each event once, in their rows', async () => {
  const { page, calls } = await jobPage();
  const texts = await page.locator('#chat > *').allInnerTexts();
  const chat = texts.join('\n---\n');
  // The first bubble: style, inputs, options, prompt and attachments.
  assert.match(texts[0], /Style: Quiet studio\n• studio or person name: Ink & Co\n• pages: single page\n\nWarm colours\n📎 1 attached file\(s\)/);
  // Streamed fragments make one block; a tool call in between starts the next one.
  const agent = await page.locator('.bubble.agent').allTextContents();
  assert.deepEqual(agent, ['Hello <img src=x id=pwn>', 'after the tool']);
  assert.equal(await page.locator('#pwn').count(), 0);
  // The result joins its call; an orphan result gets a row of its own.
  const call = page.locator('.ev-row', { hasText: 'Bash' }).first();
  assert.equal(await call.locator('.ev-sub').textContent(), 'ls output');
  assert.equal(await call.locator('.ev-body').textContent(), '▸ {"command":"ls output"}\n\n◂ index.html');
  assert.equal(await page.locator('.ev-row', { hasText: 'orphan result' }).count(), 1);
  // Standard-error lines collect in one row.
  assert.equal(await page.locator('.ev-row', { hasText: 'CLI log' }).locator('.ev-sub').textContent(), '2 lines');
  // Decisions are matched by id and say who decided.
  const rows = await page.locator('.ev-row .ev-sub').allTextContents();
  assert.ok(rows.includes('Write — allowed for the whole job'), rows.join('|'));
  assert.ok(rows.includes('Bash — no window was open to ask you'), rows.join('|'));
  // The replayed overlap drew nothing twice.
  assert.equal(await page.locator('.ev-row', { hasText: 'Loop guard' }).count(), 1);
  assert.equal((chat.match(/Version v1/g) || []).length, 1);
  // A change request shows the user's whole text, blank lines included.
  assert.equal(await page.locator('.bubble.user').nth(1).locator('.b-text').textContent(), 'Make it blue\n\nand bigger');
  assert.match(chat, /↑ 12,345 token · ↓ 678 token · \$0\.0123/);
  assert.equal(await page.locator('.finished .b-text').textContent(), 'Done\nsecond line');
  // The page knew nothing of j1 before: its stream replays from the start.
  assert.ok(calls.some(([m, p]) => m === 'GET' && p === '/api/jobs/j1/events?from=0'), JSON.stringify(calls));
  assert.deepEqual(page.problems, []);
  await closePage(page);
});

test('the stream opens while the stored log is still being read, and nothing is drawn twice', async () => {
  const page = await openPage(browser, server);
  const calls = await routeJob(page);
  // The log is answered only once the stream was asked for: a page that waited for the log
  // before opening its stream would never draw anything.
  let streamAsked;
  const asked = new Promise((resolve) => { streamAsked = resolve; });
  page.on('request', (r) => { if (r.url().includes('/api/jobs/j1/events')) streamAsked(); });
  await page.route('**/api/jobs/j1/log', async (route) => {
    await asked;
    await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(LOG) });
  });
  await page.evaluate(() => { location.hash = '#/job/j1'; });
  await page.waitForSelector('.finished');
  assert.equal(await page.locator('.ev-row', { hasText: 'Loop guard' }).count(), 1);
  assert.equal(await page.locator('.bubble.user').count(), 2);
  assert.equal(await page.locator('.ev-row', { hasText: 'Version' }).count(), 1);
  assert.ok(calls.some(([m, p]) => m === 'GET' && p === '/api/jobs/j1/events?from=0'), JSON.stringify(calls));
  assert.deepEqual(page.problems, []);
  await closePage(page);
});

test('a job the list names streams from after the last event the list knew of', async () => {
  const page = await openPage(browser, server);
  const calls = await routeJob(page);
  // The list's row of the job: its stored log reaches seq 19 at least.
  await page.route('**/api/jobs', (route) => (route.request().method() === 'GET'
    ? route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify([{ ...VIEW, lastSeq: 19 }]) })
    : route.fallback()));
  await page.reload();
  await page.waitForSelector('#sessions .session');
  await page.click('#sessions .session');
  await page.waitForSelector('.finished');
  assert.ok(calls.some(([m, p]) => m === 'GET' && p === '/api/jobs/j1/events?from=19'), JSON.stringify(calls));
  assert.equal(await page.locator('.ev-row', { hasText: 'Loop guard' }).count(), 1);
  assert.equal((await page.locator('#chat').innerText()).match(/Version v1/g).length, 1);
  await closePage(page);
});

test('results: versions, the chosen file in a sandboxed frame, checks and open requests', async () => {
  const { page, calls } = await jobPage();
  await page.waitForSelector('#viewer iframe');
  assert.equal(await page.getAttribute('#viewer iframe', 'sandbox'), 'allow-scripts allow-popups allow-forms');
  assert.match(await page.getAttribute('#viewer iframe', 'src'), /files\/j1\/versions\/v1\/index\.html$/);
  assert.deepEqual(await page.locator('.file-row .f-name').allTextContents(), ['index.html', 'image.png']);
  assert.equal(await page.locator('.file-row', { hasText: 'image.png' }).locator('.small').textContent(), '1200×630');
  await page.click('.file-row:has-text("image.png")');
  await page.waitForSelector('#viewer img');
  const open = page.waitForRequest((r) => r.url().includes('/api/jobs/j1/open?'));
  await page.click('.file-row:has-text("image.png") .f-open');
  assert.equal(new URL((await open).url()).search, '?path=versions%2Fv1%2Fimage.png');
  assert.match(await page.textContent('#checks'), /Notes: All good/);
  assert.equal(await page.textContent('#wsPath'), '/tmp/jobs/j1');
  // Fork the chosen version and land on the new job.
  await page.click('#forkBtn');
  await page.waitForFunction(() => location.hash === '#/job/j2');
  assert.ok(calls.some(([m, p]) => m === 'POST' && p === '/api/jobs/j1/fork?version=1'));
  await closePage(page);
});

test('approvals: this job listed with its answers, another job announced once', async () => {
  const approvals = [
    { jobId: 'j1', id: 'p1', action: 'Bash', detail: 'npm install' },
    { jobId: 'other', id: 'p2', action: 'Write <b>', detail: 'x' },
  ];
  const { page, calls } = await jobPage({ approvals });
  await page.waitForSelector('.approval');
  assert.equal(await page.textContent('.approval .ap-title'), ' Agent requests permission: Bash');
  assert.equal(await page.textContent('.approval pre'), 'npm install');
  await page.waitForSelector('.toast.click');
  assert.equal(await page.textContent('.toast.click'), 'An agent is asking for permission in another job: Write <b> — click to open');
  const answered = page.waitForRequest((r) => r.url().endsWith('/api/approvals/p1') && r.method() === 'POST');
  const redrawn = page.waitForResponse((r) => r.url().endsWith('/api/approvals') && r.request().method() === 'GET');
  await page.click('.approval [data-a="all"]');
  const answer = await answered;
  assert.deepEqual(answer.postDataJSON(), { allow: true, always: true });
  assert.equal(answer.headers()['content-type'], 'application/json');
  await redrawn;
  // The answer redraws the list; the other job is not announced again.
  assert.equal(await page.locator('.toast.click').count(), 1);
  await closePage(page);
});

test('a running job: stop shown, sending and deleting locked, a working line', async () => {
  // A running job has not finished: its stream stops before the last event.
  const page = await openPage(browser, server);
  await routeJob(page, { view: { ...VIEW, status: 'Running' }, stream: STREAM.slice(0, -1) });
  await page.evaluate(() => { location.hash = '#/job/j1'; });
  await page.waitForSelector('.turn-sep');
  assert.equal(await page.isVisible('#stopBtn'), true);
  assert.equal(await page.isDisabled('#delBtn'), true);
  assert.equal(await page.isDisabled('#editBrief'), true);
  await page.fill('#followup', 'more');
  assert.equal(await page.isDisabled('#sendFollowup'), true);
  assert.equal(await page.textContent('#dockHint'), 'Agent is working…');
  assert.equal(await page.locator('#chat > *').last().getAttribute('id'), 'workingLine');
  const cancel = page.waitForRequest((r) => r.url().endsWith('/api/jobs/j1/cancel'));
  await page.click('#stopBtn');
  assert.equal((await cancel).method(), 'POST');
  await closePage(page);
});

test('a finished job takes a change request with Enter', async () => {
  const { page, calls } = await jobPage();
  assert.equal(await page.textContent('#dockHint'), 'Continues in the same agent session');
  await page.fill('#followup', '  darker please ');
  await page.focus('#followup');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelector('#followup').value === '');
  const sent = calls.find(([m, p]) => m === 'POST' && p === '/api/jobs/j1/followup');
  assert.deepEqual(JSON.parse(sent[2]), { message: 'darker please', confirmFullAccess: false });
  await closePage(page);
});

test('an unknown job shows its message', async () => {
  const page = await openPage(browser, server);
  await page.route('**/api/jobs/nope', (route) => route.fulfill({ status: 404, body: '' }));
  await page.evaluate(() => { location.hash = '#/job/nope'; });
  await page.waitForSelector('.empty');
  assert.equal(await page.textContent('.empty'), 'Job not found');
  await closePage(page);
});

test('edit brief: fields from the style, paste and drop upload, close stops uploads, the exact body', async () => {
  const { page, calls } = await jobPage();
  let held = 0;
  await page.route('**/api/uploads?name=*', (route) => {
    const name = new URL(route.request().url()).searchParams.get('name');
    // One upload never finishes: closing the dialog must cut it off.
    if (name === 'slow.bin') {
      held++;
      return undefined;
    }
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ token: 'tok-' + name, fileName: name, bytes: 1 }) });
  });
  const aborted = [];
  page.on('requestfailed', (r) => { if (r.url().includes('slow.bin')) aborted.push(r.failure().errorText); });
  await page.click('#editBrief');
  await page.waitForSelector('#editForm');
  assert.equal(await page.inputValue('[data-in="studio_or_person_name"]'), 'Ink & Co');
  assert.equal(await page.inputValue('[data-opt="pages"]'), 'single page');
  assert.equal(await page.inputValue('#editPrompt'), 'Warm colours');
  assert.equal(await page.locator('[data-in]').count(), 4);
  assert.match(await page.getAttribute('.field:has(.dropzone) .help-i', 'data-tip'),
    /^This style uses: Your logo; Photos of the work or the team\. Earlier files are kept/);
  // Paste anywhere in the form, then drop on the zone.
  await page.evaluate(() => {
    const dt = new DataTransfer();
    dt.items.add(new File(['p'], 'pasted.png', { type: 'image/png' }));
    document.querySelector('#editPrompt').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
    const drop = new DataTransfer();
    drop.items.add(new File(['d'], 'dropped.jpg'));
    document.querySelector('#editForm .dropzone').dispatchEvent(new DragEvent('drop', { dataTransfer: drop, bubbles: true, cancelable: true }));
  });
  await page.waitForFunction(() => document.querySelectorAll('#editChips .chip').length === 3);
  // Remove the earlier file, clear one field, change another.
  await page.click('#editChips .chip-x[aria-label="Remove a.png"]');
  await page.fill('[data-in="studio_or_person_name"]', '  Ink and Co ');
  await page.fill('[data-in="what_you_do_in_one_or_two_senten"]', 'Letterpress');
  await page.click('#editRun');
  await page.waitForSelector('#editForm', { state: 'detached' });
  const sent = calls.find(([m, p]) => m === 'POST' && p === '/api/jobs/j1/followup');
  assert.deepEqual(JSON.parse(sent[2]), {
    message: 'Update the result using the revised brief.', confirmFullAccess: false,
    brief: {
      prompt: 'Warm colours', inputs: { studio_or_person_name: 'Ink and Co', what_you_do_in_one_or_two_senten: 'Letterpress' },
      options: { pages: 'single page' }, attachments: [], uploads: ['tok-pasted.png', 'tok-dropped.jpg'],
    },
  });

  // A slow upload holds the run button and is stopped when the dialog closes.
  await page.click('#editBrief');
  await page.waitForSelector('#editForm');
  await page.setInputFiles('#editForm input[type=file]', { name: 'slow.bin', mimeType: 'application/octet-stream', buffer: Buffer.from('x') });
  await page.waitForFunction(() => document.querySelector('#editRun').disabled);
  assert.equal(held, 1);
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => true);
  for (let i = 0; i < 150 && !aborted.length; i++) await page.waitForTimeout(20);
  assert.equal(aborted.length, 1);
  await closePage(page);
});
