// Two people, two real engines: two pages, each with its own `zopiru-e2e` and data folder behind
// the test bench's bridge, talking through the test server. They become contacts and write to
// each other (texts, typing notices, a Wizz, a wink) while the server carries only envelopes;
// their fingerprints match; a message written to someone signed out arrives late; a rotation is
// seen as a key change and a new session works; a wiped store asks for a resynchronisation and
// messages pass again. Screenshots of the sign-in screen, a conversation and the fingerprints.
import test from 'node:test';
import assert from 'node:assert/strict';
import { screenshot } from './lib/harness.mjs';
import { arrived, fingerprintsShown, onlyEnvelopes, say, sideWithEngine, startEngine } from './lib/engine.mjs';
import { account, befriend, eventually, liveSuite, lines, ready, signIn } from './lib/live.mjs';

const env = liveSuite(test);
const engines = [];
test.after(() => Promise.all(engines.map(e => e.stop())));
const side = name => sideWithEngine(env, engines, name);

// Two accounts already in contact, each signed in in a page of its own.
async function friends(x, y) {
  const display = name => name[0].toUpperCase() + name.slice(1);
  await account(env, x, { display_name: display(x) });
  await account(env, y, { display_name: display(y) });
  await befriend(env, x, y);
  const sx = await side(x);
  const sy = await side(y);
  await signIn(sx, x);
  await signIn(sy, y);
  return [sx, sy];
}

// For a screenshot: the wink has played, and only the last `keep` notices show.
async function calm(page, keep = 0) {
  await page.waitForFunction(() => !document.querySelector('.winkfx'));
  await page.evaluate(n => { for (const t of toastBoxes.slice(0, toastBoxes.length - n)) dismissToast(t); }, keep);
  await page.waitForFunction(n => toastBoxes.length === n, keep);
  await page.waitForTimeout(800); // the last notice has risen into place
}

