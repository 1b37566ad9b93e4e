// Starts the program (or, while it has no serve mode, the web test host) on a free loopback port with
// temporary folders, and drives Debian's chromium through playwright-core. Pages collect every
// console error, page error and failed request so each test can insist there were none.
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { existsSync, mkdtempSync, mkdirSync, rmSync, writeFileSync, chmodSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { randomBytes } from 'node:crypto';
import { fileURLToPath } from 'node:url';
import { before, after } from 'node:test';
import { chromium } from 'playwright-core';

export const ROOT = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const BUILD = process.env.WF_BUILD_DIR || join(ROOT, 'build', 'default');
export const PROGRAM = process.env.WF_PROGRAM || join(BUILD, 'wrenfold');
const HOST = join(BUILD, 'tests', 'tools', 'web_host');
export const TOOLS = join(BUILD, 'tests', 'tools');
export const TONE = join(ROOT, 'tests', 'web', 'fixtures', 'tone.mp3');
export const ARTIFACTS = process.env.WF_WEB_ARTIFACTS || join(ROOT, 'build', 'web-artifacts');

// Job routes, the fake runner and the event log exist only in the real serve mode.
export const HAS_SERVE = existsSync(PROGRAM);
export const NO_SERVE = HAS_SERVE ? false : 'needs `wrenfold serve` (the program is not built yet)';
// Scripted stand-ins of the management routes (agents, tools, updates, music) exist only in the web
// test host, which the tests of those pages start with `scripted: true`.
export const NO_HOST = existsSync(HOST) ? false : 'needs the web test host (tool_web_host)';

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function waitForPort(port, child, ms = 20000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (child.exitCode !== null) throw new Error(`server exited with ${child.exitCode}`);
    try {
      const r = await fetch(`http://127.0.0.1:${port}/api/health`);
      await r.arrayBuffer();
      return;
    } catch {
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  throw new Error('server did not start');
}

// Writes style folders: { 'web/name/SKILL.md': text, ... } under a fresh root.
export function writeStyles(files) {
  const root = mkdtempSync(join(tmpdir(), 'wf-styles-'));
  for (const [rel, text] of Object.entries(files)) {
    mkdirSync(dirname(join(root, rel)), { recursive: true });
    writeFileSync(join(root, rel), text);
  }
  return root;
}

// A fresh home and XDG folders for one program, under a new temporary folder `home`.
export function programFolders(prefix) {
  const home = mkdtempSync(join(tmpdir(), prefix));
  const dirs = {};
  for (const d of ['home', 'config', 'data', 'cache', 'runtime']) {
    dirs[d] = join(home, d);
    mkdirSync(dirs[d], { recursive: true });
  }
  chmodSync(dirs.runtime, 0o700);
  return { home, dirs };
}

// The program's environment: the stand-in tools first on PATH, its own folders, the token, and a
// skills feed on its own port that answers nothing.
export function programEnv(dirs, token, port) {
  return {
    ...process.env,
    PATH: `${TOOLS}:${process.env.PATH}`,
    HOME: dirs.home,
    XDG_CONFIG_HOME: dirs.config,
    XDG_DATA_HOME: dirs.data,
    XDG_CACHE_HOME: dirs.cache,
    XDG_RUNTIME_DIR: dirs.runtime,
    WRENFOLD_TOKEN: token,
    WRENFOLD_SKILLS_FEED: `http://127.0.0.1:${port}/no-feed`,
  };
}

export async function startServer({ skills = join(ROOT, 'skills'), preferences = null, args = [], scripted = false } = {}) {
  const { home, dirs } = programFolders('wf-web-');
  if (preferences) {
    mkdirSync(join(dirs.config, 'Wrenfold'), { recursive: true });
    writeFileSync(join(dirs.config, 'Wrenfold', 'preferences.json'), JSON.stringify(preferences));
    writeFileSync(join(dirs.data, 'preferences.json'), JSON.stringify(preferences));
  }
  const token = randomBytes(16).toString('hex');
  const port = await freePort();
  const env = programEnv(dirs, token, port);
  let child;
  let base;
  if (HAS_SERVE && !scripted) {
    child = spawn(PROGRAM, ['serve', '--no-open', '--port', String(port), '--skills', skills, ...args], {
      env, stdio: ['pipe', 'pipe', 'pipe'],
    });
    base = `http://127.0.0.1:${port}`;
  } else {
    child = spawn(HOST, ['--skills', skills, '--data', dirs.data, '--audio', TONE], { env, stdio: ['pipe', 'pipe', 'pipe'] });
    const line = await new Promise((resolve, reject) => {
      let out = '';
      child.stdout.on('data', (d) => {
        out += d;
        const m = /http:\/\/127\.0\.0\.1:\d+/.exec(out);
        if (m) resolve(m[0]);
      });
      child.once('exit', (code) => reject(new Error(`web host exited with ${code}`)));
    });
    base = line;
  }
  let log = '';
  child.stderr.on('data', (d) => { log += d; });
  await waitForPort(Number(new URL(base).port), child);
  const stop = async () => {
    if (child.exitCode === null) {
      child.stdin.end();
      child.kill('SIGTERM');
      await new Promise((r) => { child.once('exit', r); setTimeout(r, 5000); });
    }
    rmSync(home, { recursive: true, force: true });
  };
  return { base, url: `${base}/?t=${token}`, token, dirs, stop, log: () => log };
}

export async function launch() {
  const args = ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run', '--autoplay-policy=no-user-gesture-required'];
  return chromium.launch({ executablePath: process.env.WF_CHROMIUM || '/usr/bin/chromium', args });
}

// One program and one browser for a test file: started before its first test, stopped after its
// last. `server` and `browser` are live bindings, set once the `before` hook has run. A scripted
// host is not started when its program is not built (its tests skip with NO_HOST).
export let server;
export let browser;
export function shareServerAndBrowser(options = {}) {
  before(async () => {
    if (options.scripted && NO_HOST) return;
    server = await startServer(options);
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });
}

// A page that records console errors, page errors and failed requests in page.problems.
export async function openPage(browser, server, { width = 1360, height = 880, locale = 'en-US', init = null, colorScheme = 'light' } = {}) {
  const context = await browser.newContext({
    viewport: { width, height }, locale, colorScheme, permissions: ['clipboard-read', 'clipboard-write'],
  });
  if (init) await context.addInitScript(init);
  const page = await context.newPage();
  page.problems = [];
  page.on('console', (m) => { if (m.type() === 'error') page.problems.push(`console: ${m.text()}`); });
  page.on('pageerror', (e) => page.problems.push(`page error: ${e.message}`));
  page.on('requestfailed', (r) => {
    const f = r.failure();
    // Event streams and media are cut off on purpose when the page moves on.
    if (f && /ERR_ABORTED/.test(f.errorText)) return;
    page.problems.push(`request failed: ${r.url()} ${f ? f.errorText : ''}`);
  });
  page.on('response', (r) => { if (r.status() >= 400) page.problems.push(`HTTP ${r.status()}: ${r.url()}`); });
  if (server) {
    await page.goto(server.url);
    await page.waitForSelector('#nav .nav-item');
  }
  return page;
}

export async function closePage(page) {
  await page.context().close();
}

// Holds every request to `path` unanswered and records its body: the test looks at what the page
// sent without the server acting on it.
export async function capture(page, pattern, method = 'POST') {
  const bodies = [];
  await page.route(pattern, (route) => {
    const req = route.request();
    if (req.method() !== method) return route.fallback();
    bodies.push(req.postDataJSON());
    return undefined;
  });
  return bodies;
}

export function artifact(name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  return join(ARTIFACTS, name);
}

// Puts answers and reactions in place in the web test host (see tests/tools/web_host.cpp).
export async function setState(server, state) {
  const r = await fetch(`${server.base}/test/state`, {
    method: 'POST', headers: { 'X-Wrenfold-Token': server.token, 'Content-Type': 'application/json' }, body: JSON.stringify(state),
  });
  if (r.status !== 204) throw new Error(`state refused: ${r.status}`);
}

// The calls the host's stand-ins received, optionally only those whose path matches.
export async function calls(server, pattern = /./) {
  const r = await fetch(`${server.base}/test/calls`, { headers: { 'X-Wrenfold-Token': server.token } });
  return (await r.json()).filter((c) => pattern.test(c.path));
}
