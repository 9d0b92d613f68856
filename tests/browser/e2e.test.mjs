// End-to-end messaging in the page, with a recording engine double and the real test server:
// what is dropped before the engine, reset requests, what the engine's answers lead to, late
// payloads, the receive queue's order, resynchronisation limits, key-package publication, the
// send path's rules, the lock menu, rotation, and a page without the engine.
import test from 'node:test';
import assert from 'node:assert/strict';
import { Socket } from '../server/testing/client.mjs';
import { pauseClock } from './lib/harness.mjs';
import { account, befriend, calls, eventually, framesSent, liveSuite, lines, openLive, PASSWORD, rest, signIn } from './lib/live.mjs';

const env = liveSuite(test);
const login = async name => (await rest(env, 'POST', '/api/login', { username: name, password: PASSWORD })).body.token;
const b64 = s => Buffer.from(s).toString('base64');
const env2 = (t, d) => JSON.stringify({ v: 2, t, d });
const message = p => env2('m', b64(JSON.stringify(p)));

// One account with three contacts, one of them blocked: Bea, Cyd (blocked), Eve.
let n = 0;
async function people() {
  const id = ++n;
  const [me, bea, cyd, eve] = ['ada', 'bea', 'cyd', 'eve'].map(x => x + id);
  for (const [name, display_name] of [[me, 'Ada'], [bea, 'Bea'], [cyd, 'Cyd'], [eve, 'Eve']]) await account(env, name, { display_name });
  for (const other of [bea, cyd, eve]) await befriend(env, me, other);
  await rest(env, 'POST', `/api/blocks/${cyd}`, undefined, await login(me));
  return { me, bea, cyd, eve };
}

// Frames as the server would push them, through the page's receive queue; `receive` waits
// until the queue has read them, `hand` while the engine holds a call back.
function hand(s, ...frames) {
  return s.page.evaluate(frames => {
    for (const f of frames) net.receive({ type: 'message', queued: false, ...f });
  }, frames);
}
async function receive(s, ...frames) {
  await hand(s, ...frames);
  await s.page.evaluate(() => net.inChain);
}

test('envelopes that are malformed, or from a stranger or a blocked contact, never reach the engine', async () => {
  const { me, bea, cyd } = await people();
  const s = await openLive(env);
  await signIn(s, me);
  const good = message({ kind: 'text', text: 'coucou' });
  await receive(s,
    { from: 'inconnu', payload: good },
    { from: cyd, payload: good },
    { from: bea, payload: 'pas du json' },
    { from: bea, payload: '[2]' },
    { from: bea, payload: 'null' },
    { from: bea, payload: 5 },
    { from: bea, payload: JSON.stringify({ v: '2', t: 'm', d: 'AA==' }) },
    { from: bea, payload: JSON.stringify({ v: 1, t: 'm', d: 'AA==' }) },
    { from: bea, payload: JSON.stringify({ v: 3, t: 'm', d: 'AA==' }) },
    { from: bea, payload: JSON.stringify({ v: 2, t: 'x', d: 'AA==' }) },
    { from: bea, payload: JSON.stringify({ t: 'm', d: 'AA==' }) });
  await s.page.evaluate(() => { window.__ZOPIRU_E2E_BRIDGE__ = undefined; });
  await receive(s, { from: bea, payload: good });
  assert.deepEqual(await s.page.evaluate(() => engine.calls.filter(([c]) => !['open', 'key_packages', 'history_state'].includes(c))), []);
  assert.deepEqual(await s.page.evaluate(() => [...convs.keys()]), []);
  await s.done();
});

