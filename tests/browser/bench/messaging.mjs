// Measures of messaging on this machine (a measuring script, not a test): the test server, two
// real engines (`zopiru-e2e`) and two pages in headless Chromium, all on loopback; with a display
// (DISPLAY set) and the driven program built, the real program as well.
//   node tests/browser/bench/messaging.mjs [messages] [queued]
// - latency: a text sent in one page (Enter in its input) until it is shown in the other page's
//   conversation, over `messages` texts (100), one at a time, each after its typing notice has
//   arrived (as when a person types it); median, 90th percentile, maximum;
// - the bench's bridge: what one engine call costs the page through the relay when the engine
//   answers at once, paid once per text kept while away, beside the round trip of the page's
//   socket to the relay alone (the browser's floor under the bridge and the relay);
// - queued: `queued` texts (1,000, the server's queue for an absent account) written while the
//   other is signed out; from the other's socket opening at sign-in until the last one is shown,
//   and from the click on "Se connecter" (which also opens the store and publishes 31 key
//   packages); then the same texts kept for the real program (its page, its bridge, its engine
//   and store in its data folder), which pays no bench bridge.
// Times are taken in the pages with the system clock both share. The engines run in a relay
// process reached over a loopback WebSocket (a page's bridge through the browser driver costs
// more than the engine); their stores are on the disk, as a user's are, unless ZOPIRU_ENGINE_TMP
// puts them on another file system (/dev/shm, to see what writing them to disk costs).
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { existsSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import { cpus, loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { spawnServer } from '../../server/spawn.mjs';
import { launch, startServer } from '../lib/harness.mjs';
import { account, befriend, openLive, PASSWORD, ready, signIn } from '../lib/live.mjs';
import { DRIVEN, startProgram } from '../lib/program.mjs';

const messages = Number(process.argv[2] || 100);
const queued = Number(process.argv[3] || 1000);

// The engines answer from a process of their own.
const relay = spawn(process.execPath, [new URL('./engine-relay.mjs', import.meta.url).pathname], { stdio: ['ignore', 'pipe', 'inherit'] });
const [line] = await once(createInterface({ input: relay.stdout }), 'line');
const relayUrl = `ws://127.0.0.1:${/^relay on (\d+)$/.exec(line)[1]}`;
const backend = await spawnServer();
const env = { server: await startServer(), browser: await launch(), url: backend.url };

// In the page, before its script: the bridge to this page's engine in the relay.
function relayBridge({ url }) {
  const ws = new WebSocket(url);
  const opened = new Promise(ok => ws.addEventListener('open', ok, { once: true }));
  const waiting = new Map();
  let last = 0;
  // Each call as [cmd, sent, answered, the engine's own ms], for the parts of a text's trip.
  window.bridgeLog = [];
  ws.onmessage = e => {
    const answer = JSON.parse(e.data);
    const call = waiting.get(answer.id);
    waiting.delete(answer.id);
    if (call.echo) return call.ok();
    bridgeLog.push([call.cmd, call.sent, performance.now(), answer.ms]);
    if ('error' in answer) call.fail(answer.error);
    else call.ok(answer.ok);
  };
  // What the engine calls made since `from` (performance.now()) cost, by command: the time the
  // page waited and the engine's own share.
  window.callsSince = from => {
    const out = {};
    for (const [cmd, sent, answered, ms] of bridgeLog) {
      if (sent < from) continue;
      out[cmd] ??= { page: 0, engine: 0 };
      out[cmd].page += answered - sent;
      out[cmd].engine += ms;
    }
    return out;
  };
  // How long after `from` the first engine call left.
  window.firstCallAfter = from => (bridgeLog.find(([, sent]) => sent >= from)?.[1] ?? from) - from;
  // The round trip of the socket alone, the relay answering at once: milliseconds per trip over
  // 300 back to back, and the median of 100 each after a pause, as a text's calls come.
  window.socketFloor = async () => {
    await opened;
    const trip = () => new Promise(ok => {
      const id = ++last;
      waiting.set(id, { ok, echo: true });
      ws.send(JSON.stringify({ id, echo: true }));
    });
    const t = performance.now();
    for (let i = 0; i < 300; i++) await trip();
    const backToBack = (performance.now() - t) / 300;
    const paused = [];
    for (let i = 0; i < 100; i++) {
      await new Promise(ok => setTimeout(ok, 20));
      const start = performance.now();
      await trip();
      paused.push(performance.now() - start);
    }
    return [backToBack, paused.sort((a, b) => a - b)[50]];
  };
  // Once the socket is open a call leaves in its caller's turn, as the program's bridge posts it.
  window.__ZOPIRU_E2E_BRIDGE__ = async (cmd, args) => {
    if (ws.readyState !== WebSocket.OPEN) await opened;
    const id = ++last;
    return new Promise((ok, fail) => {
      waiting.set(id, { ok, fail, cmd, sent: performance.now() });
      ws.send(JSON.stringify({ id, cmd, args }));
    });
  };
}

// In the page: the time each received text was shown, by text, and a wait for one; the time
// the socket was last opened.
function recordArrivals() {
  window.shownAt = new Map();
  const waiting = new Map();
  window.waitShown = text => (shownAt.has(text) ? null : new Promise(ok => waiting.set(text, ok)));
  const show = incoming;
  window.drawn = [];
  incoming = (id, text, font) => {
    const t = performance.now();
    show(id, text, font);
    drawn.push(performance.now() - t);
    shownAt.set(text, performance.timeOrigin + performance.now());
    waiting.get(text)?.();
  };
  // When the last frame left and the last `message` frame came, for the parts of a text's trip.
  window.frameOut = window.frameIn = null;
  const send = net.wsSend;
  net.wsSend = function (obj) {
    if (obj?.type === 'send') frameOut = performance.timeOrigin + performance.now();
    return send.call(this, obj);
  };
  const event = onServerEvent;
  onServerEvent = v => {
    if (v?.type === 'message') frameIn = performance.timeOrigin + performance.now();
    event(v);
  };
  window.socketAt = null;
  const connect = net.connect;
  net.connect = function () {
    socketAt = performance.timeOrigin + performance.now();
    return connect.call(this);
  };
}

async function side(name) {
  const s = await openLive(env, { init: relayBridge, double: { url: `${relayUrl}/${name}` }, allow: [relayUrl] });
  await s.page.evaluate(recordArrivals);
  return s;
}

const median = xs => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const pct = (xs, p) => xs.slice().sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))];

