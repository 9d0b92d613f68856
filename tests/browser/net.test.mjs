// The server client: the server's address and its one-time move, REST calls with their headers
// and bodies and the error objects of their failures, pictures, the socket's reconnection waits
// (on the page's clock), frames and message ids, the send queue and the server's events.
import test from 'node:test';
import assert from 'node:assert/strict';
import { Socket } from '../server/testing/client.mjs';
import { open, pauseClock } from './lib/harness.mjs';
import { account, befriend, closedPort, framesSent, liveSuite, lines, openLive, rest, signIn } from './lib/live.mjs';

const env = liveSuite(test);
const OLD = 'http://127.0.0.1:8787';
const UNREACHABLE = await closedPort();

const toasts = page => page.evaluate(() => [...document.querySelectorAll('#toasts .toast:not(.out) .txt')].map(t => t.innerHTML));

test('the server address: blanks and trailing slashes go, a blank one is the default, the old default moves once', async () => {
  const s = await open(env, { storage: { 'zopiru.server': OLD }, quietNetwork: true });
  const DEFAULT = await s.page.evaluate(() => DEFAULT_SERVER);
  assert.match(DEFAULT, /^https:\/\/[a-z0-9.-]+$/, 'the build wrote its default in');
  assert.deepEqual(await s.page.evaluate(() => [net.base, lgServer.value, localStorage.getItem('zopiru.server'), localStorage.getItem('zopiru.server.migrated')]),
    [DEFAULT, DEFAULT, OLD, '1'], 'moved, the stored address left as it was');
  await s.reload();
  assert.equal(await s.page.evaluate(() => net.base), OLD, 'nothing was set meanwhile: the old default was chosen');

  for (const [typed, want] of [['  http://chez.moi:8080///  ', 'http://chez.moi:8080'], ['', DEFAULT], [' \t ', DEFAULT], [null, DEFAULT], ['chez.moi/', 'chez.moi']]) {
    assert.deepEqual(await s.page.evaluate(t => {
      net.setServer(t ?? undefined);
      return [net.base, localStorage.getItem('zopiru.server')];
    }, typed), [want, want], JSON.stringify(typed));
  }
  await s.done();

  const broken = await open(env, {
    quietNetwork: true,
    storage: { 'zopiru.server': 'http://ailleurs.test' },
    init: () => { Storage.prototype.getItem = () => { throw new DOMException('refusé', 'SecurityError'); }; },
  });
  assert.equal(await broken.page.evaluate(() => net.base), DEFAULT, 'unreadable storage: the default server');
  await broken.done();
});