test('reset requests: one group or every session, and the line that the reason asks for', async () => {
  const { me, bea } = await people();
  const s = await openLive(env);
  await signIn(s, me);
  const lost = '🔒 Bea n\'a pas pu lire ton dernier message (changement d\'appareil ?). La connexion sécurisée est relancée : renvoie-le si besoin.';
  const cases = [
    [{ g: '0a1b' }, ['reset_group', { peer: bea, group: '0a1b' }], lost],
    [{ g: '0A1B' }, ['reset', { peer: bea }], lost],
    [{ g: 'a' }, ['reset', { peer: bea }], lost],
    [{ g: 12 }, ['reset', { peer: bea }], lost],
    [{ why: 'renew' }, ['reset', { peer: bea }], '🔄 Bea a renouvelé la connexion sécurisée. Le prochain message ouvrira une session toute neuve.'],
    // Anyone may send it in Bea's name: a new key is only told when the engine sees one.
    [{ why: 'newkey', g: 'ff' }, ['reset_group', { peer: bea, group: 'ff' }], null],
    [{ why: 'autre' }, ['reset', { peer: bea }], null],
    [{ why: '' }, ['reset', { peer: bea }], lost],
  ];
  for (const [fields, call, line] of cases) {
    await s.page.evaluate(() => { engine.calls = []; convs.clear(); });
    await receive(s, { from: bea, payload: JSON.stringify({ v: 2, t: 'r', ...fields }) });
    assert.deepEqual(await calls(s), [call], JSON.stringify(fields));
    assert.deepEqual(await lines(s, bea), line ? ['[info] ' + line] : [], JSON.stringify(fields));
  }
  // An odd group passes the page's pattern and is refused by the engine: nothing reset, no line.
  await s.page.evaluate(() => { engine.fail.reset_group = 'groupe invalide'; convs.clear(); });
  await receive(s, { from: bea, payload: JSON.stringify({ v: 2, t: 'r', g: 'abc' }) });
  assert.deepEqual(await lines(s, bea), []);
  await s.done();
});

test('what the engine answers: joined sessions, messages live and late, and what is ignored, in arrival order', async () => {
  const { me, bea } = await people();
  const s = await openLive(env);
  await signIn(s, me);
  const answers = [
    { kind: 'joined', key_changed: true },
    { kind: 'joined', key_changed: false },
    { kind: 'message', key_changed: true, plaintext: JSON.stringify({ kind: 'text', text: 'salut <b>', font: { family: 'Wingdings', color: 'red', bold: 'true', italic: true } }) },
    { kind: 'message', plaintext: JSON.stringify({ kind: 'text' }) },
    { kind: 'message', plaintext: JSON.stringify({ kind: 'wink', wink: 'inconnu' }) },
    { kind: 'message', plaintext: JSON.stringify({ kind: 'autre' }) },
    { kind: 'message', plaintext: '[1]' },
    { kind: 'message', plaintext: 'pas du json' },
    { kind: 'ignored' },
    { kind: 'bizarre' },
    { kind: 'message', plaintext: JSON.stringify({ kind: 'typing' }) },
    { kind: 'message', plaintext: JSON.stringify({ kind: 'wizz' }) },
    { kind: 'message', plaintext: JSON.stringify({ kind: 'wink', wink: 'coeur' }) },
    { kind: 'message', plaintext: JSON.stringify({ kind: 'text', text: 'en retard' }) },
  ];
  const wink = await s.page.evaluate(() => WINKS[0]);
  answers.at(-2).plaintext = JSON.stringify({ kind: 'wink', wink: wink.id });
  await s.page.evaluate(a => { engine.answers.receive = a; }, answers);
  const late = answers.length - 4;
  await receive(s, ...answers.map((_, i) => ({ from: bea, payload: message({}), queued: i >= late })));
  assert.deepEqual(await lines(s, bea), [
    '[info] ⚠️ La clé de sécurité de Bea a changé. C\'est normal s\'il ou elle a changé d\'ordinateur ou réinstallé Zopiru. Sinon, comparez vos empreintes (clic sur 🔒 en haut de la conversation).',
    'them: salut <b>',
    'them: ',
    '[wizz] Bea vous a envoyé un Wizz pendant votre absence.',
    `[wink] Bea vous a envoyé un clin d'œil pendant votre absence : « ${wink.name} »`,
    'them: en retard',
  ]);
  assert.deepEqual(await s.page.evaluate(id => [convs.get(id)[1].font, typing], bea), [{ family: 'Tahoma', color: '#000000', bold: false, italic: true }, null]);
  assert.deepEqual((await calls(s, 'receive')).map(([, a]) => Object.keys(a).join()), answers.map(() => 'peer,t,data'));

  // Live: the typing notice shows, the Wizz shakes; a refusal of the engine only goes to the console.
  await s.page.evaluate(() => {
    engine.answers.receive = [{ kind: 'message', plaintext: '{"kind":"typing"}' }, { kind: 'message', plaintext: '{"kind":"wizz"}' }];
  });
  await receive(s, { from: bea, payload: message({}) });
  assert.equal(await s.page.evaluate(() => typing), bea);
  await receive(s, { from: bea, payload: message({}) });
  assert.equal((await lines(s, bea)).at(-1), '[wizz] Bea vous a envoyé un Wizz !');
  const warned = [];
  s.page.on('console', m => { if (m.type() === 'warning') warned.push(m.text()); });
  await s.page.evaluate(() => { engine.fail.receive = 'base64 invalide'; });
  await receive(s, { from: bea, payload: JSON.stringify({ v: 2, t: 'm' }) });
  assert.deepEqual((await calls(s, 'receive')).at(-1)[1], { peer: bea, t: 'm', data: '' }, 'a missing d is the empty text');
  assert.deepEqual(warned, ['message refusé base64 invalide']);

  // One at a time: a slow first message holds the second back.
  await s.page.evaluate(() => {
    delete engine.fail.receive;
    engine.calls = [];
    window.releaseReceive = null;
    engine.hold.receive = new Promise(ok => { releaseReceive = ok; });
  });
  await s.page.evaluate(([from, a, b]) => { net.receive({ from, payload: a }); net.receive({ from, payload: b }); },
    [bea, message({ kind: 'text', text: 'premier' }), message({ kind: 'text', text: 'second' })]);
  await s.page.waitForFunction(() => engine.calls.length === 1);
  await s.page.evaluate(() => new Promise(ok => setTimeout(ok, 50)));
  assert.equal((await calls(s, 'receive')).length, 1, 'the second waits for the first');
  await s.page.evaluate(() => { releaseReceive(); return net.inChain; });
  assert.deepEqual((await lines(s, bea)).slice(-2), ['them: premier', 'them: second']);
  await s.done();
});