// The parts of one text's trip, in ms: the sender's page from the key press to its first engine
// call, the sender's engine calls, its frame through the test server, the receiver's engine
// call, the line drawn, and the rest (the pages' other work).
function tripParts({ sent, before, out, into, shown, sender, receiver, draw }) {
  const parts = { total: shown - sent };
  parts['before the engine'] = before;
  const engine = calls => Object.values(calls).reduce((n, c) => n + c.engine, 0);
  const page = calls => Object.values(calls).reduce((n, c) => n + c.page, 0);
  parts['sender engine'] = engine(sender);
  parts['sender bridge'] = page(sender) - engine(sender);
  parts['sender calls'] = Object.keys(sender).length;
  parts.relay = into - out;
  parts['receiver engine'] = engine(receiver);
  parts['receiver bridge'] = page(receiver) - engine(receiver);
  parts.drawing = draw;
  parts.rest = parts.total - before - parts['sender engine'] - parts['sender bridge'] - parts.relay -
    parts['receiver engine'] - parts['receiver bridge'] - draw;
  return parts;
}

function reportParts(all) {
  const keys = Object.keys(all[0]);
  console.log('  where the time goes, median per text: ' +
    keys.map(k => `${k} ${median(all.map(p => p[k])).toFixed(k === 'sender calls' ? 0 : 2)}`).join(', '));
}

async function latency(a, b) {
  // One warm-up text opens the session; then one text at a time.
  const latencies = [];
  const parts = [];
  for (let i = 0; i <= messages; i++) {
    const text = `mesure ${i} :)`;
    await a.page.fill('#input', text);
    // The typing notice that the first key sends has long arrived when a person presses Enter.
    if (i > 0) await b.page.waitForFunction(() => typing === 'mesa');
    const bFrom = await b.page.evaluate(() => (drawn.length = 0, performance.now()));
    const [sent, sentPerf] = await a.page.evaluate(() => {
      const t = performance.now();
      document.getElementById('input').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
      return [performance.timeOrigin + t, t];
    });
    await b.page.evaluate(t => waitShown(t), text);
    if (i === 0) continue;
    const shown = await b.page.evaluate(t => shownAt.get(t), text);
    latencies.push(shown - sent);
    const { out, sender, before } = await a.page.evaluate(f => ({ out: frameOut, sender: callsSince(f), before: firstCallAfter(f) }), sentPerf);
    const { into, receiver, draw } = await b.page.evaluate(f => ({ into: frameIn, receiver: callsSince(f), draw: drawn[0] }), bFrom);
    parts.push(tripParts({ sent, before, out, into, shown, sender, receiver, draw }));
  }
  console.log(`latency over ${messages} texts: median ${median(latencies).toFixed(1)} ms, ` +
    `90% ${pct(latencies, 0.9).toFixed(1)} ms, max ${Math.max(...latencies).toFixed(1)} ms`);
  reportParts(parts);
}

// In the page: milliseconds per engine call over 300 calls that the engine answers at once.
async function bridgeCost() {
  const t = performance.now();
  for (let i = 0; i < 300; i++) await e2e('has_session', { peer: 'mesa' });
  return (performance.now() - t) / 300;
}

