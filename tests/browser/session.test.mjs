// The session against the test server: signing in (its order, the fields, the sign-in memory,
// a two-factor code), "Annuler" and late answers, resuming a kept session (valid, expired,
// server down), signing out, and the two forced sign-outs.
import test from 'node:test';
import assert from 'node:assert/strict';
import { totp } from '../server/lib/totp.mjs';
import { account, befriend, closedPort, eventually, liveSuite, openLive, PASSWORD, ready, rest, signIn } from './lib/live.mjs';

const env = liveSuite(test);
const UNREACHABLE = await closedPort();

const storedAuth = page => page.evaluate(() => JSON.parse(localStorage.getItem('zopiru.auth')));
const screen = page => page.evaluate(() => shown());
const errorBox = page => page.evaluate(() => (lgErr.hidden ? null : lgErr.textContent));
const login = async name => (await rest(env, 'POST', '/api/login', { username: name, password: PASSWORD })).body.token;

// Holds the page's calls to `path` until the returned function is called.
async function hold(page, path) {
  let release;
  const held = new Promise(ok => { release = ok; });
  await page.route(env.url + path, async route => {
    if (route.request().method() !== 'OPTIONS') await held;
    await route.continue();
  });
  return release;
}

test('signing in: profile, picture and contacts, then the engine and key packages, then the socket; fields and memory as ticked', async () => {
  await account(env, 'nina', { display_name: 'Nina' });
  await account(env, 'oscar');
  await befriend(env, 'nina', 'oscar');
  const s = await openLive(env);
  // A picture chosen before signing in goes to the server with the sign-in.
  await s.page.evaluate(() => openAvatar());
  await s.page.click('#avGrid [data-av="chat"]');
  await s.page.click('#avOk');

  await s.page.fill('#lgUser', '  NiNa ');
  await s.page.fill('#lgPass', PASSWORD);
  await s.page.selectOption('#lgStatus', 'busy');
  await s.page.setChecked('#lgRemember', false);
  await s.page.click('#lgGo');
  await ready(s);

  assert.deepEqual(await s.page.evaluate(() => trail), ['POST /api/login', 'PUT /api/me', 'GET /api/contacts',
    'e2e open', 'e2e key_packages', 'POST /api/keypackages', 'e2e history_state', 'socket']);
  const [loginCall, ...others] = s.requests;
  assert.deepEqual(JSON.parse(loginCall.body), { username: 'nina', password: PASSWORD }, 'trimmed, lower case, no code');
  assert.equal(loginCall.headers.authorization, undefined);
  const token = await s.page.evaluate(() => net.token);
  assert.deepEqual(others.map(r => [r.method, r.path, r.headers.authorization]), [
    ['PUT', '/api/me', 'Bearer ' + token], ['GET', '/api/contacts', 'Bearer ' + token], ['POST', '/api/keypackages', 'Bearer ' + token]]);
  assert.deepEqual(JSON.parse(others[0].body), { avatar_preset: 'chat' });
  const published = JSON.parse(others[2].body);
  assert.deepEqual([published.key_packages.length, typeof published.last_resort, published.replace], [30, 'string', true]);
  assert.deepEqual(await s.page.evaluate(() => engine.calls.slice(0, 2)), [['open', { username: 'nina' }], ['key_packages', { count: 30, last_resort: true }]]);

  assert.deepEqual(await s.page.evaluate(() => [me.username, me.name, me.status, meStatus.value, me.avatar.id, typeof me.fingerprint,
    contacts.map(c => c.id).join(), lgUser.value, lgPass.value, lg2fa.hidden, document.getElementById('connStep').textContent, connBar.style.width]),
  ['nina', 'Nina', 'busy', 'busy', 'chat', 'string', 'oscar', '', '', true, 'Connexion réussie !', '100%']);
  assert.equal(await screen(s.page), 'listmain');
  assert.deepEqual(await storedAuth(s.page), { remember: false, stay: false, server: env.url, status: 'busy' }, 'no user, no token');
  assert.equal((await rest(env, 'GET', '/api/contacts', undefined, await login('oscar'))).body.contacts[0].status, 'busy', 'the socket said busy');
  await s.done();

  // Both boxes ticked: the user name and the token are kept, never the password.
  const again = await openLive(env);
  await signIn(again, 'nina', { stay: true });
  const kept = await storedAuth(again.page);
  assert.deepEqual(kept, { remember: true, stay: true, user: 'nina', server: env.url, status: 'online', token: await again.page.evaluate(() => net.token) });
  assert.equal(await again.page.evaluate(() => lgUser.value), 'nina');
  assert.ok(!(await again.page.evaluate(() => JSON.stringify({ ...localStorage }))).includes(PASSWORD));
  await again.done();
});