test('resynchronisation requests: at most one a minute for each contact and group, with a line and an r frame each time', async () => {
  const { me, bea, eve } = await people();
  const s = await openLive(env);
  await signIn(s, me);
  await s.page.clock.install();
  await pauseClock(s.page, Date.now() + 1000);
  const unknown = group => ({ kind: 'unknown_session', group });
  const answer = async (from, ...kinds) => {
    await s.page.evaluate(a => { engine.answers.receive = a; }, kinds);
    await receive(s, ...kinds.map(() => ({ from, payload: env2('m', 'AAAA') })));
  };
  await answer(bea, unknown('aa'), unknown('aa'), unknown('bb'), { kind: 'unreadable' }, { kind: 'unreadable' }, unknown(null), unknown(''));
  const line = (why, name = 'Bea') => `[info] 🔒 Un message de ${name} n'a pas pu être déchiffré (${why}). La connexion sécurisée est relancée : les prochains messages passeront.`;
  const unknownLine = line('session inconnue de cet appareil');
  assert.deepEqual(await lines(s, bea), [unknownLine, unknownLine, line('message trop ancien ou déjà reçu')]);
  const resyncs = async () => (await framesSent(s)).filter(f => f.payload.t === 'r').map(f => [f.to, JSON.stringify(f.payload), f.ephemeral ?? false]);
  assert.deepEqual(await resyncs(), [[bea, '{"v":2,"t":"r","g":"aa"}', false], [bea, '{"v":2,"t":"r","g":"bb"}', false], [bea, '{"v":2,"t":"r"}', false]]);
  assert.equal(await s.page.evaluate(() => net.pending.size), 0, 'never tracked');

  await s.page.clock.fastForward(59000);
  await answer(bea, unknown('aa'));
  assert.equal((await resyncs()).length, 3, 'still within the minute');
  await s.page.clock.fastForward(1000);
  await answer(bea, unknown('aa'), { kind: 'unreadable' });
  assert.deepEqual((await resyncs()).slice(3).map(f => f[1]), ['{"v":2,"t":"r","g":"aa"}', '{"v":2,"t":"r"}']);
  assert.equal((await lines(s, bea)).length, 5);

  // Another contact within the same minute has limits of its own, for a group of the same name too.
  await answer(eve, unknown('aa'), { kind: 'unreadable' });
  assert.deepEqual((await resyncs()).slice(5), [[eve, '{"v":2,"t":"r","g":"aa"}', false], [eve, '{"v":2,"t":"r"}', false]]);
  assert.deepEqual(await lines(s, eve), [line('session inconnue de cet appareil', 'Eve'), line('message trop ancien ou déjà reçu', 'Eve')]);
  await s.done();
});

