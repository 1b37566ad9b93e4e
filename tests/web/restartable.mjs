// The program in serve mode, stopped and started again on the same port and folders with the same
// or a new token, as a person restarts it (or as a crash ends it: kill sends SIGKILL).
import { spawn } from 'node:child_process';
import { rmSync } from 'node:fs';
import { join } from 'node:path';
import { PROGRAM, ROOT, freePort, programFolders, programEnv } from './support.mjs';

// A JSON request with the token; throws with the status and body unless it succeeded.
export async function api(srv, method, path, body) {
  const r = await fetch(`${srv.base}${path}`, {
    method,
    headers: { 'X-Wrenfold-Token': srv.token, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await r.text();
  if (r.status >= 300) throw new Error(`${method} ${path}: ${r.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

// Polls until fn gives a truthy value (every 50 ms, at most a minute).
export async function until(what, fn) {
  for (let i = 0; i < 1200; i++) {
    const value = await fn();
    if (value) return value;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`gave up waiting for ${what}`);
}

export async function restartable() {
  const { home, dirs } = programFolders('wf-restart-');
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const srv = { base, child: null, token: null, jobsRoot: join(dirs.home, 'Wrenfold', 'jobs') };
  srv.start = async (token) => {
    srv.token = token;
    srv.url = `${base}/?t=${token}`;
    srv.child = spawn(PROGRAM, ['serve', '--no-open', '--port', String(port), '--skills', join(ROOT, 'skills')], {
      env: programEnv(dirs, token, port),
      stdio: ['pipe', 'ignore', 'ignore'],
    });
    await until('the program to listen', async () => {
      try {
        await (await fetch(`${base}/api/health`)).arrayBuffer();
        return true;
      } catch {
        return false;
      }
    });
  };
  srv.stop = async () => {
    if (!srv.child || srv.child.exitCode !== null || srv.child.signalCode) return;
    const exited = new Promise((r) => srv.child.once('exit', r));
    srv.child.stdin.end();
    srv.child.kill('SIGTERM');
    await exited;
  };
  // Ends the program at once, as a crash would: nothing of its shutdown runs.
  srv.kill = async () => {
    if (!srv.child || srv.child.exitCode !== null || srv.child.signalCode) return;
    const exited = new Promise((r) => srv.child.once('exit', r));
    srv.child.kill('SIGKILL');
    await exited;
  };
  srv.remove = async () => {
    await srv.stop();
    rmSync(home, { recursive: true, force: true });
  };
  return srv;
}