test('REST calls: headers and bodies as sent, answers, and each failure as an error object ready to show', async () => {
  const token = await account(env, 'rest', { login: true });
  const s = await openLive(env, { allow: [UNREACHABLE] });
  const probe = env.url + '/probe/';
  await s.page.route(probe + '**', route => {
    if (route.request().method() === 'OPTIONS') return route.continue();
    const cors = { 'access-control-allow-origin': '*' };
    const [status, contentType, body] = {
      html: [502, 'text/html', '<html><body>Bad Gateway</body></html>'],
      refused: [400, 'application/json', '{"error":"Identifiant déjà pris."}'],
      empty: [409, 'application/json', '{"error":""}'],
      ok: [200, 'application/json', '{"fait":true}'],
      none: [204, 'application/json', ''],
    }[route.request().url().slice(probe.length)];
    return route.fulfill({ status, contentType, body, headers: cors });
  });
  const outcome = (token, base, method, path, body) => s.page.evaluate(async ([token, base, method, path, body]) => {
    net.token = token;
    if (base) net.base = base;
    try {
      return { value: await net.api(method, path, body) };
    } catch (err) {
      return { message: err.message, status: err.status ?? 'absent', data: err.data ?? 'absent' };
    }
  }, [token, base, method, path, body]);

  const cases = [
    [null, '', 'GET', '/probe/ok', undefined, { value: { fait: true } }],
    [token, '', 'POST', '/api/logout', undefined, { value: null }],
    [null, '', 'GET', '/api/me', undefined, { message: 'Session expirée ou invalide : reconnecte-toi.', status: 401, data: { error: 'Session expirée ou invalide : reconnecte-toi.' } }],
    [null, '', 'POST', '/probe/html', { a: 1 }, { message: 'Erreur du serveur (502).', status: 502, data: {} }],
    [null, '', 'POST', '/probe/refused', { a: 1 }, { message: 'Identifiant déjà pris.', status: 400, data: { error: 'Identifiant déjà pris.' } }],
    [null, '', 'POST', '/probe/empty', { a: 1 }, { message: 'Erreur du serveur (409).', status: 409, data: { error: '' } }],
    [null, '', 'DELETE', '/probe/none', undefined, { value: null }],
    ['jeton', UNREACHABLE, 'GET', '/api/me', undefined, { message: `Impossible de joindre le serveur (${UNREACHABLE}). Est-il bien lancé ?`, status: 'absent', data: 'absent' }],
  ];
  for (const [tok, base, method, path, body, want] of cases) {
    assert.deepEqual(await outcome(tok, base, method, path, body), want, `${method} ${path}`);
  }
  const sent = s.requests.map(r => [r.method, r.path, r.headers.authorization ?? null, r.headers['content-type'] ?? null, r.body]);
  assert.deepEqual(sent, [
    ['GET', '/probe/ok', null, null, null],
    ['POST', '/api/logout', 'Bearer ' + token, null, null],
    ['GET', '/api/me', null, null, null],
    ['POST', '/probe/html', null, 'application/json', '{"a":1}'],
    ['POST', '/probe/refused', null, 'application/json', '{"a":1}'],
    ['POST', '/probe/empty', null, 'application/json', '{"a":1}'],
    ['DELETE', '/probe/none', null, null, null],
  ]);

  // Fields left undefined are not sent.
  await s.page.evaluate(base => { net.base = base; }, env.url);
  await s.page.evaluate(() => net.api('POST', '/probe/ok', { username: 'x', code: undefined }));
  assert.equal(s.requests.at(-1).body, '{"username":"x"}');
  await s.done();
});

test('uploads send raw bytes with the file\'s type; their failures carry only a message', async () => {
  const s = await openLive(env, { allow: [UNREACHABLE] });
  const probe = env.url + '/probe/';
  const seen = [];
  await s.page.route(probe + '**', route => {
    const r = route.request();
    if (r.method() === 'OPTIONS') return route.continue();
    seen.push([r.headers()['content-type'], r.headers().authorization, r.postDataBuffer()?.length]);
    const cors = { 'access-control-allow-origin': '*' };
    if (r.url().endsWith('/big')) return route.fulfill({ status: 413, contentType: 'application/json', body: '{"error":"Image trop lourde."}', headers: cors });
    return route.fulfill({ status: 204, headers: cors, body: '' });
  });
  const outcome = (path, type, base) => s.page.evaluate(async ([path, type, base]) => {
    net.token = 'jeton';
    if (base) net.base = base;
    try {
      return { value: await net.upload(path, new Blob([new Uint8Array(5)], type ? { type } : {})) };
    } catch (err) {
      return { message: err.message, status: err.status ?? 'absent' };
    }
  }, [path, type, base]);
  assert.deepEqual(await outcome('/probe/ok', 'image/gif'), { value: {} }, '204 is not special here');
  assert.deepEqual(await outcome('/probe/ok', ''), { value: {} });
  assert.deepEqual(await outcome('/probe/big', 'image/png'), { message: 'Image trop lourde.', status: 'absent' });
  assert.deepEqual(seen, [['image/gif', 'Bearer jeton', 5], ['application/octet-stream', 'Bearer jeton', 5], ['image/png', 'Bearer jeton', 5]]);
  assert.deepEqual(await outcome('/probe/ok', 'image/gif', UNREACHABLE), { message: `Impossible de joindre le serveur (${UNREACHABLE}).`, status: 'absent' });
  await s.done();
});

