// A real engine for a page: `zopiru-e2e` on its own data folder, one JSON line per call, wired
// to the page's test-bench bridge `__ZOPIRU_E2E_BRIDGE__`, which the page prefers to the shell.
//   const slot = { engine: await startEngine() };
//   await openLive(env, { engine: false, prepare: wire(() => slot.engine) });
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { openLive } from './live.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const E2E = resolve(process.env.ZOPIRU_E2E || join(here, '../../../build/crypto/zopiru-e2e'));

// Answers come back in the order the calls went out, one line each. The data folder goes under
// ZOPIRU_ENGINE_TMP when it is set (a memory file system, to measure without the disk).
export async function startEngine(dir) {
  dir ??= await mkdtemp(join(process.env.ZOPIRU_ENGINE_TMP || tmpdir(), 'zopiru-engine-'));
  const child = spawn(E2E, ['--data-dir', dir], { stdio: ['pipe', 'pipe', 'inherit'] });
  const waiting = [];
  createInterface({ input: child.stdout }).on('line', line => waiting.shift()?.(JSON.parse(line)));
  const ended = new Promise(ok => child.once('exit', ok));
  return {
    dir,
    calls: [],
    async call(cmd, args) {
      this.calls.push(cmd);
      const answer = await new Promise((ok, fail) => {
        if (child.exitCode !== null || child.killed) return fail(new Error('zopiru-e2e ended'));
        waiting.push(ok);
        child.stdin.write(JSON.stringify({ cmd, args }) + '\n');
      });
      if ('error' in answer) throw answer.error;
      return answer.ok;
    },
    // Ends the process; with `wipe` its whole data folder goes too.
    async stop({ wipe = true } = {}) {
      child.stdin.end();
      await ended;
      if (wipe) await rm(dir, { recursive: true, force: true });
    },
  };
}

// The page's bridge to the engine that `current()` gives (so that a test can put a new one in
// its place), set before the page's script runs. A refusal reaches the page as an error whose
// message is the engine's text.
export function wire(current) {
  return page => page.exposeFunction('__ZOPIRU_E2E_BRIDGE__', (cmd, args) => current().call(cmd, args));
}

// One person's page with an engine of its own (kept in `engines` to be stopped), on the data
// folder `dir` when given, and what crosses its socket both ways (`wire`). `slot.engine` may be
// replaced: the page follows.
export async function sideWithEngine(env, engines, name, dir) {
  const slot = { engine: await startEngine(dir) };
  engines.push(slot.engine);
  const s = await openLive(env, { engine: false, prepare: wire(() => slot.engine), viewport: { width: 1150, height: 760 } });
  s.slot = slot;
  s.wire = [];
  s.page.on('websocket', ws => {
    ws.on('framesent', f => s.wire.push(f.payload));
    ws.on('framereceived', f => s.wire.push(f.payload));
  });
  await s.page.evaluate(() => { sound = () => {}; });
  s.name = name;
  return s;
}

// The text has reached `from`'s conversation in the page.
export function arrived(s, from, text) {
  return s.page.waitForFunction(([id, t]) => (convs.get(id) || []).some(e => e.text === t), [from, text]);
}

// Types a text in the conversation with `to` and sends it with Enter.
export async function say(s, to, text) {
  await s.page.evaluate(id => { if (current !== id) openChat(id); }, to);
  await s.page.waitForFunction(id => current === id, to);
  await s.page.fill('#input', text);
  await s.page.press('#input', 'Enter');
}

// Every frame is JSON; every envelope is { v: 2, t, d?, g?, why? } with base64 data; nothing of
// what was written, nor any inner field name, is on the wire or in a REST body.
export function onlyEnvelopes(sides, secrets) {
  for (const s of sides) {
    for (const text of s.wire) {
      const f = JSON.parse(text);
      for (const secret of [...secrets, '"kind"', 'plaintext']) assert.ok(!text.includes(secret), `${secret} crossed the server: ${text}`);
      if (f.type !== 'send' && f.type !== 'message') continue;
      const env = JSON.parse(f.payload);
      assert.equal(env.v, 2);
      assert.ok(['w', 'm', 'r'].includes(env.t), f.payload);
      for (const key of Object.keys(env)) assert.ok(['v', 't', 'd', 'g', 'why'].includes(key), f.payload);
      if (env.d !== undefined) assert.match(env.d, /^[A-Za-z0-9+/]+={0,2}$/);
    }
    for (const r of s.requests) for (const secret of secrets) assert.ok(!String(r.body).includes(secret), `${secret} in ${r.path}`);
  }
}

// The fingerprints that the lock menu shows: [own, the contact's].
export async function fingerprintsShown(s, peer) {
  await s.page.evaluate(id => openChat(id), peer);
  const before = await s.page.evaluate(() => toastLog.length);
  await s.page.click('#chatTo .lockbtn');
  await s.page.click('.ctxmenu >> text=Voir les empreintes de sécurité');
  await s.page.waitForFunction(n => toastLog.length > n && toastLog.at(-1)[0].startsWith('🔒'), before);
  return (await s.page.evaluate(() => toastLog.at(-1)[0])).match(/<code>([^<]*)<\/code>/g).map(c => c.slice(6, -7));
}