// The first frame goes to the engine alone; those that come while it reads wait, and go
// together, once their checks before the engine are passed.
test('frames held while the engine reads go to it in one call: in order, dropped ones left out, a reset between two runs', async () => {
  const { me, bea, cyd, eve } = await people();
  const s = await openLive(env);
  await signIn(s, me);
  const text = t => message({ kind: 'text', text: t });
  const unknown = { kind: 'unknown_session', group: 'aa' };
  await s.page.evaluate(a => {
    engine.calls = [];
    engine.answers.receive = a;
    window.releaseReceive = null;
    engine.hold.receive = new Promise(ok => { releaseReceive = ok; });
  }, [{ kind: 'message', plaintext: JSON.stringify({ kind: 'text', text: 'seul' }) }, unknown, { kind: 'message', plaintext: JSON.stringify({ kind: 'text', text: 'deux' }) }, unknown]);
  await s.page.evaluate(([from, first]) => net.receive({ from, payload: first }), [bea, text('seul')]);
  await s.page.waitForFunction(() => engine.calls.length === 1);
  await s.page.evaluate(() => { delete engine.hold.receive; });
  const warned = [];
  s.page.on('console', m => { if (m.type() === 'warning') warned.push(m.text()); });
  await hand(s,
    { from: bea, payload: text('un') },
    { from: 'inconnu', payload: text('x') },
    { from: eve, payload: text('deux') },
    { from: cyd, payload: text('x') },
    { from: bea, payload: '{"v":2,"t":"q"}' },
    { from: bea, payload: text('trois') },
    { from: bea, payload: JSON.stringify({ v: 2, t: 'r' }) },
    { from: bea, payload: env2('m', '!!') },
    { from: bea, payload: text('cinq') },
    { from: bea, payload: JSON.stringify({ v: 2, t: 'w', d: b64('w') }) });
  await s.page.evaluate(() => { releaseReceive(); return net.inChain; });

  const run = (...args) => ['receive_batch', { envelopes: args.map(([peer, d]) => ({ peer, t: 'm', data: d })) }];
  const d = t => JSON.parse(text(t)).d;
  assert.deepEqual((await calls(s)).filter(([c]) => c !== 'receive'), [
    run([bea, d('un')], [eve, d('deux')], [bea, d('trois')]),
    ['reset', { peer: bea }],
    ['receive_batch', { envelopes: [{ peer: bea, t: 'm', data: '!!' }, { peer: bea, t: 'm', data: d('cinq') }, { peer: bea, t: 'w', data: b64('w') }] }],
  ]);
  // The answers as `receive`'s, in order: one resynchronisation for the group within the minute.
  const resync = '[info] 🔒 Un message de Bea n\'a pas pu être déchiffré (session inconnue de cet appareil). La connexion sécurisée est relancée : les prochains messages passeront.';
  assert.deepEqual(await lines(s, bea), ['them: seul', resync,
    '[info] 🔒 Bea n\'a pas pu lire ton dernier message (changement d\'appareil ?). La connexion sécurisée est relancée : renvoie-le si besoin.',
    'them: cinq']);
  assert.deepEqual(await lines(s, eve), ['them: deux']);
  assert.deepEqual((await framesSent(s)).filter(f => f.payload.t === 'r').map(f => [f.to, f.payload.g]), [[bea, 'aa']]);
  assert.equal(warned.length, 1);
  assert.match(warned[0], /^message refusé /);
  await s.done();
});

