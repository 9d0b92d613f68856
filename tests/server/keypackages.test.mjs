// Key packages as the page publishes and claims them: counts, replacement, claims that take
// the oldest package and fall back on the last-resort one, and the owner told when few remain.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { account, befriend, online, withServer } from './testing/client.mjs';

const kp = (label, n) => Buffer.from(`${label}-${n}`).toString('base64');
const batch = (label, count) => Array.from({ length: count }, (_, i) => kp(label, i));

async function pair(t) {
  const env = await withServer(t);
  const alice = await account(env, 'alice');
  const bob = await account(env, 'bob');
  await befriend(alice, bob);
  return { env, alice, bob };
}

test('publication: counted, topped up, replaced whole', async t => {
  const { alice } = await pair(t);
  const count = async () => (await alice.call('GET', '/api/keypackages')).body;
  const publish = body => alice.call('POST', '/api/keypackages', body);
  assert.deepEqual(await count(), { count: 0, last_resort: false });
  const steps = [
    [{ key_packages: batch('a', 30), last_resort: kp('lr', 1), replace: true }, { count: 30, last_resort: true }],
    [{ key_packages: batch('b', 5), last_resort: null, replace: false }, { count: 35, last_resort: true }],
    [{ key_packages: batch('c', 2), last_resort: null, replace: true }, { count: 2, last_resort: false }],
    [{ key_packages: [], last_resort: kp('lr', 2), replace: false }, { count: 2, last_resort: true }],
  ];
  for (const [body, expected] of steps) {
    assert.equal((await publish(body)).status, 204, JSON.stringify(expected));
    assert.deepEqual(await count(), expected);
  }
  const refused = [
    ['not a list', { key_packages: kp('x', 1), last_resort: null, replace: false }],
    ['not base64', { key_packages: ['not base64!'], last_resort: null, replace: false }],
    ['base64 without its padding', { key_packages: ['YWI'], last_resort: null, replace: false }],
    ['empty text', { key_packages: [''], last_resort: null, replace: false }],
    ['larger than 16 KiB', { key_packages: [Buffer.alloc(16 * 1024 + 1).toString('base64')], last_resort: null, replace: false }],
    ['last resort not base64', { key_packages: [], last_resort: 'x', replace: false }],
    ['replace not a bool', { key_packages: [], last_resort: null, replace: 'yes' }],
    ['more than 200 held', { key_packages: batch('d', 199), last_resort: null, replace: false }],
  ];
  for (const [label, body] of refused) assert.equal((await publish(body)).status, 400, label);
  assert.deepEqual(await count(), { count: 2, last_resort: true }, 'a refused publication changes nothing');
  assert.equal((await publish({ key_packages: batch('e', 200), last_resort: null, replace: true })).status, 204, '200 in all');
});

test('claims take the oldest package, then the last-resort one again and again', async t => {
  const { alice, bob } = await pair(t);
  await bob.call('POST', '/api/keypackages', { key_packages: batch('bob', 2), last_resort: kp('bob-lr', 0), replace: true });
  const claims = [];
  for (let i = 0; i < 4; i++) claims.push((await alice.call('POST', '/api/keypackages/bob/claim')).body.key_package);
  assert.deepEqual(claims, [kp('bob', 0), kp('bob', 1), kp('bob-lr', 0), kp('bob-lr', 0)]);
  assert.deepEqual((await bob.call('GET', '/api/keypackages')).body, { count: 0, last_resort: true });
});

