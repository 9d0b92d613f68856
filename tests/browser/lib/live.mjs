// Pages that talk to a real chat server: the Node test server (in this process), or the C++
// server when ZOPIRU_TEST_SERVER names its testing program (a process of its own); either with
// cheap password hashes and loose rate limits, since a suite signs in many times from one
// address. Its accounts, contacts and relay, and, in the page, a recording engine double
// behind the test bench's bridge. The double's "encryption" is base64 of the text, so two pages
// with doubles understand each other through the server; the tests with real engines are
// elsewhere.
//   const env = liveSuite(test);
//   await account(env, 'alice'); const s = await openLive(env); await signIn(s, 'alice');
import assert from 'node:assert/strict';
import { createServer } from 'node:net';
import { startServer } from '../../server/lib/app.mjs';
import { CPP_SERVER, spawnServer } from '../../server/spawn.mjs';
import { api, CHEAP_HASHES, PASSWORD, PHRASE } from '../../server/testing/client.mjs';
import { launch, open, startServer as startPages } from './harness.mjs';

export { PASSWORD };

async function startBackend() {
  if (CPP_SERVER) {
    const server = await spawnServer({ scryptN: CHEAP_HASHES.N, looseRateLimits: true });
    return {
      port: server.port,
      async close() {
        const code = await server.stop();
        if (code !== 0) throw new Error(`zopiru-server ended with ${code}: ${server.stderr()}`);
      },
    };
  }
  return startServer({ port: 0, hashCost: CHEAP_HASHES, looseRateLimits: true });
}

export function liveSuite(test) {
  const env = {};
  test.before(async () => {
    env.server = await startPages();
    env.browser = await launch();
    env.backend = await startBackend();
    env.url = `http://127.0.0.1:${env.backend.port}`;
  });
  test.after(async () => {
    await env.browser?.close();
    await env.backend?.close();
    await env.server?.close();
  });
  return env;
}

// REST from the test's side: → { status, body }.
export function rest(env, method, path, body, token) {
  return api(env, method, path, { body, token });
}

// A registered account; its token when `login` is set.
export async function account(env, name, { display_name, login = false } = {}) {
  const r = await rest(env, 'POST', '/api/register', { username: name, password: PASSWORD, recovery_phrase: PHRASE, display_name });
  assert.equal(r.status, 201, JSON.stringify(r.body));
  if (!login) return null;
  return (await rest(env, 'POST', '/api/login', { username: name, password: PASSWORD })).body.token;
}

export async function befriend(env, a, b) {
  const ta = (await rest(env, 'POST', '/api/login', { username: a, password: PASSWORD })).body.token;
  const tb = (await rest(env, 'POST', '/api/login', { username: b, password: PASSWORD })).body.token;
  assert.equal((await rest(env, 'POST', '/api/contacts', { username: b }, ta)).status, 200);
  assert.equal((await rest(env, 'POST', `/api/contacts/${a}/accept`, undefined, tb)).status, 204);
}