test('a two-factor code: asked for without an error, sent without its spaces, forgotten when the identifier changes', async () => {
  await account(env, 'pia');
  const token = await login('pia');
  const { secret } = (await rest(env, 'POST', '/api/2fa/setup', { password: PASSWORD }, token)).body;
  assert.equal((await rest(env, 'POST', '/api/2fa/confirm', { code: totp(secret, Date.now()) }, token)).status, 204);

  const s = await openLive(env);
  await s.page.fill('#lgUser', 'pia');
  await s.page.fill('#lgPass', PASSWORD);
  await s.page.click('#lgGo');
  await s.page.waitForFunction(() => !lg2fa.hidden);
  assert.deepEqual(await s.page.evaluate(() => [lg2faCode.value, shown()]), ['', 'loginView']);
  assert.equal(await errorBox(s.page), null);
  await s.page.waitForFunction(() => document.activeElement?.id === 'lg2faCode');

  await s.page.fill('#lg2faCode', '123');
  await s.page.type('#lgUser', ' ');
  assert.equal(await s.page.evaluate(() => lg2fa.hidden), true, 'editing the identifier hides the code');
  await s.page.click('#lgGo');
  await s.page.waitForFunction(() => !lg2fa.hidden);
  assert.equal(JSON.parse(s.requests.at(-1).body).code, undefined);

  // A code typed or pasted with the spaces an authenticator shows fits the field whole; the
  // white space goes before it is sent.
  const code = totp(secret, Date.now() + 30000);
  await s.page.fill('#lg2faCode', '');
  await s.page.type('#lg2faCode', ` ${code.slice(0, 3)} ${code.slice(3)} `);
  await s.page.press('#lg2faCode', 'Enter');
  await ready(s);
  assert.equal(JSON.parse(s.requests.find(r => r.path === '/api/login' && r.body.includes('code')).body).code, code);
  assert.deepEqual(await s.page.evaluate(() => [lg2fa.hidden, lg2faCode.value]), [true, '']);
  await s.done();
});

test('errors of the sign-in show in the box, which shakes the window; the server\'s own text as it comes', async () => {
  await account(env, 'quentin');
  const s = await openLive(env, { allow: [UNREACHABLE] });
  await s.page.click('#lgGo');
  assert.equal(await errorBox(s.page), 'Entre ton identifiant et ton mot de passe.');
  assert.equal(await s.page.evaluate(() => wList.classList.contains('shake')), true);
  assert.equal(s.requests.length, 0);
  await s.page.fill('#lgUser', 'quentin');
  await s.page.fill('#lgPass', 'pas le bon mot de passe');
  await s.page.press('#lgPass', 'Enter');
  await s.page.waitForFunction(() => !lgErr.hidden && lgErr.textContent !== 'Entre ton identifiant et ton mot de passe.');
  assert.equal(await errorBox(s.page), 'Identifiant ou mot de passe incorrect.');
  assert.deepEqual(await s.page.evaluate(() => [shown(), net.token, lgUser.value]), ['loginView', null, 'quentin']);
  // Against an address where nothing listens; the field shows the address as used.
  await s.page.fill('#lgServer', UNREACHABLE + '//');
  await s.page.click('#lgGo');
  await s.page.waitForFunction(u => lgErr.textContent.includes(u), UNREACHABLE);
  assert.deepEqual(await s.page.evaluate(() => [lgErr.textContent, lgServer.value]),
    [`Impossible de joindre le serveur (${UNREACHABLE}). Est-il bien lancé ?`, UNREACHABLE]);
  await s.done();
});