test('two people: contacts, texts both ways, typing, a Wizz and a wink, only envelopes on the server, matching fingerprints', async () => {
  await account(env, 'alice', { display_name: 'Alice' });
  await account(env, 'bob', { display_name: 'Bob' });
  const a = await side('alice');
  const b = await side('bob');
  await screenshot(a.page, 'sign-in');
  await signIn(a, 'alice');
  await signIn(b, 'bob');

  await a.page.fill('#search', 'bob');
  await a.page.click('#addBtn');
  await b.page.click('#contacts [data-inv="alice"] [data-acc]');
  await a.page.waitForFunction(() => byId('bob')?.status === 'online');
  await b.page.waitForFunction(() => byId('alice')?.status === 'online');

  const first = 'Salut Bob ! secret-banane-42 :)';
  await say(a, 'bob', first);
  await arrived(b, 'alice', first);
  await b.page.evaluate(() => openChat('alice'));
  await b.page.waitForFunction(() => current === 'alice');
  await b.page.type('#input', 'S');
  await a.page.waitForFunction(() => typing === 'bob');
  assert.match(await a.page.evaluate(() => document.getElementById('chatStatus').textContent), /Bob est en train d'écrire un message…/);
  const reply = 'Salut Alice, secret-cerise-17 (h)';
  await b.page.fill('#input', reply);
  await b.page.press('#input', 'Enter');
  await arrived(a, 'bob', reply);
  assert.equal(await a.page.evaluate(() => typing), null, 'the text ends the typing notice');

  await a.page.click('#wizzBtn');
  await arrived(b, 'alice', 'Alice vous a envoyé un Wizz !');
  const wink = await b.page.evaluate(() => { sendWink(WINKS[1]); return WINKS[1].name; });
  await arrived(a, 'bob', `Bob vous a envoyé un clin d'œil : « ${wink} »`);
  const delivered = s => s.page.evaluate(() => net.pending.size === 0);
  await eventually(async () => (await delivered(a)) && (await delivered(b)), 'every message delivered');

  assert.deepEqual(await lines(b, 'alice'), [`them: ${first}`, `me: ${reply}`, '[wizz] Alice vous a envoyé un Wizz !', `[wink] Vous avez envoyé un clin d'œil : « ${wink} »`]);
  onlyEnvelopes([a, b], [first, reply, 'secret-banane', 'secret-cerise', wink]);
  assert.deepEqual(a.slot.engine.calls.filter(c => c === 'start').length + b.slot.engine.calls.filter(c => c === 'start').length, 1, 'one session for the whole conversation');

  await a.page.evaluate(() => { incoming('bob', 'Et le tuto, tu l\'as lu ? :D'); });
  await calm(a.page);
  await screenshot(a.page, 'conversation');
  const [aMine, aPeer] = await fingerprintsShown(a, 'bob');
  const [bMine, bPeer] = await fingerprintsShown(b, 'alice');
  await calm(a.page, 1);
  assert.match(aMine, /^(\d{4} ){11}\d{4}$/);
  assert.deepEqual([aMine, aPeer], [bPeer, bMine], 'the same on both sides');
  assert.notEqual(aMine, bMine);
  await screenshot(a.page, 'fingerprints');
  await a.done();
  await b.done();
});

test('written while signed out: it arrives late; a rotation is a key change on the other side, and a new session works', async () => {
  const [c, d] = await friends('carol', 'dan');
  await c.page.evaluate(() => logout());
  await d.page.waitForFunction(() => byId('carol')?.status === 'offline');

  const away = 'Tu es là ? secret-absent-7';
  await say(d, 'carol', away);
  await d.page.click('#wizzBtn');
  await d.page.waitForFunction(() => net.pending.size === 0);
  await c.page.fill('#lgPass', 'correct horse battery');
  await c.page.click('#lgGo');
  await arrived(c, 'dan', away);
  await arrived(c, 'dan', 'Dan vous a envoyé un Wizz pendant votre absence.');
  assert.deepEqual(await lines(c, 'dan'), [`them: ${away}`, '[wizz] Dan vous a envoyé un Wizz pendant votre absence.']);

  // Dan makes a new identity key: Carol sees it on the next session, from her own engine, not
  // from his word, which anyone could send in his name.
  const [, carolSawBefore] = await fingerprintsShown(c, 'dan');
  d.answerDialogs(true);
  const said = await d.page.evaluate(async () => {
    const out = [];
    await rotateIdentity((text, ok) => out.push([text, ok]), () => {});
    return out;
  });
  assert.match(said[0][0], /^✓ Nouvelle empreinte générée : (\d{4} ){11}\d{4}$/);
  const after = 'Nouvelle clé, secret-rotation-3';
  await say(d, 'carol', after);
  await arrived(c, 'dan', after);
  assert.deepEqual((await lines(c, 'dan')).slice(2).map(l => l.replace(/ a changé\..*/, '')),
    ['[info] ⚠️ La clé de sécurité de Dan', `them: ${after}`]);
  const [, carolSees] = await fingerprintsShown(c, 'dan');
  const [danNow] = await fingerprintsShown(d, 'carol');
  assert.equal(carolSees, danNow);
  assert.notEqual(carolSees, carolSawBefore);
  onlyEnvelopes([c, d], [away, after]);
  await c.done();
  await d.done();
});

test('a wiped store: the message it cannot read asks for a resynchronisation, and the next ones pass', async () => {
  const [e, f] = await friends('eli', 'fay');
  await say(e, 'fay', 'avant');
  await arrived(f, 'eli', 'avant');

  // Fay's engine loses everything (a new computer, say) and she signs in again.
  await f.page.evaluate(() => logout());
  await f.slot.engine.stop();
  f.slot.engine = await startEngine();
  engines.push(f.slot.engine);
  await f.page.fill('#lgPass', 'correct horse battery');
  await f.page.click('#lgGo');
  await ready(f);

  await say(e, 'fay', 'perdu');
  await arrived(f, 'eli', '🔒 Un message de Eli n\'a pas pu être déchiffré (session inconnue de cet appareil). La connexion sécurisée est relancée : les prochains messages passeront.');
  await arrived(e, 'fay', '🔒 Fay n\'a pas pu lire ton dernier message (changement d\'appareil ?). La connexion sécurisée est relancée : renvoie-le si besoin.');
  await say(e, 'fay', 'retrouvé');
  await arrived(f, 'eli', 'retrouvé');
  assert.ok((await lines(e, 'fay')).some(l => /^\[info\] ⚠️ La clé de sécurité de Fay a changé/.test(l)), 'her new key is told');
  await say(f, 'eli', 'bien reçu');
  await arrived(e, 'fay', 'bien reçu');
  await e.done();
  await f.done();
});