// Runs in the page before its script: the recording engine double, `window.engine`, and
// `window.trail`.
//   engine.calls        every call, [cmd, args]
//   engine.fail[cmd]    the text the next calls of cmd reject with
//   engine.answers[cmd] answers to give first, in order
//   engine.hold[cmd]    a promise that calls of cmd wait for
// A `receive_batch` is recorded, then read as the engine reads it: each envelope in turn as the
// `receive` it stands for (recorded, answered, held and refused as one), a refusal answered
// {error}.
export function engineDouble(options = {}) {
  const b64 = s => btoa(String.fromCharCode(...new TextEncoder().encode(s)));
  const unb64 = d => new TextDecoder().decode(Uint8Array.from(atob(d), c => c.charCodeAt(0)));
  const fp = name => Array.from({ length: 12 }, (_, i) => String((name.charCodeAt(i % name.length) * (i + 7)) % 10000).padStart(4, '0')).join(' ');
  const clone = v => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  const engine = window.engine = { calls: [], fail: {}, answers: {}, hold: {}, sessions: new Set(), user: null, made: 0, key: '' };
  // The order of what the page asks of the server and the engine: "METHOD /path", "e2e cmd",
  // "socket". What the page fetches of its own (the rest of itself) is not asked of the server.
  const trail = window.trail = [];
  const fetchNow = window.fetch;
  window.fetch = (url, init) => {
    const to = new URL(url, location.href);
    if (to.origin !== location.origin) trail.push(`${init?.method ?? 'GET'} ${to.pathname}`);
    return fetchNow(url, init);
  };
  const RealSocket = window.WebSocket;
  window.WebSocket = class extends RealSocket {
    constructor(url) {
      trail.push('socket');
      super(url);
    }
  };
  if (options.none) return;
  window.__ZOPIRU_E2E_BRIDGE__ = async (cmd, args) => {
    trail.push('e2e ' + cmd);
    if (cmd !== 'receive_batch') return answer(cmd, args);
    engine.calls.push([cmd, clone(args)]);
    if (engine.hold[cmd]) await engine.hold[cmd];
    if (cmd in engine.fail) throw engine.fail[cmd];
    const answers = [];
    for (const envelope of args.envelopes) {
      try {
        answers.push(await answer('receive', envelope));
      } catch (err) {
        answers.push({ error: String(err) });
      }
    }
    return answers;
  };
  const answer = async (cmd, args) => {
    engine.calls.push([cmd, clone(args)]);
    if (engine.hold[cmd]) await engine.hold[cmd];
    if (cmd in engine.fail) throw engine.fail[cmd];
    if (engine.answers[cmd]?.length) return engine.answers[cmd].shift();
    switch (cmd) {
      case 'open':
        engine.user = args.username;
        return { fingerprint: fp(args.username + engine.key), fresh: false };
      case 'close':
        engine.user = null;
        return null;
      case 'key_packages':
        return {
          key_packages: Array.from({ length: args.count }, () => b64(`kp ${engine.user} ${++engine.made}`)),
          last_resort: args.last_resort === true ? b64(`lr ${engine.user} ${++engine.made}`) : null,
        };
      case 'has_session':
        return engine.sessions.has(args.peer);
      case 'start':
        engine.sessions.add(args.peer);
        return { key_changed: false, welcome: b64(`welcome ${engine.user} ${args.peer}`) };
      case 'encrypt':
        if (!engine.sessions.has(args.peer)) throw 'pas de session';
        return { data: b64(args.plaintext) };
      case 'receive':
        if (args.t === 'w') {
          engine.sessions.add(args.peer);
          return { kind: 'joined', key_changed: false };
        }
        return { kind: 'message', plaintext: unb64(args.data) };
      case 'reset':
        engine.sessions.delete(args.peer);
        return null;
      case 'reset_group':
        return null;
      case 'fingerprints':
        return { mine: fp(engine.user + engine.key), peer: fp(args.peer) };
      case 'rotate':
        engine.key += '*';
        engine.sessions.clear();
        return { fingerprint: fp(engine.user + engine.key), peers: [] };
      case 'notes_list':
        return [];
      default:
        return null;
    }
  };
}

// Runs in the page: a record of every server frame the page handles, `window.seen`, and of the
// frames it sends; toastHelpers a record of the toasts it shows.
function pageHelpers() {
  window.seen = [];
  const handle = onServerEvent;
  onServerEvent = v => {
    seen.push(v);
    handle(v);
  };
  // Frames sent through wsSend (all but the socket's first, `auth`), as sent.
  window.sentFrames = [];
  const wsSend = net.wsSend;
  net.wsSend = obj => {
    const sent = wsSend.call(net, obj);
    if (sent) sentFrames.push(JSON.parse(JSON.stringify(obj)));
    return sent;
  };
  window.shown = () => ['loginView', 'connView', 'listmain'].filter(id => !document.getElementById(id).hidden).join();
}

