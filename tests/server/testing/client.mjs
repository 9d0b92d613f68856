// What the server tests share: a server with a clock of their own, REST calls as the page
// makes them, accounts ready to use, and a WebSocket client that collects frames.
//
// The server is the Node test server, in this process, unless ZOPIRU_TEST_SERVER names the C++
// server's testing program (zopiru-server-testing): then each test spawns it, on a database and
// a clock file of its own (the database on the run's PostgreSQL when ZOPIRU_TEST_POSTGRES names
// it). With ZOPIRU_TEST_INSTANCES=2 as well, each test spawns two instances on its one
// database, and its clients alternate between them: each call of `env.url`, and of
// `env.wsUrl`, names the other instance than the last. Either way the tests see the same `env`:
//   env.url, env.wsUrl   where it listens (they change with a restart)
//   env.clock            the server's time, in milliseconds since 1970: `env.clock += ...` moves it
//   env.restart()        stops the server (SIGTERM) and starts it again on the same state
//   env.at(i)            instance i alone, as an `env` for api() and Socket.open()
//   env.instances        the C++ server's processes
//   env.kill(i), env.revive(i)  end instance i as a crash would (SIGKILL); start it again
//   env.storeBytes()     what the server keeps at rest, as bytes
import assert from 'node:assert/strict';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { writeFileSync, renameSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import WebSocket from 'ws';
import { startServer } from '../lib/app.mjs';
import { CPP_SERVER, POSTGRES, newDatabase, dropDatabase, spawnServer, storeDump, storeFiles } from '../spawn.mjs';

// Instances of the server that each test starts on its one database.
export const INSTANCES = POSTGRES ? Number(process.env.ZOPIRU_TEST_INSTANCES || 1) : 1;

export const PHRASE = 'abeille abricot acier aigle album ancre ange arbre argent avion bagage balcon';
export const PASSWORD = 'correct horse battery';

// Hashes a sixteenth as costly as the server's own: the same code, in less of the tests' time.
export const CHEAP_HASHES = { N: 1024, r: 8, p: 1 };
const START = Date.UTC(2030, 0, 1, 12);

class Server {
  get url() {
    return `http://127.0.0.1:${this.port}`;
  }

  get wsUrl() {
    return `ws://127.0.0.1:${this.port}/ws`;
  }

  async restart() {
    await this.stop();
    await this.start();
  }

  at() {
    return { url: this.url, wsUrl: this.wsUrl };
  }
}

// The Node test server in this process, its state in a file so that it outlives a restart.
class NodeServer extends Server {
  constructor(folder, { hashCost, origins, now, looseRateLimits }) {
    super();
    this.clock = now;
    this.data = join(folder, 'state.json');
    this.options = { port: 0, data: this.data, now: () => this.clock, hashCost, origins, looseRateLimits };
  }

  async start() {
    this.server = await startServer(this.options);
    this.port = this.server.port;
  }

  stop() {
    return this.server.close();
  }

  storeBytes() {
    this.server.store.flush();
    return readFile(this.data);
  }
}

// The C++ server as a process (or as several on one database); its clock reads the file the
// clock's setter writes.
class CppServer extends Server {
  #clock;
  #turns = { url: 0, wsUrl: 0 };

  constructor(folder, { hashCost, origins, now, looseRateLimits, oneInstance, beatMs, handoverMs }) {
    super();
    assert.deepEqual([hashCost.r, hashCost.p], [8, 1], 'the C++ server takes the cost N only');
    this.database = POSTGRES ? newDatabase() : join(folder, 'server.sqlite');
    this.clockFile = join(folder, 'clock');
    this.count = oneInstance ? 1 : INSTANCES;
    const env = beatMs ? { ZOPIRU_TEST_CLUSTER_BEAT_MS: String(beatMs) } : {};
    if (handoverMs) env.ZOPIRU_TEST_CLUSTER_HANDOVER_MS = String(handoverMs);
    this.options = { data: this.database, origins, scryptN: hashCost.N, looseRateLimits, clockFile: this.clockFile, env };
    this.clock = now;
  }

  get clock() {
    return this.#clock;
  }

  // Written whole, then renamed over the last: the server never reads half a time.
  set clock(ms) {
    this.#clock = ms;
    writeFileSync(this.clockFile + '.next', String(ms));
    renameSync(this.clockFile + '.next', this.clockFile);
  }

  // The instance whose turn it is, for this kind of address.
  #take(kind) {
    return this.instances[this.#turns[kind]++ % this.instances.length];
  }

  get url() {
    return this.#take('url').url;
  }

  get wsUrl() {
    return this.#take('wsUrl').wsUrl;
  }

  get port() {
    return this.instances[0].port;
  }

  at(index) {
    const spawned = this.instances[index];
    return { url: spawned.url, wsUrl: spawned.wsUrl };
  }

  async start() {
    // One after the other: the first brings the schema forward.
    this.instances = [];
    for (let i = 0; i < this.count; i++) this.instances.push(await this.#spawn());
  }

  async #spawn() {
    const spawned = await spawnServer(this.options);
    spawned.process.once('exit', (code, signal) => {
      if (!spawned.stopping) console.error(`zopiru-server ended on its own (${code ?? signal}): ${spawned.stderr()}`);
    });
    return spawned;
  }

  async revive(index) {
    await this.instances[index].stop();
    this.instances[index] = await this.#spawn();
  }

  async stop() {
    const codes = await Promise.all(this.instances.map(async spawned => {
      spawned.stopping = true;
      return [await spawned.stop(), spawned];
    }));
    for (const [code, spawned] of codes) {
      if (code !== 0 && !spawned.killed) throw new Error(`zopiru-server ended with ${code}: ${spawned.stderr()}`);
    }
  }

  // Ends an instance as a crash would.
  kill(index) {
    const spawned = this.instances[index];
    spawned.stopping = spawned.killed = true;
    spawned.process.kill('SIGKILL');
  }

  forget() {
    if (POSTGRES) dropDatabase(this.database);
  }

  async storeBytes() {
    if (POSTGRES) return storeDump(this.database);
    const parts = await Promise.all(storeFiles(this.database).map(file => readFile(file).catch(() => Buffer.alloc(0))));
    return Buffer.concat(parts);
  }
}

// `t` is the test (or suite) context: the server is stopped after it. Options:
//   hashCost         scrypt's cost of new hashes (cheap by default); the C++ server takes N only
//   origins          the origins allowed, instead of the default ones
//   now              the clock's start
//   looseRateLimits  every allowance of sign-ins, sign-ups and recoveries times 100
//   oneInstance      one instance of the C++ server, however many the run asks for
//   beatMs           how often instances on PostgreSQL say they are alive (the testing program's)
//   handoverMs       how long an instance waits for another's answer to an envelope it handed
//                    over before it keeps the envelope itself (the testing program's)
export async function withServer(t, { hashCost = CHEAP_HASHES, origins, now = START, looseRateLimits = false, oneInstance = false, beatMs, handoverMs } = {}) {
  const folder = await mkdtemp(join(tmpdir(), 'zopiru-suite-'));
  const options = { hashCost, origins, now, looseRateLimits, oneInstance, beatMs, handoverMs };
  const env = CPP_SERVER ? new CppServer(folder, options) : new NodeServer(folder, options);
  const forget = async () => {
    env.forget?.();
    await rm(folder, { recursive: true, force: true });
  };
  await env.start().catch(async err => {
    await forget();
    throw err;
  });
  t.after(() => env.stop().finally(forget));
  return env;
}

// → { status, body (parsed JSON, or null), headers }
export async function api(env, method, path, { body, token, headers = {} } = {}) {
  const init = { method, headers: { ...headers } };
  if (token) init.headers.Authorization = `Bearer ${token}`;
  if (body !== undefined) {
    init.headers['Content-Type'] ??= 'application/json';
    init.body = typeof body === 'string' || body instanceof Uint8Array ? body : JSON.stringify(body);
  }
  const res = await fetch(env.url + path, init);
  const text = await res.text();
  let parsed = null;
  try {
    parsed = text ? JSON.parse(text) : null;
  } catch {
    parsed = text;
  }
  return { status: res.status, body: parsed, headers: res.headers };
}

export async function register(env, username, extra = {}) {
  const r = await api(env, 'POST', '/api/register', { body: { username, password: PASSWORD, recovery_phrase: PHRASE, ...extra } });
  assert.equal(r.status, 201, JSON.stringify(r.body));
}

export async function login(env, username, { password = PASSWORD, code } = {}) {
  const r = await api(env, 'POST', '/api/login', { body: { username, password, code } });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  return r.body.token;
}

// A registered and signed-in account: { name, token, call(method, path, body) }.
export async function account(env, name, extra) {
  await register(env, name, extra);
  const token = await login(env, name);
  return { name, token, call: (method, path, body) => api(env, method, path, { body, token }) };
}

export async function befriend(a, b) {
  assert.equal((await a.call('POST', '/api/contacts', { username: b.name })).status, 200);
  assert.equal((await b.call('POST', `/api/contacts/${a.name}/accept`)).status, 204);
}

// A socket that keeps every frame it receives, in order.
export class Socket {
  static async open(env, token, status = 'online', options = {}) {
    const socket = new Socket(new WebSocket(env.wsUrl, options));
    await new Promise((resolve, reject) => {
      socket.ws.once('open', resolve);
      socket.ws.once('error', reject);
    });
    socket.ws.on('error', () => {}); // the close code tells the tests what happened
    if (token !== undefined) socket.send({ type: 'auth', token, status });
    return socket;
  }

  constructor(ws) {
    this.ws = ws;
    this.frames = [];
    this.waiters = [];
    this.syncs = 0;
    this.closed = new Promise(resolve => ws.once('close', code => resolve(code)));
    ws.on('message', data => {
      this.frames.push(JSON.parse(data.toString()));
      this.wake();
    });
  }

  send(frame) {
    this.ws.send(typeof frame === 'string' ? frame : JSON.stringify(frame));
  }

  wake() {
    for (const waiter of [...this.waiters]) waiter();
  }

  // The first frame not yet taken that matches, taken out; fails after `ms`.
  next(match, ms = 3000) {
    const test = typeof match === 'string' ? f => f.type === match : match;
    return new Promise((resolve, reject) => {
      const look = () => {
        const index = this.frames.findIndex(test);
        if (index < 0) return false;
        cleanup();
        resolve(this.frames.splice(index, 1)[0]);
        return true;
      };
      const timer = setTimeout(() => {
        cleanup();
        reject(new Error(`no frame ${typeof match === 'string' ? match : 'matching'} in ${ms} ms; got ${JSON.stringify(this.frames)}`));
      }, ms);
      const cleanup = () => {
        clearTimeout(timer);
        this.waiters = this.waiters.filter(w => w !== look);
      };
      if (!look()) this.waiters.push(look);
    });
  }

  // A round trip through the server on this socket: every frame the server meant for it
  // before this call has arrived once it resolves.
  async sync() {
    const id = `sync-${++this.syncs}`;
    this.send({ type: 'send', id, to: '', payload: '' });
    await this.next(f => f.type === 'send_error' && f.id === id);
  }

  // The frames not yet taken, after a sync; `types` keeps only those types.
  async rest(...types) {
    await this.sync();
    const rest = this.frames.filter(f => !types.length || types.includes(f.type));
    this.frames = this.frames.filter(f => !rest.includes(f));
    return rest;
  }

  close() {
    this.ws.close();
    return this.closed;
  }
}

// An account's socket after the server accepted it.
export async function online(env, acc, status = 'online') {
  const socket = await Socket.open(env, acc.token, status);
  await socket.next('ready');
  return socket;
}
