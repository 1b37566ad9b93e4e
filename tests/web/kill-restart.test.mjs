// The program killed at random moments while jobs are submitted, waiting for a place, asking for
// approval, running and being refined, then started again on the same folder, over and over: at
// the end no job still reads as queued or running, every log is whole, and a job cut off comes
// back with a change request. Over the HTTP API only; no browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { randomBytes } from 'node:crypto';
import { NO_SERVE } from './support.mjs';
import { api, until, restartable } from './restartable.mjs';

const ROUNDS = 8;
const JOBS_PER_ROUND = 5;

// A seeded generator, so a failing run can be repeated with its seed.
function generator(seed) {
  let x = seed >>> 0 || 1;
  return () => {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    return (x >>> 0) / 4294967296;
  };
}

const unfinished = (status) => status === 'Queued' || status === 'Running' || status === 'Validating';

// Every line of every log is one JSON event, numbered upwards; returns how many logs hold events.
function checkLogs(root) {
  let logs = 0;
  for (const id of readdirSync(root)) {
    const file = join(root, id, 'session.jsonl');
    if (id.startsWith('.') || !existsSync(file)) continue;
    logs += 1;
    const text = readFileSync(file, 'utf8');
    // A kill between a job's folder and its first line leaves an empty log, which is no job.
    if (text === '') continue;
    assert.ok(text.endsWith('\n'), `${id}: the log ends inside a line`);
    let last = 0;
    for (const line of text.split('\n').filter((l) => l.trim() !== '')) {
      const event = JSON.parse(line);
      assert.ok(event.seq > last, `${id}: seq ${event.seq} after ${last}`);
      last = event.seq;
    }
  }
  return logs;
}

test('killed at random moments and started again: no job stays queued or running, every log whole', { skip: NO_SERVE, timeout: 600000 }, async () => {
  const seed = Number(process.env.WF_KILL_SEED) || Date.now();
  const random = generator(seed);
  const srv = await restartable();
  const token = randomBytes(16).toString('hex');
  try {
    for (let round = 0; round < ROUNDS; round++) {
      await srv.start(token);
      // What the last kill left is interrupted or finished, never waiting forever.
      const jobs = await api(srv, 'GET', '/api/jobs');
      for (const job of jobs) assert.ok(!unfinished(job.status), `seed ${seed} round ${round}: ${job.id} reads ${job.status}`);
      // Some of the cut-off jobs are refined again; the rest stay as they are.
      const work = [];
      for (const job of jobs.filter((j) => j.status === 'Failed').slice(0, 2)) {
        work.push(api(srv, 'POST', `/api/jobs/${encodeURIComponent(job.id)}/followup`, { message: 'carry on' }).catch(() => {}));
      }
      // New jobs: plain ones, and ones that ask first and so keep their place while others queue.
      for (let i = 0; i < JOBS_PER_ROUND; i++) {
        const ask = random() < 0.4 ? 'FAKE:ASK ' : '';
        work.push(api(srv, 'POST', '/api/jobs', { runner: 'fake', preset: 'safe', prompt: `${ask}round ${round} job ${i}` }).catch(() => {}));
        if (random() < 0.3) await new Promise((r) => setTimeout(r, random() * 40));
      }
      // Some questions are answered, so turns end while others start.
      if (random() < 0.6) {
        const asks = await api(srv, 'GET', '/api/approvals').catch(() => []);
        for (const a of asks.slice(0, 1)) {
          work.push(api(srv, 'POST', `/api/approvals/${encodeURIComponent(a.id)}`, { allow: true, always: false }).catch(() => {}));
        }
      }
      await new Promise((r) => setTimeout(r, random() * 300));
      await srv.kill();
      await Promise.allSettled(work);
    }

    await srv.start(token);
    const jobs = await api(srv, 'GET', '/api/jobs');
    assert.ok(jobs.length >= ROUNDS, `seed ${seed}: only ${jobs.length} jobs were made`);
    const stuck = jobs.filter((j) => unfinished(j.status)).map((j) => `${j.id} ${j.status}`);
    assert.deepEqual(stuck, [], `seed ${seed}`);
    assert.equal(checkLogs(srv.jobsRoot), jobs.length, `seed ${seed}: a log that is not listed`);
    // The kills caught jobs before their first turn (waiting for a place or being prepared), the
    // case that used to read as queued for ever, and jobs inside a turn.
    const kinds = (id) => readFileSync(join(srv.jobsRoot, id, 'session.jsonl'), 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l).kind);
    const cutOff = jobs.filter((j) => !kinds(j.id).includes('job/finished'));
    const beforeTurn = cutOff.filter((j) => !kinds(j.id).includes('turn/start'));
    console.log(`seed ${seed}: ${jobs.length} jobs, ${cutOff.length} cut off, ${beforeTurn.length} before their first turn`);
    assert.ok(beforeTurn.length > 0, `seed ${seed}: no kill came before a first turn`);
    assert.ok(cutOff.length > beforeTurn.length, `seed ${seed}: no kill came inside a turn`);
    // A job cut off comes back with a change request and ends.
    const cut = jobs.find((j) => j.status === 'Failed' && /interrupted/.test(j.message || ''));
    if (cut) {
      await api(srv, 'POST', `/api/jobs/${encodeURIComponent(cut.id)}/followup`, { message: 'once more' });
      const ask = await until('the job to end or ask', async () => {
        const view = await api(srv, 'GET', `/api/jobs/${encodeURIComponent(cut.id)}`);
        if (!unfinished(view.status)) return view;
        const asks = await api(srv, 'GET', '/api/approvals');
        const mine = asks.find((a) => a.jobId === cut.id);
        if (mine) await api(srv, 'POST', `/api/approvals/${encodeURIComponent(mine.id)}`, { allow: true, always: false });
        return null;
      });
      assert.equal(ask.status, 'Completed', `seed ${seed}: ${cut.id} ${ask.message}`);
    }
    await srv.stop();
    assert.equal(checkLogs(srv.jobsRoot), jobs.length);
  } finally {
    await srv.remove();
  }
});