test('"Annuler" while the sign-in runs: the late answer changes nothing, and no token is kept', async () => {
  await account(env, 'rita');
  const s = await openLive(env);
  const release = await hold(s.page, '/api/login');
  await s.page.fill('#lgUser', 'rita');
  await s.page.fill('#lgPass', PASSWORD);
  await s.page.setChecked('#lgStay', true);
  await s.page.click('#lgGo');
  await s.page.waitForFunction(() => !connView.hidden);
  assert.deepEqual(await s.page.evaluate(() => [document.getElementById('connStep').textContent, connBar.style.width.startsWith('33.3')]), ['Connexion au serveur…', true]);
  await s.page.click('#connCancel');
  assert.deepEqual(await s.page.evaluate(() => [shown(), net.token]), ['loginView', null]);
  const answered = s.page.waitForResponse(env.url + '/api/login');
  release();
  await answered;
  await s.page.evaluate(() => new Promise(ok => setTimeout(ok, 200)));
  assert.deepEqual(await s.page.evaluate(() => [loggedIn, net.token, shown(), me.username ?? null]), [false, null, 'loginView', null]);
  assert.equal(await storedAuth(s.page), null);
  assert.deepEqual(s.requests.map(r => r.path), ['/api/login'], 'nothing after the answer');
  await s.done();
});

test('resuming a kept session: valid (the memory untouched), expired (forgotten), server down (kept)', async () => {
  await account(env, 'sam');
  const valid = { remember: true, stay: true, user: 'sam', server: env.url, status: 'away', token: await login('sam') };
  const s = await openLive(env, { storage: { 'zopiru.auth': JSON.stringify(valid), 'zopiru.server': 'http://ailleurs.test' }, init: undefined });
  await ready(s);
  assert.deepEqual(s.requests.slice(0, 2).map(r => [r.method, r.path, r.headers.authorization]),
    [['GET', '/api/me', 'Bearer ' + valid.token], ['GET', '/api/contacts', 'Bearer ' + valid.token]]);
  assert.deepEqual(await s.page.evaluate(() => [me.username, me.status, lgServer.value, lgStatus.value, lgStay.checked]), ['sam', 'away', env.url, 'away', true]);
  assert.deepEqual(await storedAuth(s.page), valid);
  await s.done();

  // Expired: a token whose session was closed.
  const expired = { ...valid, token: await login('sam') };
  await rest(env, 'POST', '/api/logout', undefined, expired.token);
  const e = await openLive(env, { storage: { 'zopiru.auth': JSON.stringify(expired) } });
  await e.page.waitForFunction(() => !lgErr.hidden);
  assert.deepEqual(await e.page.evaluate(() => [lgErr.textContent, shown(), net.token, lgUser.value]),
    ['Ta session a expiré, reconnecte-toi.', 'loginView', null, 'sam']);
  const { token, ...rest0 } = expired;
  assert.deepEqual(await storedAuth(e.page), rest0);
  await e.done();

  // Server down: the token stays for the next start.
  const down = { ...valid, server: UNREACHABLE };
  const d = await openLive(env, { storage: { 'zopiru.auth': JSON.stringify(down) }, allow: [UNREACHABLE] });
  await d.page.waitForFunction(() => !lgErr.hidden);
  assert.deepEqual(await d.page.evaluate(() => [lgErr.textContent, lgServer.value, net.token]),
    [`Impossible de joindre le serveur (${UNREACHABLE}). Est-il bien lancé ?`, UNREACHABLE, null]);
  assert.deepEqual(await storedAuth(d.page), down);
  await d.done();

  // A token without "Rester connecté" is not used.
  const n = await openLive(env, { storage: { 'zopiru.auth': JSON.stringify({ ...valid, stay: false }) } });
  await n.page.evaluate(() => new Promise(ok => setTimeout(ok, 200)));
  assert.deepEqual([await screen(n.page), n.requests.length], ['loginView', 0]);
  await n.done();
});

