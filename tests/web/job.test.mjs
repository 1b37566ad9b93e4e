// The job page drawn from a job's log and stream. The job routes are answered inside the browser
// from a small recorded job, so each rule of the drawing shows on its own.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { server, browser, shareServerAndBrowser, openPage, closePage, artifact } from './support.mjs';
import { LOG, STREAM, VIEW, TS, routeJob } from './recorded-job.mjs';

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
  assert.match(texts[0], /Style: Quiet studio\n• studio or person name: Ink & Co\n• pages: single page\n\nWarm colours\n📎 1 attached file$/);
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
  // The count agrees with the file list, which leaves the manifest out.
  assert.equal(await page.locator('.ev-row', { hasText: 'Version v1' }).locator('.ev-sub').textContent(), '2 files');
  // A change request shows the user's whole text, blank lines included.
  assert.equal(await page.locator('.bubble.user').nth(1).locator('.b-text').textContent(), 'Make it blue\n\nand bigger');
  assert.match(chat, /↑ 12,345 tokens · ↓ 678 tokens · \$0\.0123/);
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

// Claude Code's permission questions as the program stores them: the tool's input re-written by
// the record writer, quotes, apostrophes, '&', '<' and every Vietnamese letter escaped.
const RECORDED_CLAUDE_APPROVALS = [
  { jobId: 'j1', id: 'p1', action: 'Bash', detail: '{"command":"python3 -c \\u0022import pathlib,re; t=pathlib.Path(\\u0027output/index.html\\u0027).read_text(); print(len(re.findall(\\u0027\\u003Ch1\\u0027, t)))\\u0022 \\u0026\\u0026 grep -c \\u0022B\\u00E1nh m\\u00EC \\u0026 c\\u00E0 ph\\u00EA\\u0022 output/index.html","description":"\\u0110\\u1EBFm ti\\u00EAu \\u0111\\u1EC1"}' },
  { jobId: 'j1', id: 'p2', action: 'Write', detail: '{"file_path":"/home/user/Wrenfold/jobs/j1/output/index.html","content":"\\u003Ch1\\u003EB\\u00E1nh m\\u00EC \\u0026 c\\u00E0 ph\\u00EA\\u003C/h1\\u003E\\n\\u003Cp\\u003E\\u0022Ngon\\u0022 \\u0027th\\u1EADt\\u0027\\u003C/p\\u003E\\n"}' },
  { jobId: 'j1', id: 'p3', action: 'Edit', detail: '{"file_path":"output/index.html","old_string":"\\u003Ch1\\u003ECaf\\u00E9\\u003C/h1\\u003E","new_string":"\\u003Ch1\\u003EC\\u00E0 ph\\u00EA \\u0026 tr\\u00E0\\u003C/h1\\u003E","replace_all":false}' },
  { jobId: 'j1', id: 'p4', action: 'WebFetch', detail: '{"url":"https://example.com/?a=1\\u0026b=2","prompt":"T\\u00F3m t\\u1EAFt \\u0022m\\u00F3n \\u0103n\\u0022"}' },
];

