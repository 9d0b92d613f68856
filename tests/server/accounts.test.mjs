// Accounts as a client sees them: sign-up, sign-in with and without a two-factor code,
// recovery, sessions and their end, account deletion, and the secrets never kept in clear.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { PASSWORD, PHRASE, Socket, account, api, befriend, login, online, register, withServer } from './testing/client.mjs';
import { HASH_COST } from './lib/secrets.mjs';
import { totp } from './lib/totp.mjs';

const STEP = 30_000;
const wrong = code => String((Number(code) + 500_000) % 1_000_000).padStart(6, '0');

test('sign-up checks the identifier, the password, the phrase and the pseudo', async t => {
  const env = await withServer(t);
  await register(env, 'taken');
  const good = { username: 'newcomer', password: PASSWORD, recovery_phrase: PHRASE };
  const cases = [
    ['two characters', { username: 'ab' }, 400],
    ['21 characters', { username: 'a'.repeat(21) }, 400],
    ['accented letter', { username: 'héloïse' }, 400],
    ['two dots in a row', { username: 'a..b' }, 400],
    ['no identifier', { username: undefined }, 400],
    ['password of 9 characters', { password: '123456789' }, 400],
    ['password not a text', { password: 1234567890123 }, 400],
    ['phrase of 11 words', { recovery_phrase: PHRASE.split(' ').slice(1).join(' ') }, 400],
    ['phrase of 13 words', { recovery_phrase: PHRASE + ' cactus' }, 400],
    ['pseudo of 131 characters', { display_name: 'x'.repeat(131) }, 400],
    ['pseudo not a text', { display_name: 12 }, 400],
    ['reserved identifier', { username: 'admin' }, 409],
    ['reserved identifier in capitals', { username: 'Support' }, 409],
    ['identifier taken', { username: 'taken' }, 409],
    ['identifier taken, typed with capitals and blanks', { username: '  TAKEN ' }, 409],
  ];
  for (const [label, change, status] of cases) {
    const r = await api(env, 'POST', '/api/register', { body: { ...good, ...change } });
    assert.equal(r.status, status, label);
    assert.ok(typeof r.body.error === 'string' && r.body.error.length > 0, label);
  }
  const accepted = [
    ['lower-cased and trimmed', { username: '  Mixed.Case_1 ' }, 'mixed.case_1'],
    ['20 characters, pseudo of 130', { username: 'b'.repeat(20), display_name: '🙂'.repeat(130) }, 'b'.repeat(20)],
    ['phrase typed with capitals and line breaks', { username: 'spaced', recovery_phrase: PHRASE.toUpperCase().replaceAll(' ', ' \n ') }, 'spaced'],
  ];
  for (const [label, change, name] of accepted) {
    const r = await api(env, 'POST', '/api/register', { body: { ...good, ...change } });
    assert.equal(r.status, 201, label);
    assert.equal(r.body.username, name, label);
  }
  const r = await api(env, 'POST', '/api/recover', { body: { username: 'spaced', recovery_phrase: PHRASE, new_password: 'another password' } });
  assert.equal(r.status, 204, 'the phrase is kept as its words');
});

test('sign-in answers the profile and a token that opens the account', async t => {
  const env = await withServer(t);
  await register(env, 'alice', { display_name: 'Alice ~*~' });
  const r = await api(env, 'POST', '/api/login', { body: { username: ' Alice ', password: PASSWORD } });
  assert.equal(r.status, 200);
  const { token, ...profile } = r.body;
  assert.deepEqual(profile, { username: 'alice', display_name: 'Alice ~*~', personal_message: '', avatar: '' });
  assert.ok(token.length >= 40);
  assert.deepEqual((await api(env, 'GET', '/api/me', { token })).body, profile);

  for (const [label, body] of [
    ['wrong password', { username: 'alice', password: PASSWORD + '!' }],
    ['unknown account', { username: 'nobody', password: PASSWORD }],
    ['no password', { username: 'alice' }],
  ]) {
    const failed = await api(env, 'POST', '/api/login', { body });
    assert.equal(failed.status, 401, label);
    assert.equal(failed.body.error, 'Identifiant ou mot de passe incorrect.', label);
    assert.equal(failed.body.two_factor, undefined, label);
  }
});