test('the resumption screen, and a sign-in that overtakes it', async () => {
  await account(env, 'tia');
  const kept = { remember: true, stay: true, user: 'tia', server: env.url, status: 'online', token: await login('tia') };
  let release;
  const held = new Promise(ok => { release = ok; });
  const s = await openLive(env, {
    storage: { 'zopiru.auth': JSON.stringify(kept) },
    prepare: page => page.route(env.url + '/api/me', async route => {
      if (route.request().method() !== 'OPTIONS') await held;
      await route.continue();
    }),
  });
  await s.page.waitForFunction(() => !connView.hidden);
  assert.equal(await s.page.evaluate(() => document.getElementById('connStep').textContent), 'Reprise de ta session…');
  // The user signs in by hand meanwhile (as another account): the resumption's answer is late.
  await account(env, 'ugo');
  await s.page.click('#connCancel');
  await s.page.fill('#lgServer', env.url);
  await signIn(s, 'ugo');
  release();
  await eventually(() => s.requests.filter(r => r.path === '/api/me').length === 1, 'the held answer');
  await s.page.evaluate(() => new Promise(ok => setTimeout(ok, 200)));
  assert.deepEqual(await s.page.evaluate(() => [me.username, net.token !== null, loggedIn]), ['ugo', true, true]);
  assert.equal(s.requests.filter(r => r.path === '/api/contacts').length, 1, 'the late answer entered nothing');
  await s.done();
});

test('signing out: the call leaves with the token, the session and the kept token go; also when the server is away', async () => {
  await account(env, 'uma');
  await account(env, 'vic');
  await befriend(env, 'uma', 'vic');
  const s = await openLive(env, { allow: [UNREACHABLE] });
  await signIn(s, 'uma', { stay: true });
  const token = await s.page.evaluate(() => net.token);
  await s.page.evaluate(() => {
    openChat('vic');
    add('vic', { kind: 'sys', cls: 'info', text: 'une ligne' });
    document.getElementById('wList').classList.add('max');
  });
  await s.page.click('#mFile .mtitle');
  await s.page.click('#mLogout');
  await eventually(async () => (await rest(env, 'GET', '/api/me', undefined, token)).status === 401, 'the server to close the session');
  const call = s.requests.find(r => r.path === '/api/logout');
  assert.equal(call?.headers.authorization, 'Bearer ' + token, 'the token goes out before it is dropped');
  assert.deepEqual(await s.page.evaluate(() => [loggedIn, shown(), net.token, net.ws, net.pending.size, contacts.length, convs.size, tabs.length, current,
    wList.className.split(' ').filter(c => ['unified', 'has-chat', 'max'].includes(c)).join(), wList.style.width, wList.style.height, wChat.hidden, lgUser.value,
    engine.calls.at(-1)[0]]),
  [false, 'loginView', null, null, 0, 0, 0, 0, null, '', '310px', '590px', true, 'uma', 'close']);
  assert.equal('token' in (await storedAuth(s.page)), false);
  assert.ok((await s.page.evaluate(() => [...document.querySelectorAll('#toasts .txt')].map(t => t.textContent))).includes('Tu es déconnecté. À plus ! ;)'));

  // The server cannot be reached: back to the sign-in screen all the same.
  await signIn(s, 'uma', { stay: true });
  await s.page.evaluate(u => { net.base = u; logout(); }, UNREACHABLE);
  assert.deepEqual([await screen(s.page), 'token' in (await storedAuth(s.page))], ['loginView', false]);
  await s.done();
});

test('forced sign-outs: "replaced" keeps the kept token, "error auth" forgets it', async () => {
  await account(env, 'wes');
  const first = await openLive(env);
  await signIn(first, 'wes', { stay: true });
  const second = await openLive(env);
  await signIn(second, 'wes', { stay: true });
  await first.page.waitForFunction(() => !loggedIn);
  assert.deepEqual(await first.page.evaluate(() => [shown(), lgErr.textContent, net.ws]),
    ['loginView', 'Tu t\'es connecté depuis un autre endroit : cette fenêtre a été déconnectée.', null]);
  assert.equal(typeof (await storedAuth(first.page)).token, 'string', 'tried again at the next start');
  await first.done();

  // Every session of the account closed from elsewhere: this one's token is no longer valid.
  await rest(env, 'POST', '/api/logout_all', undefined, await login('wes'));
  await second.page.waitForFunction(() => !loggedIn);
  assert.deepEqual(await second.page.evaluate(() => [shown(), lgErr.textContent]), ['loginView', 'Ta session a expiré, reconnecte-toi.']);
  assert.equal('token' in (await storedAuth(second.page)), false);
  await second.done();
});