test('a run the engine refuses whole is read again one envelope at a time; a run keeps to the engine\'s bounds', async () => {
  const { me, bea } = await people();
  const s = await openLive(env);
  await signIn(s, me);
  const hold = () => s.page.evaluate(() => {
    engine.calls = [];
    window.releaseReceive = null;
    engine.hold.receive = new Promise(ok => { releaseReceive = ok; });
  });
  const afterFirst = async (...frames) => {
    await s.page.evaluate(f => net.receive(f), frames[0]);
    await s.page.waitForFunction(() => engine.calls.length === 1);
    await s.page.evaluate(() => { delete engine.hold.receive; });
    await hand(s, ...frames.slice(1));
    await s.page.evaluate(() => { releaseReceive(); return net.inChain; });
  };
  const texts = n => Array.from({ length: n }, (_, i) => ({ from: bea, payload: message({ kind: 'text', text: `t${i}` }) }));

  await hold();
  await s.page.evaluate(() => { engine.fail.receive_batch = 'base de données locale : disque plein'; });
  await afterFirst(...texts(4));
  assert.deepEqual((await calls(s)).map(([c]) => c), ['receive', 'receive_batch', 'receive', 'receive', 'receive']);
  assert.deepEqual(await lines(s, bea), ['them: t0', 'them: t1', 'them: t2', 'them: t3']);

  // 200 envelopes a call, and 4 MiB of data: two of these large ones fill a call exactly (their
  // plaintext is no payload, so they draw nothing).
  await s.page.evaluate(() => { delete engine.fail.receive_batch; convs.clear(); });
  const big = { from: bea, payload: env2('m', b64('x'.repeat(1.5 * 1024 * 1024))) };
  for (const [frames, runs] of [[texts(251), [200, 50]], [[texts(1)[0], big, big, big, big], [2, 2]]]) {
    await hold();
    await afterFirst(...frames);
    assert.deepEqual((await calls(s, 'receive_batch')).map(([, a]) => a.envelopes.length), runs);
  }
  assert.equal((await lines(s, bea)).length, 251 + 1);
  await s.done();
});

test('key packages: replaced at sign-in, topped up on a low notice only when the server runs short, one run at a time', async () => {
  const { me, bea } = await people();
  const s = await openLive(env);
  await signIn(s, me);
  const mine = await login(me);
  assert.deepEqual((await rest(env, 'GET', '/api/keypackages', undefined, mine)).body, { count: 30, last_resort: true });

  // A contact claims until fewer than 10 are left: the server says so, the page adds 30.
  const theirs = await login(bea);
  for (let i = 0; i < 21; i++) assert.equal((await rest(env, 'POST', `/api/keypackages/${me}/claim`, undefined, theirs)).status, 200);
  await eventually(async () => (await rest(env, 'GET', '/api/keypackages', undefined, mine)).body.count === 39, 'the top-up');
  // The browser reports the page's requests a little later than the server sees them.
  const published = () => s.requests.filter(r => r.path === '/api/keypackages');
  await eventually(() => published().length === 3, 'the top-up as the page sent it');
  const topUp = published().slice(-2);
  assert.deepEqual(topUp.map(r => r.method), ['GET', 'POST']);
  const body = JSON.parse(topUp[1].body);
  assert.deepEqual([body.key_packages.length, body.last_resort, body.replace], [30, null, false]);
  assert.deepEqual((await calls(s, 'key_packages')).at(-1)[1], { count: 30, last_resort: false });

  // Enough held: the notice asks and stops there.
  await s.page.evaluate(() => { engine.calls = []; onServerEvent({ type: 'keypackages_low' }); });
  await eventually(() => s.requests.at(-1).method === 'GET', 'the question');
  await s.page.evaluate(() => new Promise(ok => setTimeout(ok, 100)));
  assert.deepEqual(await calls(s), []);

  // No last-resort package held: one is made. Overlapping calls share one run, whatever they ask.
  await rest(env, 'POST', '/api/keypackages', { key_packages: [b64('x')], last_resort: null, replace: true }, mine);
  await s.page.evaluate(() => { engine.calls = []; window.go = null; engine.hold.key_packages = new Promise(ok => { go = ok; }); });
  const same = await s.page.evaluate(() => {
    const a = e2eReplenish(false);
    return new Promise(ok => setTimeout(() => {
      const b = e2eReplenish(true);
      go();
      ok(a === b && a === e2eTopUp);
    }, 100));
  });
  assert.equal(same, true);
  await s.page.waitForFunction(() => e2eTopUp === null);
  assert.deepEqual(await calls(s), [['key_packages', { count: 30, last_resort: true }]]);
  assert.equal(JSON.parse(s.requests.at(-1).body).replace, false, 'the replacing call got the top-up');
  assert.deepEqual((await rest(env, 'GET', '/api/keypackages', undefined, mine)).body, { count: 31, last_resort: true });

  // A failed run ends and the next one runs.
  await s.page.evaluate(() => { delete engine.hold.key_packages; engine.fail.key_packages = 'KeyPackage : épuisé'; });
  assert.equal(await s.page.evaluate(() => e2eReplenish(true).then(() => 'ok', e => e)), 'KeyPackage : épuisé');
  assert.equal(await s.page.evaluate(() => { delete engine.fail.key_packages; return e2eReplenish(true).then(() => e2eTopUp); }), null);
  await s.done();
});