test('tokens: refused when missing, unknown or expired after 30 days, on every route that needs one', async t => {
  const env = await withServer(t);
  const alice = await account(env, 'alice');
  const routes = [
    ['GET', '/api/me'], ['PUT', '/api/me'], ['DELETE', '/api/me'], ['PUT', '/api/me/avatar'],
    ['GET', '/api/avatar/alice'], ['GET', '/api/contacts'], ['POST', '/api/contacts'],
    ['POST', '/api/contacts/alice/accept'], ['DELETE', '/api/contacts/alice'],
    ['POST', '/api/blocks/alice'], ['DELETE', '/api/blocks/alice'], ['GET', '/api/keypackages'],
    ['POST', '/api/keypackages'], ['POST', '/api/keypackages/alice/claim'], ['POST', '/api/logout'],
    ['POST', '/api/logout_all'], ['GET', '/api/2fa'], ['POST', '/api/2fa/setup'],
    ['POST', '/api/2fa/confirm'], ['POST', '/api/2fa/disable'],
  ];
  for (const [method, path] of routes) {
    for (const [label, headers] of [['no token', {}], ['unknown token', { Authorization: 'Bearer forged' }], ['not a bearer', { Authorization: alice.token }]]) {
      const r = await api(env, method, path, { headers, body: method === 'GET' ? undefined : {} });
      assert.equal(r.status, 401, `${method} ${path}, ${label}`);
    }
  }
  env.clock += 30 * 24 * 3600 * 1000 - 1;
  assert.equal((await alice.call('GET', '/api/me')).status, 200, 'still valid just before 30 days');
  env.clock += 1;
  assert.equal((await alice.call('GET', '/api/me')).status, 401, 'expired at 30 days');
});

test('sign-out ends this session only; sign-out everywhere ends them all', async t => {
  const env = await withServer(t);
  const alice = await account(env, 'alice');
  const second = await login(env, 'alice');
  const third = await login(env, 'alice');
  assert.equal((await alice.call('POST', '/api/logout')).status, 204);
  assert.equal((await alice.call('GET', '/api/me')).status, 401);
  assert.equal((await api(env, 'GET', '/api/me', { token: second })).status, 200);
  assert.equal((await api(env, 'POST', '/api/logout_all', { token: second })).status, 204);
  for (const token of [second, third]) assert.equal((await api(env, 'GET', '/api/me', { token })).status, 401);
});

test('two-factor authentication: set-up, confirmation, sign-in with a code, removal', async t => {
  const env = await withServer(t);
  const alice = await account(env, 'alice');
  const code = (key, steps = 0) => totp(key, env.clock + steps * STEP);
  assert.deepEqual((await alice.call('GET', '/api/2fa')).body, { enabled: false });

  assert.equal((await alice.call('POST', '/api/2fa/setup', { password: 'wrong password' })).status, 403);
  assert.equal((await alice.call('POST', '/api/2fa/confirm', { code: '123456' })).status, 409, 'nothing to confirm');
  const setup = await alice.call('POST', '/api/2fa/setup', { password: PASSWORD });
  assert.equal(setup.status, 200);
  const key = setup.body.secret;
  assert.match(key, /^[A-Z2-7]{32}$/);
  assert.match(setup.body.qr_svg, /^<svg /);
  assert.deepEqual((await alice.call('GET', '/api/2fa')).body, { enabled: false }, 'not on before confirmation');
  assert.equal((await login(env, 'alice')).length > 0, true, 'sign-in needs no code yet');

  assert.equal((await alice.call('POST', '/api/2fa/confirm', { code: code(key, 2) })).status, 400);
  assert.equal((await alice.call('POST', '/api/2fa/confirm', { code: code(key) })).status, 204);
  assert.deepEqual((await alice.call('GET', '/api/2fa')).body, { enabled: true });
  assert.equal((await alice.call('POST', '/api/2fa/setup', { password: PASSWORD })).status, 409);

  const attempts = [
    ['no code', undefined, 401, true],
    ['empty code', '', 401, true],
    ['wrong password, right code', code(key, 1), 401, undefined, 'wrong password'],
    ['wrong code', wrong(code(key)), 401, undefined],
    ['code already used by the confirmation', code(key), 401, undefined],
  ];
  for (const [label, c, status, twoFactor, password = PASSWORD] of attempts) {
    const r = await api(env, 'POST', '/api/login', { body: { username: 'alice', password, code: c } });
    assert.equal(r.status, status, label);
    assert.equal(r.body.two_factor, twoFactor, label);
    assert.equal(r.body.token, undefined, label);
  }
  const next = code(key, 1);
  const spaced = `${next.slice(0, 3)} ${next.slice(3)}`;
  assert.ok(await login(env, 'alice', { code: spaced }), 'the next step, typed with a space');
  const replay = await api(env, 'POST', '/api/login', { body: { username: 'alice', password: PASSWORD, code: next } });
  assert.equal(replay.status, 401, 'the same code twice');

  env.clock += 2 * STEP;
  assert.equal((await alice.call('POST', '/api/2fa/disable', { password: PASSWORD, code: wrong(code(key)) })).status, 403);
  assert.equal((await alice.call('POST', '/api/2fa/disable', { password: 'wrong password', code: code(key) })).status, 403);
  assert.equal((await alice.call('POST', '/api/2fa/disable', { password: PASSWORD, code: code(key) })).status, 204);
  assert.deepEqual((await alice.call('GET', '/api/2fa')).body, { enabled: false });
  assert.equal((await alice.call('POST', '/api/2fa/disable', { password: PASSWORD, code: code(key) })).status, 409);
  assert.ok(await login(env, 'alice'), 'no code needed any more');
});

