// Brakes on guessing: wrong passwords and wrong recovery phrases counted per account and per
// address, sign-ups per address, each in a window; past the allowance a clear 429 that says
// when to come back, even to the right password, until the window ends.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { PASSWORD, PHRASE, api, register, withServer } from './testing/client.mjs';

const MINUTE = 60_000;
const TOO_MANY = 'Trop de tentatives : réessaie dans quelques minutes.';

const signIn = (env, username, password = PASSWORD) => api(env, 'POST', '/api/login', { body: { username, password } });
const recover = (env, username, phrase = PHRASE) =>
  api(env, 'POST', '/api/recover', { body: { username, recovery_phrase: phrase, new_password: PASSWORD } });
const signUp = (env, username) => api(env, 'POST', '/api/register', { body: { username, password: PASSWORD, recovery_phrase: PHRASE } });
const WRONG_PHRASE = PHRASE.replace('abeille', 'zebre');

function refused(r, windowMs, label) {
  assert.equal(r.status, 429, label);
  assert.equal(r.body.error, TOO_MANY, label);
  const wait = Number(r.headers.get('retry-after'));
  assert.ok(Number.isInteger(wait) && wait >= 1 && wait <= windowMs / 1000, `${label}: Retry-After ${r.headers.get('retry-after')}`);
}

// Each rule: what one try is, which accounts the tries go to, the allowance and its window,
// the answer of a try inside it, and whether another account from the same address is held too.
const rules = [
  ['wrong passwords for one account', 'password', () => 'alice', 10, 15, false],
  ['wrong passwords from one address', 'password', i => `user${i % 4}`, 30, 15, true],
  ['wrong phrases for one account', 'phrase', () => 'alice', 5, 60, false],
  ['wrong phrases from one address', 'phrase', i => `user${i % 5}`, 20, 60, true],
];

// Instances on one database brake together: where the run starts two, the tries alternate
// between them, and the allowance is the one server's.
for (const [label, secret, target, allowance, minutes, wholeAddress] of rules) {
  test(`${label}: ${allowance} in ${minutes} minutes, then refused until the window ends`, async t => {
    const env = await withServer(t);
    for (const name of ['alice', 'carol', 'user0', 'user1', 'user2', 'user3', 'user4']) await register(env, name);
    const [wrong, right, failed, passed] = secret === 'password'
      ? [name => signIn(env, name, 'wrong password'), name => signIn(env, name), 401, 200]
      : [name => recover(env, name, WRONG_PHRASE), name => recover(env, name), 403, 204];
    for (let i = 0; i < allowance; i++) assert.equal((await wrong(target(i))).status, failed, `try ${i + 1}`);
    const next = target(allowance);
    refused(await wrong(next), minutes * MINUTE, 'one more');
    refused(await right(next), minutes * MINUTE, 'even the right secret');
    if (wholeAddress) refused(await right('carol'), minutes * MINUTE, 'another account from the same address');
    else assert.equal((await right('carol')).status, passed, 'another account is still open');
    env.clock += minutes * MINUTE;
    assert.equal((await wrong(next)).status, failed, 'counted again once the window ended');
    assert.equal((await right(next)).status, passed);
  });
}

test('sign-ups: 20 an hour from one address', async t => {
  const env = await withServer(t);
  for (let i = 0; i < 20; i++) assert.equal((await signUp(env, `new${i}`)).status, 201, `sign-up ${i + 1}`);
  refused(await signUp(env, 'new20'), 60 * MINUTE, 'the 21st');
  assert.equal((await signIn(env, 'new0')).status, 200, 'signing in is another matter');
  env.clock += 60 * MINUTE;
  assert.equal((await signUp(env, 'new20')).status, 201);
});

test('loose rate limits: a hundred times the allowance', async t => {
  const env = await withServer(t, { looseRateLimits: true });
  await register(env, 'alice');
  for (let i = 0; i < 30; i++) assert.equal((await signIn(env, 'alice', 'wrong password')).status, 401);
  assert.equal((await signIn(env, 'alice')).status, 200);
});