// What the bench's own bridge costs per engine call (a page's WebSocket to the relay and back,
// the engine answering at once), to read the figure of the texts kept while away against; and
// the socket alone beneath it, the floor of a text's bridge and relay parts.
async function bridgeHop(b) {
  const [backToBack, paused] = await b.page.evaluate(() => socketFloor());
  console.log(`the bench's bridge: ${(await b.page.evaluate(bridgeCost)).toFixed(2)} ms per engine call answered at once; ` +
    `the page's socket alone: ${backToBack.toFixed(2)} ms per round trip, ${paused.toFixed(2)} ms after a pause`);
}

// Writes `queued` texts to `to` while it is signed out, as fast as the sending page can.
async function writeWhileAway(a, to) {
  await a.page.waitForFunction(id => byId(id).status === 'offline', to);
  await a.page.evaluate(([id, n]) => {
    for (let i = 0; i < n; i++) net.sendPayload(id, { kind: 'text', text: `absent ${i}`, font: me.font });
    return net.chain;
  }, [to, queued]);
  await a.page.waitForFunction(() => net.pending.size === 0, null, { timeout: 300000 });
}

function reportKept(who, { last, socket, clicked, shown }) {
  console.log(`${queued} queued texts${who} (${shown} shown): ${(last - socket).toFixed(0)} ms from the socket's opening, ` +
    `${(last - clicked).toFixed(0)} ms from the click on "Se connecter"`);
}

// In the page: signs in with the fields as they are and answers when the click was made.
function clickSignIn(password) {
  lgPass.value = password;
  shownAt.clear();
  const t = performance.timeOrigin + performance.now();
  lgGo.click();
  return t;
}

const LAST = () => `absent ${queued - 1}`;

// In the page: when the text `last` was shown, when the socket opened, how many texts were shown.
function arrivals(last) {
  return { last: shownAt.get(last), socket: socketAt, shown: shownAt.size };
}

async function keptWhileAway(a, b) {
  await b.page.evaluate(() => logout());
  await writeWhileAway(a, 'mesb');
  const clicked = await b.page.evaluate(clickSignIn, PASSWORD);
  await ready(b);
  await b.page.evaluate(t => waitShown(t), LAST());
  reportKept('', { clicked, ...await b.page.evaluate(arrivals, LAST()) });
}

// The same texts kept for the real program, signed in once before with the first tutorial
// already seen, and with a session already made (a Welcome would take a place in the server's
// queue of 1,000).
async function keptForProgram(a) {
  const home = await mkdtemp(join(process.env.ZOPIRU_ENGINE_TMP || tmpdir(), 'zopiru-measure-'));
  const program = startProgram(home);
  try {
    await program.run(recordArrivals);
    await program.signIn(env.url, 'mesc', PASSWORD, { tutoSeen: true });
    await a.page.evaluate(() => net.sendPayload('mesc', { kind: 'text', text: 'bonjour', font: me.font }));
    await program.until(() => shownAt.has('bonjour'), null, 'the first text in the program');
    console.log(`the program's bridge: ${(await program.run(bridgeCost)).toFixed(2)} ms per engine call answered at once`);
    await program.run(() => logout());
    await writeWhileAway(a, 'mesc');
    const clicked = await program.run(clickSignIn, PASSWORD);
    await program.until(t => shownAt.has(t), LAST(), 'the last text in the program');
    reportKept(' for the real program', { clicked, ...await program.run(arrivals, LAST()) });
  } finally {
    await program.stop();
    await rm(home, { recursive: true, force: true });
  }
}

try {
  console.log(`engines' stores in ${process.env.ZOPIRU_ENGINE_TMP || tmpdir()}; load average ${loadavg()[0].toFixed(1)} on ${cpus().length} processors`);
  await account(env, 'mesa');
  await account(env, 'mesb');
  await befriend(env, 'mesa', 'mesb');
  const withProgram = Boolean(process.env.DISPLAY) && existsSync(DRIVEN);
  if (withProgram) {
    await account(env, 'mesc');
    await befriend(env, 'mesa', 'mesc');
  }
  const a = await side('mesa');
  const b = await side('mesb');
  await signIn(a, 'mesa');
  await signIn(b, 'mesb');
  await a.page.evaluate(() => openChat('mesb'));
  await latency(a, b);
  await bridgeHop(b);
  await keptWhileAway(a, b);
  if (withProgram) await keptForProgram(a);
  else console.log('the real program: not measured (it needs a display and the driven build)');
  await a.done();
  await b.done();
} finally {
  await env.browser.close();
  await env.server.close();
  await backend.stop();
  relay.kill('SIGTERM');
  await once(relay, 'exit');
}