test('pictures: fetched once per user and version, a newer version releases the older, other types refused', async () => {
  const s = await openLive(env);
  const asked = [];
  const gif = Buffer.from('R0lGODlhAQABAAAAACw=', 'base64');
  await s.page.route(env.url + '/api/avatar/**', route => {
    const r = route.request();
    if (r.method() === 'OPTIONS') return route.continue();
    const url = new URL(r.url());
    asked.push(url.pathname + url.search + ' ' + (r.headers().authorization ?? '-'));
    const cors = { 'access-control-allow-origin': '*' };
    if (url.pathname.endsWith('/svg')) return route.fulfill({ status: 200, contentType: 'image/svg+xml', body: '<svg xmlns="http://www.w3.org/2000/svg"/>', headers: cors });
    if (url.pathname.endsWith('/absent')) return route.fulfill({ status: 404, contentType: 'application/json', body: '{"error":"Introuvable."}', headers: cors });
    return route.fulfill({ status: 200, contentType: 'image/gif', body: gif, headers: cors });
  });
  const r = await s.page.evaluate(async () => {
    net.token = 'jeton';
    const alive = async url => { try { await (await fetch(url)).blob(); return true; } catch { return false; } };
    const [a, b] = await Promise.all([net.avatarUrl('judy', 'v1'), net.avatarUrl('judy', 'v1')]);
    const again = await net.avatarUrl('judy', 'v1');
    const other = await net.avatarUrl('judyb', 'v1');
    const newer = await net.avatarUrl('judy', 'v 2');
    const result = {
      same: a === b && b === again, older: await alive(a), newer: await alive(newer), other: await alive(other),
      svg: await net.avatarUrl('svg', '1'), absent: await net.avatarUrl('absent', '1'), kept: [...net.avCache.keys()],
    };
    net.clearAvatars();
    result.cleared = [net.avCache.size, await alive(newer)];
    return result;
  });
  assert.deepEqual(r, { same: true, older: false, newer: true, other: true, svg: null, absent: null, kept: ['judyb:v1', 'judy:v 2'], cleared: [0, false] });
  assert.deepEqual(asked, ['/api/avatar/judy?v=v1 Bearer jeton', '/api/avatar/judyb?v=v1 Bearer jeton', '/api/avatar/judy?v=v%202 Bearer jeton',
    '/api/avatar/svg?v=1 Bearer jeton', '/api/avatar/absent?v=1 Bearer jeton']);
  await s.done();
});

// Every WebSocket the page makes, counted at once (over the test's routed sockets), and every
// notice.
function countSockets() {
  window.told = [];
  const shown = toast;
  toast = (html, ...rest) => {
    told.push(html);
    shown(html, ...rest);
  };
  window.madeSockets = [];
  const Real = WebSocket;
  window.WebSocket = class extends Real {
    constructor(url) {
      madeSockets.push(url);
      super(url);
    }
  };
}