test('claims refused: nothing published, not a contact, blocked, unknown', async t => {
  const { env, alice, bob } = await pair(t);
  const carol = await account(env, 'carol');
  const dave = await account(env, 'dave');
  await befriend(alice, dave);
  await dave.call('POST', '/api/blocks/alice');
  for (const who of [bob, carol, dave]) {
    await who.call('POST', '/api/keypackages', { key_packages: batch(who.name, 3), last_resort: kp(who.name, 9), replace: true });
  }
  await bob.call('POST', '/api/keypackages', { key_packages: [], last_resort: null, replace: true });
  const cases = [
    ['bob', 404, 'a contact with no package'],
    ['carol', 403, 'not a contact'],
    ['dave', 404, 'a contact who blocked the caller looks like one with none'],
    ['nobody', 404, 'no such account'],
    ['alice', 403, 'oneself'],
  ];
  for (const [owner, status, label] of cases) {
    const r = await alice.call('POST', `/api/keypackages/${owner}/claim`);
    assert.equal(r.status, status, label);
    assert.ok(r.body.error, label);
  }
  assert.deepEqual((await dave.call('GET', '/api/keypackages')).body, { count: 3, last_resort: true }, 'nothing taken');
  const noPackage = await alice.call('POST', '/api/keypackages/bob/claim');
  const blocked = await alice.call('POST', '/api/keypackages/dave/claim');
  assert.equal(blocked.body.error, noPackage.body.error, 'the same words for both');
});

test('keypackages_low: pushed after a claim that leaves fewer than 10, and at connection while low', async t => {
  const { env, alice, bob } = await pair(t);
  await bob.call('POST', '/api/keypackages', { key_packages: batch('bob', 11), last_resort: kp('bob-lr', 0), replace: true });
  const bobSocket = await online(env, bob);
  assert.deepEqual(await bobSocket.rest('keypackages_low'), [], 'enough at connection');
  await alice.call('POST', '/api/keypackages/bob/claim');
  assert.deepEqual(await bobSocket.rest('keypackages_low'), [], '10 left');
  await alice.call('POST', '/api/keypackages/bob/claim');
  assert.deepEqual(await bobSocket.rest('keypackages_low'), [{ type: 'keypackages_low' }], '9 left');
  await bobSocket.close();

  await alice.call('POST', '/api/keypackages/bob/claim');
  const again = await online(env, bob);
  assert.deepEqual(await again.rest('keypackages_low'), [{ type: 'keypackages_low' }], 'still low when it comes back');
  await bob.call('POST', '/api/keypackages', { key_packages: batch('bob2', 30), last_resort: null, replace: true });
  await again.close();
  assert.deepEqual(await (await online(env, bob)).rest('keypackages_low'), [{ type: 'keypackages_low' }], 'no last-resort package');
});

test('claims by two contacts at once never hand out one package twice', async t => {
  const { env, alice, bob } = await pair(t);
  const carol = await account(env, 'carol');
  await befriend(carol, bob);
  await bob.call('POST', '/api/keypackages', { key_packages: batch('bob', 40), last_resort: kp('bob-lr', 0), replace: true });
  const claims = await Promise.all(Array.from({ length: 25 }, () => [alice, carol]).flat()
    .map(who => who.call('POST', '/api/keypackages/bob/claim')));
  assert.ok(claims.every(r => r.status === 200));
  const taken = claims.map(r => r.body.key_package);
  const ordinary = taken.filter(p => p !== kp('bob-lr', 0));
  assert.deepEqual([...ordinary].sort(), batch('bob', 40).sort(), 'each ordinary package once');
  assert.equal(taken.length - ordinary.length, 10, 'then the last-resort one');
  assert.deepEqual((await bob.call('GET', '/api/keypackages')).body, { count: 0, last_resort: true });
});

test('two claims at once of an only package: one gets it, the other is told there is none', async t => {
  const { env, alice, bob } = await pair(t);
  const carol = await account(env, 'carol');
  await befriend(carol, bob);
  // With two instances on one database, the two claims of a round go one to each.
  for (let round = 0; round < 10; round++) {
    await bob.call('POST', '/api/keypackages', { key_packages: [kp('only', round)], last_resort: null, replace: true });
    const claims = await Promise.all([alice, carol].map(who => who.call('POST', '/api/keypackages/bob/claim')));
    assert.deepEqual(claims.map(r => r.status).sort(), [200, 404], `round ${round}`);
    assert.equal(claims.find(r => r.status === 200).body.key_package, kp('only', round));
  }
});