test('five wrong codes in a row pause the codes for five minutes', async t => {
  const env = await withServer(t);
  const alice = await account(env, 'alice');
  const key = (await alice.call('POST', '/api/2fa/setup', { password: PASSWORD })).body.secret;
  assert.equal((await alice.call('POST', '/api/2fa/confirm', { code: totp(key, env.clock) })).status, 204);
  const signIn = code => api(env, 'POST', '/api/login', { body: { username: 'alice', password: PASSWORD, code } });
  for (let i = 0; i < 4; i++) assert.equal((await signIn(wrong(totp(key, env.clock)))).status, 401);
  assert.equal((await signIn(totp(key, env.clock + STEP))).status, 200, 'a right code clears the count');
  for (let i = 0; i < 5; i++) assert.equal((await signIn(wrong(totp(key, env.clock)))).status, 401);
  env.clock += 2 * STEP;
  const paused = await signIn(totp(key, env.clock));
  assert.equal(paused.status, 429);
  assert.ok(paused.body.error);
  assert.equal((await alice.call('POST', '/api/2fa/disable', { password: PASSWORD, code: totp(key, env.clock) })).status, 429, 'every use of a code');
  env.clock += 5 * 60_000;
  assert.equal((await signIn(totp(key, env.clock))).status, 200);
});

test('recovery sets a new password, ends every session and turns two-factor off', async t => {
  const env = await withServer(t);
  const alice = await account(env, 'alice');
  const key = (await alice.call('POST', '/api/2fa/setup', { password: PASSWORD })).body.secret;
  assert.equal((await alice.call('POST', '/api/2fa/confirm', { code: totp(key, env.clock) })).status, 204);
  const socket = await online(env, alice);

  const recover = body => api(env, 'POST', '/api/recover', { body: { username: 'alice', recovery_phrase: PHRASE, new_password: 'brand new password', ...body } });
  const refused = [
    ['wrong phrase', { recovery_phrase: PHRASE.replace('abeille', 'zebre') }, 403],
    ['unknown account', { username: 'nobody' }, 403],
    ['new password too short', { new_password: 'short' }, 400],
  ];
  for (const [label, change, status] of refused) {
    const r = await recover(change);
    assert.equal(r.status, status, label);
    assert.ok(r.body.error, label);
  }
  assert.equal((await recover({ recovery_phrase: `  ${PHRASE.toUpperCase()}  ` })).status, 204);

  assert.deepEqual(await socket.next('error'), { type: 'error', error: 'auth' });
  assert.equal(await socket.closed, 4003);
  assert.equal((await alice.call('GET', '/api/me')).status, 401);
  assert.equal((await api(env, 'POST', '/api/login', { body: { username: 'alice', password: PASSWORD } })).status, 401);
  const token = await login(env, 'alice', { password: 'brand new password' });
  assert.deepEqual((await api(env, 'GET', '/api/2fa', { token })).body, { enabled: false });
});