test('reconnection waits 1, 2, 4, 8, 16 then 30 s until a ready frame; one notice for a loss, one for the return', async () => {
  const conns = [];
  const s = await open(env, {
    allow: ['http://srv.test'],
    quietNetwork: true,
    prepare: page => page.routeWebSocket('ws://srv.test/ws', ws => {
      ws.got = [];
      ws.onMessage(m => ws.got.push(m));
      conns.push(ws);
    }),
  });
  await s.page.evaluate(countSockets);
  // The page's time stands still but for the test's steps.
  await s.page.clock.install();
  await pauseClock(s.page, Date.now() + 60000);
  await s.page.route('http://srv.test/api/contacts', route => route.fulfill({
    status: route.request().method() === 'OPTIONS' ? 204 : 200,
    headers: { 'access-control-allow-origin': '*', 'access-control-allow-headers': 'Authorization, Content-Type' },
    contentType: 'application/json', body: '{"contacts":[],"incoming":[],"outgoing":[]}',
  }));
  const made = () => s.page.evaluate(() => madeSockets.length);
  const until = async (check, what) => {
    for (let i = 0; i < 500; i++) {
      if (await check()) return;
      await new Promise(ok => setTimeout(ok, 10));
    }
    assert.fail('waited in vain for ' + what);
  };
  // The server end of the page's latest socket closes it; the page has seen the close.
  const drop = async () => {
    await until(() => conns.length === madeSocketsSeen, 'the socket to reach the server');
    conns.at(-1).close();
    await until(() => s.page.evaluate(() => net.ws === null), 'the close');
  };
  let madeSocketsSeen = 1;
  await s.page.evaluate(() => {
    net.setServer('http://srv.test/');
    net.token = 'jeton';
    me.status = 'busy';
    net.connect();
  });
  await until(() => conns[0]?.got.length === 1, 'the auth frame');
  assert.deepEqual(JSON.parse(conns[0].got[0]), { type: 'auth', token: 'jeton', status: 'busy' });
  assert.deepEqual(await s.page.evaluate(() => madeSockets), ['ws://srv.test/ws'], 'no token in the address');

  // What the server sends that is not a frame of the page's is dropped.
  for (const text of ['pas du json', '5', 'null', '{"type":"inconnu"}', '{"type":"error","error":"autre"}', '{"type":"sent","id":"x"}']) conns[0].send(text);

  const waits = [1000, 2000, 4000, 8000, 16000, 30000, 30000];
  await drop();
  for (const wait of waits) {
    await s.page.clock.runFor(wait - 1);
    assert.equal(await made(), madeSocketsSeen, `still waiting at ${wait - 1} ms`);
    await s.page.clock.runFor(1);
    assert.equal(await made(), ++madeSocketsSeen, `a new socket after ${wait} ms`);
    await drop();
  }
  assert.deepEqual(await s.page.evaluate(() => told), ['Connexion au serveur perdue… nouvelle tentative en cours.'], 'one notice for the whole loss');

  // Back: the ready frame resets the waits, tells once and asks for the list again.
  await s.page.clock.runFor(30000);
  await until(() => conns.length === ++madeSocketsSeen, 'the next socket');
  conns.at(-1).send('{"type":"ready"}');
  await until(() => s.page.evaluate(() => told.at(-1) === 'Reconnecté au serveur !' && net.lost === false), 'the return notice');
  await until(() => s.page.evaluate(() => told.length === 2 && net.ws), 'the list asked again');
  assert.equal(await s.page.evaluate(() => [net.retry, net.lost].join()), '0,false');
  await drop();
  await s.page.clock.runFor(999);
  assert.equal(await made(), madeSocketsSeen);
  await s.page.clock.runFor(1);
  assert.equal(await made(), ++madeSocketsSeen, 'one second again after a ready frame');

  // A closed-for-good socket, and one that was replaced, start nothing.
  await until(() => conns.length === madeSocketsSeen, 'the socket');
  await s.page.evaluate(() => net.disconnect());
  conns.at(-1).close();
  await s.page.clock.runFor(120000);
  assert.equal(await made(), madeSocketsSeen, 'no reconnection once disconnected');
  await s.done();

  // An address that the browser refuses outright fails like a socket that never opened.
  const refused = await open(env);
  await refused.page.evaluate(countSockets);
  await refused.page.clock.install();
  await pauseClock(refused.page, Date.now() + 60000);
  await refused.page.evaluate(() => { net.base = 'ftp://srv.test'; net.connect(); });
  assert.deepEqual(await refused.page.evaluate(() => [net.ws, madeSockets.length, told]), [null, 1, ['Connexion au serveur perdue… nouvelle tentative en cours.']]);
  await refused.page.clock.runFor(1000);
  assert.equal(await refused.page.evaluate(() => madeSockets.length), 2, 'tried again after a second');
  await refused.page.evaluate(() => net.disconnect());
  await refused.done();
});