// Runs in the page once it has wholly started (toasts start after its first paint).
function toastHelpers() {
  // Toasts stay until the test has read them, however slow the machine; `toastLog` keeps each
  // one's text and asked duration.
  window.toastLog = [];
  const shortToast = toast;
  toast = (html, onClick, contact, ms) => {
    toastLog.push([html, ms ?? null]);
    shortToast(html, onClick, contact, 600000);
  };
}

// A page of the application: engine double unless `engine` is false, the server field filled
// with the test server. Requests to it (and to the origins of `allow`) are the page's own.
export async function openLive(env, { engine = true, storage = {}, init, viewport, double = {}, allow = [], prepare } = {}) {
  // Every request to the test server, as the page sent it, from the page's first.
  const requests = [];
  const s = await open(env, {
    // The first tutorial would open a window of its own a moment after the first sign-in, and a
    // window coming to the front closes a confirmation the page has open; its own tests ask for it.
    storage: { 'zopiru.ui': JSON.stringify({ tutoSeen: true }), ...storage },
    viewport,
    allow: [env.url, ...allow],
    quietNetwork: true,
    init: init ?? engineDouble,
    initArg: engine ? double : { none: true },
    async prepare(page) {
      page.on('request', r => {
        if (r.url().startsWith(env.url + '/') && r.method() !== 'OPTIONS') {
          requests.push({ method: r.method(), path: r.url().slice(env.url.length), headers: r.headers(), body: r.postData() });
        }
      });
      await prepare?.(page);
    },
    // Before a kept session, which the page resumes once it has painted, reaches the server.
    loaded: page => page.evaluate(pageHelpers),
  });
  s.requests = requests;
  await s.page.evaluate(toastHelpers);
  // The field for a sign-in, the client for calls made directly; a kept session brings its own.
  if (!storage['zopiru.auth']) {
    await s.page.fill('#lgServer', env.url);
    await s.page.evaluate(url => { net.base = url; }, env.url);
  }
  return s;
}

// Signs in through the sign-in screen and waits until the server has accepted the socket.
export async function signIn(s, name, { password = PASSWORD, stay = false, remember = true, status } = {}) {
  await s.page.fill('#lgUser', name);
  await s.page.fill('#lgPass', password);
  await s.page.setChecked('#lgStay', stay);
  await s.page.setChecked('#lgRemember', remember);
  if (status) await s.page.selectOption('#lgStatus', status);
  await s.page.click('#lgGo');
  await ready(s);
}

// The server has accepted the current socket.
export async function ready(s) {
  await s.page.waitForFunction(() => loggedIn && net.ws?.readyState === 1 && seen.some(f => f.type === 'ready'));
  await s.page.evaluate(() => { seen = seen.filter(f => f.type !== 'ready'); });
}

// An address on loopback where nothing listens (a port just given back).
export async function closedPort() {
  const server = createServer();
  await new Promise(ok => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address();
  await new Promise(ok => server.close(ok));
  return `http://127.0.0.1:${port}`;
}

// Polls `check` (from the test's side) until it holds.
export async function eventually(check, what = 'a condition') {
  for (let i = 0; i < 500; i++) {
    if (await check()) return;
    await new Promise(ok => setTimeout(ok, 10));
  }
  assert.fail('waited in vain for ' + what);
}

// The entries of a conversation as text, system lines marked with their class.
export function lines(s, id) {
  return s.page.evaluate(id => (convs.get(id) || []).map(e => (e.kind === 'sys' ? `[${e.cls}] ` : `${e.who}: `) + e.text), id);
}

export function calls(s, ...cmds) {
  return s.page.evaluate(cmds => engine.calls.filter(([c]) => !cmds.length || cmds.includes(c)), cmds);
}

// What the page sent on its socket: the frames as objects, envelopes parsed.
export function framesSent(s) {
  return s.page.evaluate(() => sentFrames.map(f => (f.type === 'send' ? { ...f, payload: JSON.parse(f.payload) } : f)));
}
