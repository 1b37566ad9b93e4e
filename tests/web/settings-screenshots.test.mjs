// Screenshots of the settings tabs and the music library in both languages, for a person to look
// at (no pixel comparisons). Kept under build/web-artifacts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launch, openPage, closePage, setState, artifact, NO_HOST } from './support.mjs';

let server;
let browser;
before(async () => {
  if (NO_HOST) return;
  server = await startServer({ scripted: true });
  browser = await launch();
  const slash = [{ name: '/status', action: 'status', key: 'status' }, { name: '/usage', action: 'print', key: 'usage' },
    { name: '/model', action: 'model', key: 'model' }, { name: '/resume', action: 'terminal', key: 'resume' }];
  const agentBase = { installed: true, version: '2.0.1', login: 'in', account: 'me@example.org', state: 'idle', log: [], error: null, url: null,
    installKind: 'Script', installSource: 'https://vendor.example/install.sh', noteKey: null, canDeviceLogin: true, logoutUnverified: false,
    freeModel: false, model: '', effort: '', slash };
  const tool = (id, extra) => ({ id, name: id, description: '', required: true, installed: false, path: null, source: null, size: 83886080,
    outdated: false, state: 'idle', received: 0, total: 0, error: null, ...extra });
  await setState(server, {
    set: {
      '/api/agents': [
        { ...agentBase, id: 'claude-code', name: 'Claude Code', noteKey: 'ag.claudeRoot' },
        { ...agentBase, id: 'codex', name: 'Codex', login: 'out', state: 'login', url: 'https://auth.example/device', log: ['Waiting for the browser…'] },
        { ...agentBase, id: 'agy', name: 'agy', installed: false, login: 'unknown', installKind: 'Npm', installSource: '@example/agy' },
      ],
      '/api/agents/codex/models': [],
      '/api/agents/claude-code/models': [{ id: 'opus', name: 'Opus', efforts: [], defaultEffort: null }],
      '/api/update': { current: '1.0.0', latest: '1.1.0', state: 'ready', notes: 'Faster start', received: 0, total: 0, error: null, checkedAt: null, ready: true, blocker: null },
      '/api/skills-sync': { enabled: true, revision: 'abc123', lastChecked: '2026-03-01T10:00:00Z', last: { changed: false, notModified: true, error: null } },
      '/api/credentials': [],
      '/api/tools': [
        tool('ffmpeg', { state: 'downloading', received: 41943040, total: 83886080 }),
        tool('node', { installed: true, path: '/usr/bin/node', source: 'system' }),
        tool('python', { required: false, size: 31457280 }),
        tool('hyperframes', { state: 'error', error: 'checksum mismatch' }),
        tool('piper', { required: false, description: 'Free offline narration voice for Vietnamese videos' }),
      ],
      '/api/doctor': { runners: [], tools: [{ name: 'chromium', ok: true, detail: '/usr/bin/chromium' }, { name: 'git-bash', ok: false, detail: 'bash not found' }], credentials: [], skillsRoots: [], jobsRoot: '/home/me/Wrenfold/jobs' },
      '/api/diagnostics': { skills: [{}, {}, {}], problems: [{ path: 'video/odd/SKILL.md', message: 'missing title' }], complete: true },
      '/api/diagnostics/requirements': [
        { kind: 'ffmpeg', name: 'ffmpeg', text: '', requiredBy: 4, optionalFor: 0, ok: false, detail: 'not found on PATH', toolId: 'ffmpeg', fallback: false },
        { kind: 'node', name: 'node', text: '', requiredBy: 2, optionalFor: 1, ok: true, detail: 'v20', toolId: 'node', fallback: false },
        { kind: 'env', name: 'FAL_KEY', text: '', requiredBy: 0, optionalFor: 2, ok: false, detail: 'not set', toolId: null, fallback: false },
        { kind: 'python', name: 'python', text: '', requiredBy: 1, optionalFor: 0, ok: false, detail: 'python3 missing', toolId: 'python', fallback: true },
      ],
      '/api/music': {
        available: true, revision: 'r7', error: 'timeout', license: { text: 'Tracks are free to use in your videos.', textVi: 'Các bản nhạc được dùng miễn phí trong video.', poweredBy: 'Powered by Tones' },
        tracks: [
          { id: 't1', title: 'Calm Morning', moods: ['calm'], genre: 'Lo-fi', bpm: 84, duration: 95, energy: 0.3, size: 1, cached: true },
          { id: 't2', title: 'Night Drive', moods: ['dark', 'epic'], genre: 'Synthwave', bpm: 118, duration: 142, energy: 0.8, size: 1, cached: false },
        ],
      },
    },
  });
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

for (const [lang, locale] of [['en', 'en-US'], ['vi', 'vi-VN']]) {
  test(`settings and music screenshots ${lang}`, { skip: NO_HOST }, async () => {
    await fetch(`${server.base}/api/preferences`, { method: 'PUT', headers: { 'X-Wrenfold-Token': server.token }, body: JSON.stringify({ language: lang }) });
    const page = await openPage(browser, server, { locale });
    for (const tab of ['general', 'agents', 'keys', 'diag']) {
      await page.keyboard.press('Control+,');
      await page.click(`[data-tab="${tab}"]`);
      await page.waitForSelector(`#setPane[data-tab="${tab}"] :is(.set-row, .agent-card)`);
      await page.waitForTimeout(300);
      if (tab === 'agents') {
        // The server's note is shown as text in the page's language, never as its key.
        const note = await page.textContent('.agent-card[data-agent="claude-code"] .notice');
        assert.match(note, lang === 'vi' ? /root.*An toàn/ : /root.*Safe or Standard/);
      }
      if (tab === 'diag') {
        // Every description in the page's language; no Git Bash check on Linux.
        const piper = await page.textContent('.tool-row[data-tool="piper"] .grow > .small');
        if (lang === 'vi') assert.match(piper, /^Giọng đọc/);
        else assert.equal(piper, 'Free offline narration voice for Vietnamese videos');
        assert.equal(await page.locator('#setPane .set-row:has-text("git-bash")').count(), 0);
      }
      await page.screenshot({ path: artifact(`settings-${tab}-${lang}.png`) });
      await page.evaluate(() => { const p = document.querySelector('#setPane'); p.scrollTop = p.scrollHeight; });
      await page.screenshot({ path: artifact(`settings-${tab}-${lang}-end.png`) });
      await page.keyboard.press('Escape');
    }
    await page.evaluate(() => { location.hash = '#/music'; });
    await page.waitForSelector('.track');
    await page.click('.license summary');
    await page.screenshot({ path: artifact(`music-${lang}.png`) });
    assert.deepEqual(page.problems, []);
    await closePage(page);
  });
}