test('sending: a typing notice never opens a session; a new key is told; a Welcome that cannot leave is forgotten', async () => {
  const { me, bea, eve } = await people();
  for (const who of [bea, eve]) {
    await rest(env, 'POST', '/api/keypackages', { key_packages: [b64('kp ' + who)], last_resort: null, replace: true }, await login(who));
  }
  const bSocket = await Socket.open({ wsUrl: env.url.replace('http', 'ws') + '/ws' }, await login(bea));
  await bSocket.next('ready');
  const s = await openLive(env);
  await signIn(s, me);
  await s.page.evaluate(([bea]) => { net.sendPayload(bea, { kind: 'typing' }); return net.chain; }, [bea]);
  assert.deepEqual((await calls(s, 'has_session', 'start', 'encrypt')).map(([c, a]) => [c, a.peer]), [['encrypt', bea]]);
  assert.equal(s.requests.filter(r => r.path.endsWith('/claim')).length, 0);

  // The contact's key changed since the last session: said on the conversation.
  await s.page.evaluate(() => { engine.answers.start = [{ key_changed: true, welcome: 'V0VMQw==' }]; });
  await s.page.evaluate(([bea]) => { net.sendPayload(bea, { kind: 'wizz' }); return net.chain; }, [bea]);
  assert.match((await lines(s, bea))[0], /^\[info\] ⚠️ La clé de sécurité de Bea a changé/);
  const welcome = JSON.parse((await bSocket.next('message')).payload);
  assert.deepEqual(welcome, { v: 2, t: 'w', d: 'V0VMQw==' });
  await s.page.evaluate(bea => engine.sessions.add(bea), bea); // the scripted start made none

  // The socket goes while the session starts: the session is dropped, the text reported.
  await s.page.evaluate(() => { window.go = null; engine.hold.start = new Promise(ok => { go = ok; }); engine.calls = []; });
  await s.page.evaluate(([eve]) => net.sendPayload(eve, { kind: 'text', text: 'hé', font: me.font }), [eve]);
  await s.page.waitForFunction(() => engine.calls.some(([c]) => c === 'start'));
  await s.page.evaluate(() => { net.disconnect(); go(); return net.chain; });
  assert.deepEqual((await calls(s)).map(([c]) => c), ['encrypt', 'start', 'reset']);
  assert.deepEqual(await lines(s, eve), ['[info] Message non envoyé : connexion au serveur perdue.']);

  // The engine's refusal is its own text.
  await s.page.evaluate(() => net.connect());
  await s.page.waitForFunction(() => net.ws?.readyState === 1);
  await s.page.evaluate(([bea]) => {
    engine.fail.encrypt = 'message trop long';
    net.sendPayload(bea, { kind: 'text', text: 'x', font: me.font });
    return net.chain;
  }, [bea]);
  assert.equal((await lines(s, bea)).at(-1), '[info] Message non envoyé : message trop long');

  // Only the engine's "no session" opens one: another refusal of a first text opens none.
  await s.page.evaluate(([eve]) => {
    engine.sessions.delete(eve);
    engine.calls = [];
    net.sendPayload(eve, { kind: 'text', text: 'x', font: me.font });
    return net.chain;
  }, [eve]);
  assert.deepEqual((await calls(s)).map(([c]) => c), ['encrypt']);
  assert.equal((await lines(s, eve)).at(-1), '[info] Message non envoyé : message trop long');
  await bSocket.close();
  await s.done();
});