test('frames: the envelope\'s version first, ephemeral and tracked only when asked, ids counted from 1 for the page\'s life', async () => {
  await account(env, 'frida');
  await account(env, 'gus');
  await befriend(env, 'frida', 'gus');
  const s = await openLive(env);
  const firstId = await s.page.evaluate(() => net.newId());
  assert.match(firstId, /^m[0-9a-z]+-1$/);
  const stamp = parseInt(firstId.slice(1, firstId.indexOf('-')), 36);
  assert.ok(Math.abs(stamp - Date.now()) < 60000, 'the time in base 36');
  assert.deepEqual(await s.page.evaluate(() => { try { net.frame('gus', { t: 'r' }); } catch (err) { return [err.message, net.pending.size]; } }),
    ['connexion au serveur perdue.', 0], 'no socket: a throw and nothing tracked');

  await signIn(s, 'frida');
  const ids = await s.page.evaluate(() => [
    net.frame('gus', { t: 'm', d: 'AAAA' }, { track: true }),
    net.frame('gus', { t: 'm', d: 'BBBB' }, { ephemeral: true }),
    net.frame('gus', { t: 'r', g: 'ab' }),
  ]);
  assert.deepEqual(ids.map(id => id.slice(id.indexOf('-'))), ['-3', '-4', '-5'], 'the count goes on');
  const sent = (await s.page.evaluate(() => sentFrames)).slice(-3);
  assert.deepEqual(sent.map(f => [f.to, f.payload, f.ephemeral ?? '-']), [
    ['gus', '{"v":2,"t":"m","d":"AAAA"}', '-'], ['gus', '{"v":2,"t":"m","d":"BBBB"}', true], ['gus', '{"v":2,"t":"r","g":"ab"}', '-']]);
  // The server answers the tracked one; only it was pending.
  await s.page.waitForFunction(id => seen.some(f => f.type === 'sent' && f.id === id), ids[0]);
  assert.equal(await s.page.evaluate(() => net.pending.size), 0);

  // Refusals of the server land on the conversation of the tracked message only.
  const tracked = await s.page.evaluate(() => [net.frame('inconnu', { t: 'm', d: 'AAAA' }, { track: true }),
    net.frame('gus', { t: 'm', d: 'A'.repeat(70000) }, { track: true })]);
  await s.page.waitForFunction(() => net.pending.size === 0);
  await s.page.evaluate(() => {
    net.pending.set('m1', { to: 'gus' });
    onServerEvent({ type: 'send_error', id: 'm1', error: 'queue_full' });
    onServerEvent({ type: 'send_error', id: 'jamais-vu', error: 'not_contact' });
    onServerEvent({ type: 'sent', id: 'jamais-vu' });
  });
  // Refusals of what was never pending, or is settled already, change nothing.
  await s.page.evaluate(delivered => {
    for (const id of ['m1', delivered, 'jamais-vu', '', undefined]) onServerEvent({ type: 'send_error', id, error: 'not_contact' });
  }, ids[0]);
  assert.deepEqual(await s.page.evaluate(() => [...convs.keys()]), ['inconnu', 'gus']);
  assert.deepEqual(await lines(s, 'inconnu'), ['[info] Message non remis : vous n\'êtes pas (ou plus) en contact.'], tracked[0]);
  assert.deepEqual(await lines(s, 'gus'), ['[info] Message non remis : il est trop long.', '[info] Message non remis : erreur du serveur.']);
  await s.done();
});