test('approvals: a Claude Code card shows the input as a person writes it', async () => {
  const { page } = await jobPage({ approvals: RECORDED_CLAUDE_APPROVALS });
  await page.waitForSelector('.approval');
  const cards = await page.locator('.approval pre').allTextContents();
  assert.deepEqual(cards, [
    'python3 -c "import pathlib,re; t=pathlib.Path(\'output/index.html\').read_text(); print(len(re.findall(\'<h1\', t)))" && grep -c "Bánh mì & cà phê" output/index.html',
    '/home/user/Wrenfold/jobs/j1/output/index.html\n\n<h1>Bánh mì & cà phê</h1>\n<p>"Ngon" \'thật\'</p>\n',
    'output/index.html\n\nReplace:\n<h1>Café</h1>\nWith:\n<h1>Cà phê & trà</h1>',
    '{\n  "url": "https://example.com/?a=1&b=2",\n  "prompt": "Tóm tắt \\"món ăn\\""\n}',
  ]);
  assert.equal(await page.locator('.approval h1, .approval p').count(), 0);
  await page.locator('.approval').first().screenshot({ path: artifact('approval-card-readable.png') });
  await page.locator('#approvals').screenshot({ path: artifact('approval-cards.png') });
  // What is sent back is only the answer; the stored detail is not touched.
  const answered = page.waitForRequest((r) => r.url().endsWith('/api/approvals/p1') && r.method() === 'POST');
  await page.click('.approval[data-i="0"] [data-a="once"]');
  assert.deepEqual((await answered).postDataJSON(), { allow: true, always: false });
  assert.deepEqual(page.problems, []);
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

test('a job that ended without files says so', async () => {
  const page = await openPage(browser, server);
  const failed = { kind: 'job/finished', seq: 100, ts: TS, turn: 1, status: 'Failed', message: 'Agent error' };
  await routeJob(page, { view: { ...VIEW, status: 'Failed', versions: 0 }, stream: [failed] });
  await page.evaluate(() => { location.hash = '#/job/j1'; });
  await page.waitForSelector('.finished');
  assert.equal(await page.textContent('#viewer .placeholder'), 'The job ended without results.');
  assert.deepEqual(page.problems, []);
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
  // The button is held as the upload starts, which can be before the request reaches the route.
  for (let i = 0; i < 150 && !held; i++) await page.waitForTimeout(20);
  assert.equal(held, 1);
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => true);
  for (let i = 0; i < 150 && !aborted.length; i++) await page.waitForTimeout(20);
  assert.equal(aborted.length, 1);
  await closePage(page);
});

// What real agents print, drawn one row per fact: turns of one session report its running totals,
// an ACP agent names its tools by whole commands and echoes each decision, a rejected key is told
// twice and ends with an empty usage.
test('a real agent\'s turns: usage per turn, the job total once, short titles, one row per fact', async () => {
  let seq = 100;
  const e = (kind, turn, fields) => ({ kind, seq: ++seq, ts: TS, turn, ...fields });
  const command = 'python3 -c "import re; print(re.findall(r\'[a-z]+\', open(\'/tmp/jobs/j1/output/index.html\').read()))" && ls -la /tmp/jobs/j1/output/assets/images/very/deep/folder';
  const stream = [
    e('turn/start', 1, { runner: 'claude-code', sessionId: 's-1' }),
    e('tool/call', 1, { id: 'w1', name: 'Write', input: '{"file_path":"/tmp/jobs/j1/output/index.html","content":"<h1>x</h1>"}' }),
    e('tool/call', 1, { id: 'a1', name: command, input: '{}', toolKind: 'execute' }),
    e('approval/asked', 1, { id: 'q9', action: 'Write', detail: 'output/index.html' }),
    e('approval/decided', 1, { id: 'q9', outcome: 'AllowedOnce', by: 'user' }),
    e('runner/notice', 1, { level: 'approval', text: 'allowed: Write' }),
    e('usage', 1, { inputTokens: 1000, outputTokens: 100, cacheReadTokens: 0, costUsd: 0.0371, sessionTotal: true }),
    e('prompt/assembled', 2, { text: 'Change request from the user:\nmore\n\nKeep the deliverables in ./output/.', isFollowup: true }),
    e('turn/start', 2, { runner: 'claude-code', sessionId: 's-1' }),
    e('usage', 2, { inputTokens: 2500, outputTokens: 300, cacheReadTokens: 0, costUsd: 0.0518, sessionTotal: true }),
    e('prompt/assembled', 3, { text: 'Change request from the user:\nagain\n\nKeep the deliverables in ./output/.', isFollowup: true }),
    e('turn/start', 3, { runner: 'codex', sessionId: 't-9' }),
    e('runner/notice', 3, { level: 'error', text: 'unexpected status 401 Unauthorized' }),
    e('runner/notice', 3, { level: 'error', text: 'unexpected status 401 Unauthorized' }),
    e('usage', 3, { inputTokens: 0, outputTokens: 0, cacheReadTokens: 0, costUsd: 0 }),
    e('turn/end', 3, { stop: 'Error', message: 'unexpected status 401 Unauthorized' }),
    e('job/finished', 3, { status: 'Failed', message: 'Agent error' }),
  ];
  const view = { ...VIEW, status: 'Failed', inputTokens: 2500, outputTokens: 300, cacheReadTokens: 0, costUsd: 0.0518 };
  const page = await openPage(browser, server, { width: 1100 });
  await routeJob(page, { view, stream });
  await page.evaluate(() => { location.hash = '#/job/j1'; });
  await page.waitForSelector('.finished.err');
  const usage = await page.locator('#chat .usage').allTextContents();
  assert.deepEqual(usage.slice(-2), ['↑ 1,000 tokens · ↓ 100 tokens · $0.0371', '↑ 1,500 tokens · ↓ 200 tokens · $0.0147']);
  assert.equal(await page.textContent('#jobTotal'), 'Job total: ↑ 2,500 tokens · ↓ 300 tokens · $0.0518');
  assert.equal(await page.locator('#jobHead:has-text("0.0518")').count(), 0);
  // Paths in the workspace read relative to it.
  assert.equal(await page.locator('.ev-row:has(.ev-title:text-is("Write"))').locator('.ev-sub').textContent(), 'output/index.html');
  // A whole command as a title is cut to its box; its icon is the kind's, the arrow stays.
  const acp = page.locator('.ev-row', { hasText: 're.findall' });
  const box = await acp.evaluate((el) => {
    const title = el.querySelector('.ev-title');
    const chev = el.querySelector('.chev').getBoundingClientRect();
    return { cut: title.scrollWidth > title.clientWidth, fits: title.getBoundingClientRect().right <= el.getBoundingClientRect().right,
      chev: chev.width > 0 && chev.right <= el.getBoundingClientRect().right, icon: el.querySelector('.ev-head > svg path').getAttribute('d') };
  });
  assert.deepEqual(box, { cut: true, fits: true, chev: true, icon: 'M4 17l6-6-6-6M12 19h8' });
  assert.doesNotMatch(await acp.locator('.ev-title').textContent(), /\/tmp\/jobs\/j1\//);
  // One row per fact.
  assert.equal(await page.locator('.ev-row', { hasText: 'allowed: Write' }).count(), 0);
  assert.equal(await page.locator('.ev-row', { hasText: 'Allowed' }).count(), 2);
  assert.equal(await page.locator('.ev-row', { hasText: '401 Unauthorized' }).count(), 1);
  assert.equal(await page.locator('.ev-row', { hasText: '401 Unauthorized' }).locator('.ev-title').textContent(), 'Agent error');
  assert.equal(await page.locator('#chat .usage').count(), 2);
  await page.screenshot({ path: artifact('job-real-agents.png') });
  assert.deepEqual(page.problems, []);
  await closePage(page);
});

test('another job\'s permission toast goes once the request is answered', async () => {
  let approvals = [
    { jobId: 'j1', id: 'p1', action: 'Bash', detail: 'npm install' },
    { jobId: 'other', id: 'p2', action: 'Write', detail: 'x' },
  ];
  const page = await openPage(browser, server);
  await routeJob(page, { approvals: [] });
  await page.route('**/api/approvals', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(approvals) }));
  await page.evaluate(() => { location.hash = '#/job/j1'; });
  await page.waitForSelector('.approval');
  await page.waitForSelector('.toast.click');
  // Both requests get answered: this one here, the other job's elsewhere.
  approvals = [];
  await page.click('.approval [data-a="once"]');
  await page.waitForSelector('.toast.click', { state: 'detached', timeout: 3000 });
  assert.equal(await page.locator('.approval').count(), 0);
  await closePage(page);
});
