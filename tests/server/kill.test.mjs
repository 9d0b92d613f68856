// Nothing answered `sent` is lost when the server is killed. Senders flood envelopes at
// addressees online and away; at a random moment the server gets SIGKILL, starts again on the
// same database, and every addressee signs in: each envelope that was answered `sent` must
// reach its addressee, live before the kill or kept for it after. One may come twice (written to
// its socket, killed before it was struck off the waiting list): those are counted, not
// refused. Envelopes answered otherwise, or not at all, may be lost.
//
// One online addressee reads nothing until the kill and is sent large envelopes: most of them
// wait in the server, unwritten, when it dies. An envelope answered `sent` before its write is
// lost there every time, where a loopback write of small ones is too quick to be caught.
//
// The C++ server only (the Node test server keeps its state by rewriting a file, and promises
// nothing about a kill), started through spawn.mjs (ZOPIRU_TEST_SERVER). Its database is a
// temporary file, or ZOPIRU_TEST_DATABASE (whatever --database takes); ZOPIRU_TEST_INSTANCES
// instances share it (one by default), each client talks to one of them, and the kill takes one.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import WebSocket from 'ws';
import { CPP_SERVER, spawnServer } from './spawn.mjs';
import { CHEAP_HASHES, account, befriend } from './testing/client.mjs';

const INSTANCES = Number(process.env.ZOPIRU_TEST_INSTANCES ?? 1);
const ROUNDS = 4;
const SENDERS = 4;
const ADDRESSEES = 6; // half of them online in a round, half away
const WINDOW = 32; // unanswered sends per sender
// Large envelopes to the addressee that does not read: up to more than the kernel may hold
// between the server and it (the server's send buffer grows up to tcp_wmem's largest, the
// reader's stays at tcp_rmem's default while it reads nothing), so that some wait in the server,
// unwritten. A server that answers only once written leaves those unanswered: past
// LARGE_UNANSWERED of them no more are sent, well within the backlog past which it closes the
// socket (4 MiB), however much the kernel took.
const LARGE_BYTES = 40 * 1024;
const LARGE_FRAME = Math.ceil(LARGE_BYTES / 3) * 4 + 200; // base64, the envelope and the frame
const LARGE = Math.ceil((kernelBytes() + 2 * 1024 * 1024) / LARGE_FRAME);
const LARGE_UNANSWERED = 16;
const DELIVERY_WAIT_MS = 5000;

// What loopback's buffers may hold between a writer and a reader that reads nothing.
function kernelBytes() {
  const field = (file, i) => Number(readFileSync(`/proc/sys/net/ipv4/${file}`, 'utf8').trim().split(/\s+/)[i]);
  try {
    return field('tcp_wmem', 2) + field('tcp_rmem', 1);
  } catch {
    return 4 * 1024 * 1024 + 128 * 1024; // Linux's defaults
  }
}

// One instance on `database`; kill() ends it with SIGKILL.
async function start(database) {
  const server = await spawnServer({ data: database, scryptN: CHEAP_HASHES.N, looseRateLimits: true });
  return {
    ...server,
    errors: server.stderr,
    kill() {
      server.process.kill('SIGKILL');
      return server.stop();
    },
  };
}

// Unique in the whole test, and shaped as the page's envelopes.
const envelope = (id, size = 150) => JSON.stringify({ v: 2, t: 'm', d: Buffer.from(`${id}|${'x'.repeat(size)}`).toString('base64') });
const idOf = payload => Buffer.from(JSON.parse(payload).d, 'base64').toString().split('|')[0];

// A signed-in socket that hands each frame to `onFrame`: { ws, server, closed }, once `ready`
// came. `closed` resolves once the socket has ended and every frame before its end was handed
// over.
function connect(server, token, onFrame) {
  const ws = new WebSocket(server.wsUrl);
  ws.on('error', () => {}); // a killed server ends every socket: expected here
  const closed = new Promise(resolve => ws.once('close', resolve));
  return new Promise((resolve, reject) => {
    ws.once('open', () => ws.send(JSON.stringify({ type: 'auth', token, status: 'online' })));
    closed.then(() => reject(new Error('socket closed before ready')));
    ws.on('message', data => {
      const frame = JSON.parse(data.toString());
      if (frame.type === 'ready') resolve({ ws, server, closed });
      onFrame(frame);
    });
  });
}

// Waits until every socket has handed over all it received and ended: those of a killed server
// end by themselves once read to their end; the others are closed, the server's close frame
// coming after everything it wrote before.
async function closeAll(sockets, killed = null) {
  for (const { ws, server } of sockets) {
    ws.resume();
    if (server !== killed) ws.close();
  }
  await Promise.all(sockets.map(s => s.closed));
}

const pick = list => list[Math.floor(Math.random() * list.length)];
const within = (ms, promise, what) => Promise.race([
  promise,
  new Promise((_, reject) => setTimeout(() => reject(new Error(what)), ms).unref()),
]);