test('the send queue: in call order, one session for two quick texts, Welcome first; failures on the conversation', async () => {
  for (const name of ['hana', 'ivo', 'jade']) await account(env, name);
  await befriend(env, 'hana', 'ivo');
  await befriend(env, 'hana', 'jade');
  const ivo = (await rest(env, 'POST', '/api/login', { username: 'ivo', password: 'correct horse battery' })).body.token;
  const packages = ['a2V5MQ==', 'a2V5Mg=='];
  await rest(env, 'POST', '/api/keypackages', { key_packages: packages, last_resort: null, replace: true }, ivo);
  const socket = await Socket.open({ wsUrl: env.url.replace('http', 'ws') + '/ws' }, ivo);
  await socket.next('ready');

  const s = await openLive(env);
  await signIn(s, 'hana');
  await s.page.evaluate(() => {
    net.sendPayload('jade', { kind: 'text', text: 'pas de clé', font: DEFAULT_FONT });
    net.sendPayload('ivo', { kind: 'text', text: 'un', font: me.font });
    net.sendPayload('ivo', { kind: 'text', text: 'deux', font: me.font });
    net.sendPayload('ivo', { kind: 'wizz' });
    net.sendPayload('ivo', { kind: 'typing' });
    net.sendPayload(NOTES, { kind: 'text', text: 'pour moi' });
    return net.chain;
  });
  const got = [];
  for (let i = 0; i < 5; i++) got.push(await socket.next('message'));
  const envelopes = got.map(f => JSON.parse(f.payload));
  assert.deepEqual(envelopes.map(e => e.t), ['w', 'm', 'm', 'm', 'm'], 'the Welcome first, then the messages in order');
  const texts = envelopes.slice(1).map(e => JSON.parse(Buffer.from(e.d, 'base64').toString()));
  assert.deepEqual(texts.map(p => p.text ?? p.kind), ['un', 'deux', 'wizz', 'typing']);
  assert.deepEqual((await s.page.evaluate(() => engine.calls)).filter(([c]) => ['start', 'has_session', 'encrypt'].includes(c)).map(([c, a]) => c + ' ' + a.peer),
    ['encrypt jade', 'encrypt ivo', 'start ivo', 'encrypt ivo', 'encrypt ivo', 'encrypt ivo', 'encrypt ivo'], 'one engine call a send once the session is open');
  assert.deepEqual(s.requests.filter(r => r.path.endsWith('/claim')).map(r => r.path), ['/api/keypackages/jade/claim', '/api/keypackages/ivo/claim'], 'one claim for ivo');
  const frames = await framesSent(s);
  assert.deepEqual(frames.filter(f => f.to === 'ivo').map(f => [f.payload.t, f.ephemeral ?? false]), [['w', false], ['m', false], ['m', false], ['m', false], ['m', true]]);
  assert.deepEqual(await lines(s, 'jade'), ['[info] Message non envoyé : Pas de clé de chiffrement disponible pour ce contact : il doit d\'abord se connecter avec l\'appli Zopiru.']);
  assert.equal(await s.page.evaluate(() => convs.has(NOTES)), false);
  await s.page.waitForFunction(() => net.pending.size === 0, null, { timeout: 5000 });

  // Without a socket: told at once, never sent later.
  await s.page.evaluate(() => {
    net.disconnect();
    net.sendPayload('ivo', { kind: 'wink', wink: WINKS[0].id });
    net.sendPayload('ivo', { kind: 'typing' });
  });
  assert.deepEqual((await lines(s, 'ivo')).slice(-1), ['[info] Pas de connexion au serveur : ce message n\'a pas été envoyé.']);
  await s.page.evaluate(() => net.connect());
  await s.page.waitForFunction(() => seen.some(f => f.type === 'ready'));
  assert.deepEqual(await socket.rest('message'), [], 'nothing sent later');
  await socket.close();
  await s.done();

  // Without the engine's bridge (a plain browser): a line, and no typing notice at all.
  const plain = await openLive(env, { engine: false });
  await plain.page.evaluate(() => {
    loggedIn = true;
    contacts = [{ id: 'ivo', name: 'Ivo', status: 'online' }];
    net.sendPayload('ivo', { kind: 'text', text: 'salut', font: me.font });
    net.sendPayload('ivo', { kind: 'typing' });
  });
  assert.deepEqual(await lines(plain, 'ivo'), ['[info] Message non envoyé : le chiffrement n\'est disponible que dans l\'appli Zopiru.']);
  await plain.done();
});

test('a text sent with Enter: its engine call leaves before its line is drawn, and the line comes before any notice', async () => {
  await account(env, 'nia');
  await account(env, 'oto');
  await befriend(env, 'nia', 'oto');
  const s = await openLive(env);
  await signIn(s, 'nia');
  const enter = async text => {
    await s.page.fill('#input', text);
    await s.page.press('#input', 'Enter');
    return s.page.evaluate(() => net.chain.then(() => callsAtLine));
  };
  await s.page.evaluate(() => {
    openChat('oto');
    engine.fail.encrypt = 'message trop long';
    engine.calls = [];
    const draw = add;
    add = (id, entry) => {
      if (entry.who === 'me') window.callsAtLine = engine.calls.map(([c]) => c);
      draw(id, entry);
    };
  });
  assert.deepEqual(await enter('un'), ['encrypt']);
  await s.page.evaluate(() => net.disconnect());
  assert.deepEqual(await enter('deux'), ['encrypt'], 'without a socket no call leaves');
  assert.deepEqual((await lines(s, 'oto')).slice(-4), ['me: un', '[info] Message non envoyé : message trop long',
    'me: deux', '[info] Pas de connexion au serveur : ce message n\'a pas été envoyé.']);
  await s.done();
});

