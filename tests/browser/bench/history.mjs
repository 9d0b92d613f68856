// Opening a conversation of 10,000 entries kept by a real engine (a measuring script, not a test):
//   node tests/browser/bench/history.mjs [runs]
// The store is made by `zopiru-e2e` itself (10,000 `encrypt` calls). Two figures, medians over
// the runs, each from the call that opens the conversation until its newest 200 kept entries are
// drawn (and laid out), then until the next frame is on screen:
// - in headless Chromium, the page alone: the engine's answer is recorded once and given back at
//   once, since the test bench's bridge through the browser driver costs far more than the
//   program's;
// - with a display and the driven program built, the real program: its page, its bridge, its
//   engine and the store in its data folder.
// The stores go under ZOPIRU_ENGINE_TMP when it is set.
import { existsSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import { cpus, loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { spawnServer } from '../../server/spawn.mjs';
import { launch, startServer } from '../lib/harness.mjs';
import { startEngine } from '../lib/engine.mjs';
import { account, befriend, PASSWORD } from '../lib/live.mjs';
import { DRIVEN, startProgram } from '../lib/program.mjs';
import { signedIn } from '../lib/session.mjs';

const runs = Number(process.argv[2] || 21);
const ENTRIES = 10000;
const TMP = process.env.ZOPIRU_ENGINE_TMP || tmpdir();
const median = a => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];

// `user`'s store in `dir`, holding a conversation of ENTRIES with `peer` as `encrypt` keeps it.
async function keptConversation(dir, user, peer) {
  const mine = await startEngine(dir);
  const theirs = await startEngine();
  await mine.call('open', { username: user });
  await theirs.call('open', { username: peer });
  const made = await theirs.call('key_packages', { count: 1 });
  await mine.call('start', { peer, key_package: made.key_packages[0] });
  const font = { family: 'Verdana', color: '#336699', bold: false, italic: false };
  const TEXTS = ['salut :)', 'ça va ? t\'as fait quoi ce week-end', 'mdr :D', 'ok', 'je te raconte demain (h)',
    'trop bien !!\net toi ?', 'bisou', 'attends 2 sec', 'non mais sérieux :p', 'on se voit à quelle heure ?'];
  for (let i = 0; i < ENTRIES; i++) {
    const p = i % 100 === 99 ? { kind: 'wizz' } : { kind: 'text', text: TEXTS[i % TEXTS.length] + ' ' + i, font };
    await mine.call('encrypt', { peer, plaintext: JSON.stringify(p) });
  }
  const t0 = performance.now();
  const page = await mine.call('history_list', { peer, limit: 200 });
  const listed = performance.now() - t0;
  await theirs.stop();
  await mine.stop({ wipe: false });
  return { page, listed };
}

// In the page: opens the conversation from another state `runs` times; [to the drawn log, to
// the next frame, lines drawn] each time.
async function openings([peer, runs]) {
  const out = [];
  for (let i = 0; i < runs; i++) {
    current = null;
    historyFrom.delete(peer);
    convs.delete(peer);
    await new Promise(ok => requestAnimationFrame(() => setTimeout(ok)));
    const t0 = performance.now();
    openChat(peer);
    await historyFrom.get(peer).loading;
    void document.body.offsetHeight;
    const drawn = performance.now() - t0;
    await new Promise(ok => requestAnimationFrame(() => setTimeout(ok)));
    out.push([drawn, performance.now() - t0, document.querySelectorAll('#log > div').length]);
  }
  return out;
}

function report(label, times) {
  console.log(`${label} (${times[0][2]} lines drawn): ${median(times.map(t => t[0])).toFixed(2)} ms to the drawn log, ` +
    `${median(times.map(t => t[1])).toFixed(2)} ms to the next frame`);
}

async function inChromium() {
  const dir = await mkdtemp(join(TMP, 'zopiru-history-'));
  try {
    const { page: kept, listed } = await keptConversation(dir, 'moi', 'ami0');
    console.log(`the engine's history_list of the newest 200, seen from Node once: ${listed.toFixed(2)} ms`);
    const env = { server: await startServer(), browser: await launch() };
    const contacts = Array.from({ length: 20 }, (_, i) => ({ username: 'ami' + i, display_name: 'Ami ' + i, status: 'online' }));
    const s = await signedIn(env, { people: { contacts, incoming: [], outgoing: [], blocked: [] } });
    await s.page.evaluate(kept => {
      e2e = async cmd => (cmd === 'history_list' ? kept : { keep: true, last: 10000 });
      return historyStart();
    }, kept);
    report('the page alone, Chromium', await s.page.evaluate(openings, ['ami0', runs]));
    await env.browser.close();
    await env.server.close();
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
}

async function inProgram() {
  const backend = await spawnServer();
  const home = await mkdtemp(join(TMP, 'zopiru-history-'));
  let program;
  try {
    const env = { url: backend.url };
    await account(env, 'hista');
    await account(env, 'histb');
    await befriend(env, 'hista', 'histb');
    await keptConversation(join(home, '.local/share/org.zopiru.client/e2e'), 'hista', 'histb');
    program = startProgram(home);
    await program.signIn(env.url, 'hista', PASSWORD, { tutoSeen: true });
    report('the real program', await program.run(openings, ['histb', runs]));
  } finally {
    await program?.stop();
    await rm(home, { recursive: true, force: true });
    await backend.stop();
  }
}

console.log(`stores in ${TMP}; load average ${loadavg()[0].toFixed(1)} on ${cpus().length} processors`);
await inChromium();
if (process.env.DISPLAY && existsSync(DRIVEN)) await inProgram();
else console.log('the real program: not measured (it needs a display and the driven build)');