test('the lock: fingerprints for 20 s, a renewal said on both sides, failures as notices', async () => {
  const { me, bea } = await people();
  const a = await openLive(env);
  await signIn(a, me);
  const b = await openLive(env);
  await signIn(b, bea);
  await a.page.evaluate(bea => openChat(bea), bea);
  const lock = await a.page.locator('#chatTo .lockbtn').boundingBox();
  await a.page.click('#chatTo .lockbtn');
  await a.page.waitForSelector('.ctxmenu');
  const menu = await a.page.evaluate(() => {
    const m = document.querySelector('.ctxmenu');
    return [[...m.children].map(e => e.textContent), parseFloat(m.style.left), parseFloat(m.style.top)];
  });
  assert.deepEqual(menu[0], ['Voir les empreintes de sécurité', 'Renouveler la connexion sécurisée', 'Effacer l\'historique…']);
  assert.ok(Math.abs(menu[1] - lock.x) < 1 && Math.abs(menu[2] - (lock.y + lock.height + 2)) < 1, JSON.stringify([menu, lock]));

  await a.page.click('.ctxmenu >> text=Voir les empreintes de sécurité');
  await a.page.waitForFunction(() => toastLog.some(([h]) => h.startsWith('🔒')));
  assert.deepEqual((await calls(a, 'fingerprints')), [['fingerprints', { peer: bea }]]);
  const { mine, peer } = await a.page.evaluate(bea => e2e('fingerprints', { peer: bea }), bea);
  const shown = await a.page.evaluate(() => toastLog.find(([h]) => h.startsWith('🔒')));
  assert.deepEqual(shown, ['🔒 <b>Conversation chiffrée de bout en bout</b><br>Ton empreinte :<br><code>' + mine + '</code><br>Celle de Bea :<br><code>' +
    peer + '</code><br>Comparez-les ensemble : si elles correspondent des deux côtés, personne ne peut lire vos messages.', 20000]);
  await a.page.evaluate(bea => {
    engine.answers.fingerprints = [{ mine: '0000', peer: null }];
    return showFingerprints(bea);
  }, bea);
  assert.match((await a.page.evaluate(() => toastLog.at(-1)[0])), /<code>pas encore connue \(écrivez-vous une première fois\)<\/code>/);

  await a.page.click('#chatTo .lockbtn');
  await a.page.click('.ctxmenu >> text=Renouveler la connexion sécurisée');
  await a.page.waitForFunction(id => convs.get(id)?.length, bea);
  assert.deepEqual((await framesSent(a)).at(-1).payload, { v: 2, t: 'r', why: 'renew' });
  assert.deepEqual(await lines(a, bea), ['[info] 🔄 Tu as renouvelé la connexion sécurisée avec Bea. Le prochain message ouvrira une session toute neuve.']);
  await b.page.waitForFunction(id => convs.get(id)?.length, me);
  assert.deepEqual(await lines(b, me), ['[info] 🔄 Ada a renouvelé la connexion sécurisée. Le prochain message ouvrira une session toute neuve.']);
  assert.deepEqual((await calls(b, 'reset')), [['reset', { peer: me }]]);

  await a.page.evaluate(bea => { engine.fail.reset = 'base de données locale : disk I/O error'; return renewSession(bea); }, bea);
  assert.equal(await a.page.evaluate(() => toastLog.at(-1)[0]), 'Renouvellement impossible : base de données locale : disk I/O error');
  await a.page.evaluate(() => { window.__ZOPIRU_E2E_BRIDGE__ = undefined; });
  await a.page.click('#chatTo .lockbtn');
  assert.equal(await a.page.evaluate(() => [toastLog.at(-1)[0], document.querySelectorAll('.ctxmenu').length].join()), 'Le chiffrement n\'est disponible que dans l\'appli Zopiru.,0');
  await a.done();
  await b.done();
});