test('server events: invitations, acceptances, presence and profiles as the server sends them', async () => {
  for (const name of ['kim', 'lou', 'max']) await account(env, name);
  const s = await openLive(env);
  await signIn(s, 'kim');
  const lou = (await rest(env, 'POST', '/api/login', { username: 'lou', password: 'correct horse battery' })).body.token;
  const max = (await rest(env, 'POST', '/api/login', { username: 'max', password: 'correct horse battery' })).body.token;
  await rest(env, 'PUT', '/api/me', { display_name: '<i>Lou</i>' }, lou);

  await rest(env, 'POST', '/api/contacts', { username: 'kim' }, lou);
  await s.page.waitForFunction(() => invites.incoming.length === 1);
  assert.ok((await toasts(s.page)).includes('<b>&lt;i&gt;Lou&lt;/i&gt;</b> (lou)<br>veut t\'ajouter à ses contacts.'));

  await s.page.evaluate(() => { document.getElementById('search').value = 'max'; return invite(); });
  await rest(env, 'POST', '/api/contacts/kim/accept', undefined, max);
  await s.page.waitForFunction(() => contacts.some(c => c.id === 'max'));
  assert.ok((await toasts(s.page)).includes('<b>max</b> a accepté ton invitation !'));

  // Max comes online: a notice once, not for a muted contact.
  const socket = await Socket.open({ wsUrl: env.url.replace('http', 'ws') + '/ws' }, max, 'away');
  await socket.next('ready');
  await s.page.waitForFunction(() => byId('max').status === 'away');
  assert.ok((await toasts(s.page)).includes('<b>max</b><br>vient de se connecter.'));
  await s.page.evaluate(() => { openChat('max'); toggleMute('max'); });
  socket.send({ type: 'presence', status: 'offline' });
  await s.page.waitForFunction(() => byId('max').status === 'offline');
  socket.send({ type: 'presence', status: 'online' });
  await s.page.waitForFunction(() => byId('max').status === 'online');
  assert.equal(await s.page.evaluate(() => document.getElementById('themFrame').className), 'frame online', 'the open conversation\'s frame follows');
  assert.equal((await toasts(s.page)).filter(t => t.includes('vient de se connecter')).length, 1, 'muted: no second notice');

  // A new pseudo and message; an empty pseudo shows the id.
  await rest(env, 'PUT', '/api/me', { display_name: 'Max le grand' }, max);
  await s.page.waitForFunction(() => byId('max').name === 'Max le grand');
  assert.equal(await s.page.evaluate(() => document.querySelector('#tasks .task span').textContent), 'Zopiru - Max le grand');
  await s.page.evaluate(() => {
    onServerEvent({ type: 'profile', user: { username: 'max', display_name: '', personal_message: null } });
    onServerEvent({ type: 'profile', user: { username: 'personne', display_name: 'X' } });
    onServerEvent({ type: 'presence', user: 'max', status: '<b>online</b>' });
    onServerEvent({ type: 'presence', user: 'personne', status: 'online' });
  });
  assert.deepEqual(await s.page.evaluate(() => [byId('max').name, byId('max').msg, byId('max').status, contacts.length]), ['max', '', 'offline', 1]);

  // Identifiers as the server sends them, markup included, reach the notices as text.
  await s.page.evaluate(() => {
    onServerEvent({ type: 'contact_request', from: '<i>nadia</i>', display_name: 'Nadia' });
    onServerEvent({ type: 'contact_request', from: '<u>otto</u>' });
    onServerEvent({ type: 'contact_accepted', user: '<img src=x>' });
  });
  assert.deepEqual(await s.page.evaluate(() => toastLog.slice(-3).map(([html]) => html)), [
    '<b>Nadia</b> (&lt;i&gt;nadia&lt;/i&gt;)<br>veut t\'ajouter à ses contacts.',
    '<b>&lt;u&gt;otto&lt;/u&gt;</b> (&lt;u&gt;otto&lt;/u&gt;)<br>veut t\'ajouter à ses contacts.',
    '<b>&lt;img src=x&gt;</b> a accepté ton invitation !',
  ]);

  // The contact removes Kim: the list follows.
  await rest(env, 'DELETE', '/api/contacts/kim', undefined, max);
  await s.page.waitForFunction(() => !contacts.length);
  await socket.close();
  await s.done();
});