test('account deletion: checks, contacts told, everything gone, the name never given again', async t => {
  const env = await withServer(t);
  const alice = await account(env, 'alice');
  const bob = await account(env, 'bob');
  const carol = await account(env, 'carol');
  await befriend(alice, bob);
  await carol.call('POST', '/api/contacts', { username: 'alice' });
  const bobSocket = await online(env, bob);
  const carolSocket = await online(env, carol);
  const aliceSocket = await online(env, alice);
  const key = (await alice.call('POST', '/api/2fa/setup', { password: PASSWORD })).body.secret;
  await alice.call('POST', '/api/2fa/confirm', { code: totp(key, env.clock) });

  for (const [label, body] of [
    ['wrong password', { password: 'wrong password', code: totp(key, env.clock + STEP) }],
    ['no code while two-factor is on', { password: PASSWORD, code: '' }],
    ['wrong code', { password: PASSWORD, code: totp(key, env.clock + 5 * STEP) }],
  ]) {
    assert.equal((await alice.call('DELETE', '/api/me', body)).status, 403, label);
  }
  assert.equal((await alice.call('DELETE', '/api/me', { password: PASSWORD, code: totp(key, env.clock + STEP) })).status, 204);

  assert.equal(await aliceSocket.closed, 4003);
  assert.deepEqual(aliceSocket.frames.filter(f => f.type === 'error'), [], 'the deleting session is not told it expired');
  assert.deepEqual(await bobSocket.next('contact_removed'), { type: 'contact_removed', user: 'alice' });
  assert.deepEqual(await carolSocket.next('contact_removed'), { type: 'contact_removed', user: 'alice' });
  assert.deepEqual((await bob.call('GET', '/api/contacts')).body, { contacts: [], incoming: [], outgoing: [], blocked: [] });
  assert.deepEqual((await carol.call('GET', '/api/contacts')).body.outgoing, []);
  assert.equal((await alice.call('GET', '/api/me')).status, 401);
  assert.equal((await api(env, 'POST', '/api/login', { body: { username: 'alice', password: PASSWORD } })).status, 401);
  const again = await api(env, 'POST', '/api/register', { body: { username: 'alice', password: PASSWORD, recovery_phrase: PHRASE } });
  assert.equal(again.status, 409);
  assert.equal((await bob.call('POST', '/api/contacts', { username: 'alice' })).status, 404);
});

test('deletion without two-factor takes the empty code', async t => {
  const env = await withServer(t);
  const alice = await account(env, 'alice');
  assert.equal((await alice.call('DELETE', '/api/me', { password: PASSWORD, code: '' })).status, 204);
});

test('the store keeps no password, phrase, token or code in clear', async t => {
  const env = await withServer(t, { hashCost: HASH_COST });
  const alice = await account(env, 'alice');
  const key = (await alice.call('POST', '/api/2fa/setup', { password: PASSWORD })).body.secret;
  const code = totp(key, env.clock);
  assert.equal((await alice.call('POST', '/api/2fa/confirm', { code })).status, 204);
  // The bytes the server keeps at rest, whatever their form (a JSON file, a database).
  const stored = (await env.storeBytes()).toString('latin1');
  const word = w => new RegExp(`(?<![A-Za-z])${w}(?![A-Za-z])`);
  for (const secret of [PASSWORD, PHRASE, alice.token]) assert.ok(!stored.includes(secret), secret);
  assert.doesNotMatch(stored, new RegExp(`(?<![0-9])${code}(?![0-9])`), 'the code used');
  for (const w of PHRASE.split(' ')) assert.doesNotMatch(stored, word(w));
  const hashes = [...stored.matchAll(/scrypt\$16384\$8\$1\$([A-Za-z0-9+/=]{24})\$[A-Za-z0-9+/=]{44}/g)].map(m => m[1]);
  assert.ok(hashes.length >= 2, 'the password and the phrase, hashed at full cost');
  assert.equal(new Set(hashes).size, hashes.length, 'a salt per record');
});

test('a socket is refused with a bad token, and answered "ready" with a good one', async t => {
  const env = await withServer(t);
  const alice = await account(env, 'alice');
  for (const [label, frame] of [
    ['unknown token', { type: 'auth', token: 'forged', status: 'online' }],
    ['another frame first', { type: 'presence', status: 'online' }],
    ['no token', { type: 'auth', status: 'online' }],
  ]) {
    const socket = await Socket.open(env);
    socket.send(frame);
    assert.deepEqual(await socket.next('error'), { type: 'error', error: 'auth' }, label);
    assert.equal(await socket.closed, 4001, label);
  }
  const socket = await Socket.open(env, alice.token);
  assert.deepEqual(await socket.next('ready'), { type: 'ready' });
});