test('rotation: a new fingerprint and new packages, a newkey notice to every contact not blocked', async () => {
  const { me, bea, cyd, eve } = await people();
  const s = await openLive(env);
  await signIn(s, me);
  await s.page.evaluate(bea => openChat(bea), bea);
  const rotate = () => s.page.evaluate(async () => {
    const said = [];
    const shown = [];
    await rotateIdentity((text, ok) => said.push([text, ok]), fp => shown.push(fp));
    return { said, shown, fp: me.fingerprint };
  });
  const before = await s.page.evaluate(() => me.fingerprint);
  s.answerDialogs(false);
  assert.deepEqual(await rotate(), { said: [], shown: [], fp: before }, 'refused: nothing');
  assert.equal(s.dialogs.at(-1), 'confirm: Générer une nouvelle empreinte ?\n\nToutes tes connexions sécurisées seront refaites. ' +
    'Chacun de tes contacts verra que ta clé a changé : pensez à recomparer vos empreintes.');

  await s.page.evaluate(() => { engine.fail.rotate = 'enregistrement de l\'identité : plein'; sentFrames = []; });
  s.answerDialogs(true);
  assert.deepEqual(await rotate(), { said: [['Impossible : enregistrement de l\'identité : plein', false]], shown: [], fp: before });
  assert.deepEqual(await framesSent(s), []);

  await s.page.evaluate(() => { delete engine.fail.rotate; engine.calls = []; });
  s.answerDialogs(true);
  const done = await rotate();
  assert.notEqual(done.fp, before);
  assert.deepEqual(done, { said: [['✓ Nouvelle empreinte générée : ' + done.fp, true]], shown: [done.fp], fp: done.fp });
  assert.deepEqual((await calls(s)).map(([c, a]) => c + ' ' + JSON.stringify(a)), ['rotate {}', 'key_packages {"count":30,"last_resort":true}']);
  assert.equal(JSON.parse(s.requests.at(-1).body).replace, true);
  assert.deepEqual((await framesSent(s)).map(f => [f.to, JSON.stringify(f.payload)]).sort(),
    [[bea, '{"v":2,"t":"r","why":"newkey"}'], [eve, '{"v":2,"t":"r","why":"newkey"}']], `not ${cyd}`);
  assert.deepEqual((await lines(s, bea)).slice(1), ['[info] 🔑 Tu as généré une nouvelle empreinte de sécurité. Recomparez vos empreintes avec Bea (🔒).']);
  assert.equal(await s.page.evaluate(eve => convs.has(eve), eve), false, 'no conversation held: no line');

  await s.page.evaluate(() => { window.__ZOPIRU_E2E_BRIDGE__ = undefined; });
  assert.deepEqual((await rotate()).said, [['Le chiffrement n\'est disponible que dans l\'appli Zopiru.', false]]);
  await s.done();
});

test('without the engine, and with an engine that fails at sign-in: a notice, and the session goes on with its socket', async () => {
  const { me } = await people();
  const plain = await openLive(env, { engine: false });
  assert.equal(await plain.page.evaluate(() => e2e('open', { username: 'x' }).catch(e => e.message)), 'chiffrement indisponible en dehors de l\'appli Zopiru.');
  await signIn(plain, me);
  assert.ok((await plain.page.evaluate(() => toastLog.map(([h]) => h))).includes('⚠️ Tu utilises Zopiru dans un navigateur : le chiffrement de bout en bout ' +
    'n\'est disponible que dans l\'appli. Tu peux lire ta liste de contacts, pas envoyer de messages.'));
  await plain.done();

  const broken = await openLive(env, { double: {} });
  await broken.page.evaluate(() => { engine.fail.open = 'base de chiffrement d\'un autre compte <b>'; });
  await signIn(broken, me);
  assert.ok((await broken.page.evaluate(() => toastLog.map(([h]) => h))).includes('Chiffrement : base de chiffrement d&#39;un autre compte &lt;b&gt;'));
  const trail = await broken.page.evaluate(() => trail);
  const opened = trail.indexOf('e2e open');
  assert.deepEqual(trail.slice(opened + 1, opened + 3), ['e2e history_state', 'socket'], 'no publication, and the socket all the same');
  await broken.done();
});