test('every envelope answered "sent" arrives after a SIGKILL under a flood of sends', { skip: !CPP_SERVER && 'the C++ server only (ZOPIRU_TEST_SERVER)' }, async t => {
  const folder = mkdtempSync(join(tmpdir(), 'zopiru-kill-'));
  t.after(() => rmSync(folder, { recursive: true, force: true }));
  const database = process.env.ZOPIRU_TEST_DATABASE ?? join(folder, 'server.sqlite');
  const servers = [];
  for (let i = 0; i < INSTANCES; i++) servers.push(await start(database));
  t.after(() => Promise.all(servers.map(s => s.stop())));

  const senders = [];
  const addressees = [];
  for (let i = 0; i < SENDERS; i++) senders.push(await account(pick(servers), `sender${i}`));
  for (let i = 0; i < ADDRESSEES; i++) addressees.push(await account(pick(servers), `addressee${i}`));
  for (const s of senders) for (const a of addressees) await befriend(s, a);

  const answers = new Map(); // id → 'sent' | the error; ids not here were never answered
  const arrivals = new Map(); // id → times it arrived
  const addresseeOf = new Map(); // id → its addressee's name
  const receive = frame => {
    if (frame.type !== 'message') return;
    const id = idOf(frame.payload);
    arrivals.set(id, (arrivals.get(id) ?? 0) + 1);
  };

  let duplicates = 0;
  for (let round = 1; round <= ROUNDS; round++) {
    const online = addressees.filter((_, i) => (i + round) % 2 === 0);
    const away = addressees.filter((_, i) => (i + round) % 2 === 1);
    const sockets = [];
    for (const a of online) sockets.push(await connect(pick(servers), a.token, receive));
    const [sleeper, ...targets] = [...online, ...away];
    sockets[0].ws.pause();

    // The flood: first LARGE envelopes to the one that does not read, then each sender keeps
    // WINDOW envelopes unanswered, to the other addressees in turn. The kill comes after a random
    // number of answers; an away addressee signs in on the way.
    const victim = pick(servers);
    const killAfter = 200 + Math.floor(Math.random() * 1500);
    const lateAfter = Math.floor(Math.random() * killAfter);
    let answered = 0;
    let late = null;
    let killed;
    const kill = new Promise(resolve => { killed = resolve; });
    const channels = [];
    const sendTo = (k, to, size) => {
      const c = channels[k];
      const id = `r${round}s${k}n${c.n++}`;
      addresseeOf.set(id, to);
      c.ws.send(JSON.stringify({ type: 'send', id, to, payload: envelope(id, size) }));
    };
    const sendNext = k => sendTo(k, targets[channels[k].n % targets.length].name);
    let flooding = false;
    let fenced = null;
    const onAnswer = k => frame => {
      if (frame.type !== 'sent' && frame.type !== 'send_error') return;
      answers.set(frame.id, frame.type === 'sent' ? 'sent' : frame.error);
      if (!flooding) return fenced?.();
      if (++answered === lateAfter) {
        late = connect(pick(servers), away[0].token, receive).then(s => sockets.push(s), () => {});
      }
      if (answered === killAfter) killed(victim.kill());
      if (answered < killAfter) sendNext(k);
    };
    for (let k = 0; k < senders.length; k++) {
      channels.push({ n: 0, ...(await connect(pick(servers), senders[k].token, onAnswer(k))) });
      sockets.push(channels[k]);
    }
    // Each large one is followed by a small one to an addressee that reads: a socket's frames
    // are taken in order, so its answer means the large one is in the sleeper's socket (or
    // answered). Paced so, they are all there before the kill, and the sender never has more
    // frames waiting in the server than it takes from one socket.
    const large = [];
    for (let i = 0; i < LARGE && large.filter(id => !answers.has(id)).length < LARGE_UNANSWERED; i++) {
      large.push(`r${round}s0n${channels[0].n}`);
      sendTo(0, sleeper.name, LARGE_BYTES);
      const fence = new Promise(resolve => { fenced = resolve; });
      sendTo(0, targets[0].name);
      await within(10_000, fence, `no answer after ${i} large envelopes: ${victim.errors()}`);
    }
    flooding = true;
    for (let k = 0; k < senders.length; k++) for (let i = 0; i < WINDOW; i++) sendNext(k);
    await within(20_000, kill, `the flood stalled after ${answered} answers: ${victim.errors()}`);
    await late;
    await within(10_000, closeAll(sockets, victim), 'sockets still open after the kill');
    servers[servers.indexOf(victim)] = await start(database);

    // Every addressee signs in again and takes what was kept for it.
    const owed = () => [...answers].filter(([id, answer]) => answer === 'sent' && !arrivals.has(id)).map(([id]) => id);
    const after = [];
    for (const a of addressees) after.push(await connect(pick(servers), a.token, receive));
    const deadline = Date.now() + DELIVERY_WAIT_MS;
    while (owed().length && Date.now() < deadline) await new Promise(r => setTimeout(r, 20));
    await closeAll(after);

    const sent = [...answers.values()].filter(a => a === 'sent').length;
    const twice = [...arrivals.values()].filter(n => n > 1).length - duplicates;
    duplicates += twice;
    t.diagnostic(`round ${round}: killed after ${answered} answers; ${sent} answered "sent" in all, ${twice} more arrived twice`);
    assert.deepEqual(owed().map(id => `${id} → ${addresseeOf.get(id)}`), [], `answered "sent" but never arrived (round ${round})`);
  }
  t.diagnostic(`envelopes that arrived more than once: ${duplicates}`);
});
