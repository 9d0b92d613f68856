// Contacts, invitations and blocks, and the profile and pictures contacts see of each other,
// with the frames each side receives.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { account, api, befriend, online, withServer } from './testing/client.mjs';

const PNG = Buffer.concat([Buffer.from('89504e470d0a1a0a', 'hex'), Buffer.alloc(64, 7)]);
const list = acc => acc.call('GET', '/api/contacts').then(r => r.body);

test('an invitation, accepted: both are contacts and the inviter is told', async t => {
  const env = await withServer(t);
  const alice = await account(env, 'alice', { display_name: 'Alice' });
  const bob = await account(env, 'bob');
  const bobSocket = await online(env, bob);
  const aliceSocket = await online(env, alice, 'busy');

  assert.deepEqual((await alice.call('POST', '/api/contacts', { username: ' BOB ' })).body, { state: 'pending' });
  assert.deepEqual(await bobSocket.next('contact_request'), { type: 'contact_request', from: 'alice', display_name: 'Alice' });
  assert.deepEqual((await alice.call('POST', '/api/contacts', { username: 'bob' })).body, { state: 'pending' }, 'asked again');
  assert.deepEqual(await bobSocket.rest('contact_request'), [], 'told once');
  assert.deepEqual(await list(alice), { contacts: [], incoming: [], outgoing: [{ username: 'bob' }], blocked: [] });
  assert.deepEqual(await list(bob), { contacts: [], incoming: [{ username: 'alice', display_name: 'Alice' }], outgoing: [], blocked: [] });

  assert.equal((await bob.call('POST', '/api/contacts/alice/accept')).status, 204);
  assert.deepEqual(await aliceSocket.next('contact_accepted'), { type: 'contact_accepted', user: 'bob' });
  assert.deepEqual(await list(bob), {
    contacts: [{ username: 'alice', display_name: 'Alice', personal_message: '', avatar: '', status: 'busy', blocked: false }],
    incoming: [], outgoing: [], blocked: [],
  });
  assert.deepEqual((await list(alice)).contacts, [{ username: 'bob', display_name: '', personal_message: '', avatar: '', status: 'online', blocked: false }]);
  assert.deepEqual((await alice.call('POST', '/api/contacts', { username: 'bob' })).body, { state: 'accepted' }, 'already contacts');
});

test('two invitations that cross make contacts at once', async t => {
  const env = await withServer(t);
  const alice = await account(env, 'alice');
  const bob = await account(env, 'bob');
  const aliceSocket = await online(env, alice);
  await alice.call('POST', '/api/contacts', { username: 'bob' });
  assert.deepEqual((await bob.call('POST', '/api/contacts', { username: 'alice' })).body, { state: 'accepted' });
  assert.deepEqual(await aliceSocket.next('contact_accepted'), { type: 'contact_accepted', user: 'bob' });
  assert.deepEqual((await list(alice)).contacts.map(c => c.username), ['bob']);
  assert.deepEqual((await list(bob)).incoming, []);
});

test('invitations refused: unknown, oneself, blocked; accept without an invitation', async t => {
  const env = await withServer(t);
  const alice = await account(env, 'alice');
  await account(env, 'bob');
  await alice.call('POST', '/api/blocks/bob');
  const cases = [
    ['POST', '/api/contacts', { username: 'nobody' }, 404],
    ['POST', '/api/contacts', { username: 'a/b' }, 404],
    ['POST', '/api/contacts', {}, 404],
    ['POST', '/api/contacts', { username: 'alice' }, 400],
    ['POST', '/api/contacts', { username: 'bob' }, 409],
    ['POST', '/api/contacts/bob/accept', undefined, 404],
    ['POST', '/api/contacts/nobody/accept', undefined, 404],
    ['POST', '/api/contacts/%E0%A4%A/accept', undefined, 404],
    ['DELETE', '/api/contacts/nobody', undefined, 404],
    ['POST', '/api/blocks/alice', undefined, 400],
    ['POST', '/api/blocks/nobody', undefined, 404],
  ];
  for (const [method, path, body, status] of cases) {
    const r = await alice.call(method, path, body);
    assert.equal(r.status, status, `${method} ${path} ${JSON.stringify(body)}`);
    assert.ok(r.body.error, `${method} ${path}: an error text`);
  }
});

test('removing a contact, refusing or cancelling an invitation: the other side is told', async t => {
  const env = await withServer(t);
  const [alice, bob, carol, dave] = await Promise.all(['alice', 'bob', 'carol', 'dave'].map(n => account(env, n)));
  await befriend(alice, bob);
  await carol.call('POST', '/api/contacts', { username: 'alice' });
  await alice.call('POST', '/api/contacts', { username: 'dave' });
  const sockets = Object.fromEntries(await Promise.all([bob, carol, dave].map(async a => [a.name, await online(env, a)])));

  for (const other of ['bob', 'carol', 'dave']) {
    assert.equal((await alice.call('DELETE', `/api/contacts/${other}`)).status, 204, other);
    assert.deepEqual(await sockets[other].next('contact_removed'), { type: 'contact_removed', user: 'alice' }, other);
    assert.deepEqual(await list(acc(other)), { contacts: [], incoming: [], outgoing: [], blocked: [] }, other);
  }
  assert.deepEqual(await list(alice), { contacts: [], incoming: [], outgoing: [], blocked: [] });
  assert.equal((await alice.call('DELETE', '/api/contacts/bob')).status, 204, 'nothing left to remove');
  assert.deepEqual(await sockets.bob.rest('contact_removed'), [], 'and nothing told');

  function acc(name) {
    return { bob, carol, dave }[name];
  }
});

test('contacts are listed by pseudo, then by identifier', async t => {
  const env = await withServer(t);
  const me = await account(env, 'mia');
  const others = [['zed', 'albert'], ['anna', 'Zoé'], ['bea', 'émile'], ['carl', ''], ['dan', 'albert']];
  for (const [name, pseudo] of others) await befriend(me, await account(env, name, { display_name: pseudo }));
  assert.deepEqual((await list(me)).contacts.map(c => c.username), ['dan', 'zed', 'carl', 'bea', 'anna']);
});

test('a block: the contact stays, marked; the blocked one sees an offline contact and is not told', async t => {
  const env = await withServer(t);
  const alice = await account(env, 'alice');
  const bob = await account(env, 'bob');
  await befriend(alice, bob);
  const bobSocket = await online(env, bob);
  const aliceSocket = await online(env, alice, 'away');
  assert.deepEqual(await bobSocket.next('presence'), { type: 'presence', user: 'alice', status: 'away' });

  assert.equal((await alice.call('POST', '/api/blocks/bob')).status, 204);
  assert.deepEqual(await bobSocket.next('presence'), { type: 'presence', user: 'alice', status: 'offline' });
  const aliceList = await list(alice);
  assert.deepEqual([aliceList.contacts[0].blocked, aliceList.blocked], [true, ['bob']]);
  const bobList = await list(bob);
  assert.deepEqual([bobList.contacts[0].status, bobList.contacts[0].blocked, bobList.blocked], ['offline', false, []]);

  aliceSocket.send({ type: 'presence', status: 'online' });
  await aliceSocket.sync();
  assert.deepEqual(await bobSocket.rest('presence'), [], 'status changes stay hidden');

  assert.equal((await alice.call('DELETE', '/api/blocks/bob')).status, 204);
  assert.deepEqual(await bobSocket.next('presence'), { type: 'presence', user: 'alice', status: 'online' });
  assert.equal((await alice.call('DELETE', '/api/blocks/bob')).status, 204, 'unblocking twice');
  assert.deepEqual((await list(alice)).blocked, []);
});

test('a blocked account invites unseen; its invitation shows once unblocked', async t => {
  const env = await withServer(t);
  const alice = await account(env, 'alice');
  const bob = await account(env, 'bob');
  const aliceSocket = await online(env, alice);
  await alice.call('POST', '/api/blocks/bob');
  assert.deepEqual((await bob.call('POST', '/api/contacts', { username: 'alice' })).body, { state: 'pending' });
  assert.deepEqual((await list(bob)).outgoing, [{ username: 'alice' }]);
  assert.deepEqual(await aliceSocket.rest('contact_request'), []);
  assert.deepEqual((await list(alice)).incoming, []);
  assert.deepEqual((await list(alice)).blocked, ['bob'], 'listed as blocked, not as a contact');
  await alice.call('DELETE', '/api/blocks/bob');
  assert.deepEqual((await list(alice)).incoming, [{ username: 'bob', display_name: '' }]);
});

test('profile changes reach the contacts; bad values are refused', async t => {
  const env = await withServer(t);
  const alice = await account(env, 'alice');
  const bob = await account(env, 'bob');
  const carol = await account(env, 'carol');
  await befriend(alice, bob);
  const bobSocket = await online(env, bob);
  const carolSocket = await online(env, carol);

  const changes = [
    [{ display_name: 'Alice (L)' }, { display_name: 'Alice (L)' }],
    [{ personal_message: 'en vacances ☀' }, { personal_message: 'en vacances ☀' }],
    [{ personal_message: '' }, { personal_message: '' }],
    [{ avatar_preset: 'm-green' }, { avatar: 'preset:m-green' }],
  ];
  let profile = { username: 'alice', display_name: '', personal_message: '', avatar: '' };
  for (const [body, change] of changes) {
    profile = { ...profile, ...change };
    const r = await alice.call('PUT', '/api/me', body);
    assert.equal(r.status, 200, JSON.stringify(body));
    assert.deepEqual(r.body, profile);
    assert.deepEqual(await bobSocket.next('profile'), { type: 'profile', user: profile });
  }
  assert.deepEqual((await alice.call('GET', '/api/me')).body, profile);
  assert.deepEqual(await carolSocket.rest('profile'), [], 'not a contact: not told');

  for (const body of [{}, { display_name: 'x'.repeat(131) }, { personal_message: 'a\nb' }, { display_name: null },
    { avatar_preset: 'Upper' }, { avatar_preset: 'a'.repeat(33) }, { avatar_preset: '../x' }]) {
    const r = await alice.call('PUT', '/api/me', body);
    assert.equal(r.status, 400, JSON.stringify(body));
  }
  assert.deepEqual((await alice.call('GET', '/api/me')).body, profile, 'unchanged');
});

test('pictures: uploaded by type read from the bytes, served to the account and its contacts only', async t => {
  const env = await withServer(t);
  const alice = await account(env, 'alice');
  const bob = await account(env, 'bob');
  const carol = await account(env, 'carol');
  await befriend(alice, bob);
  const bobSocket = await online(env, bob);
  const upload = (bytes, type = 'application/octet-stream') =>
    api(env, 'PUT', '/api/me/avatar', { token: alice.token, body: bytes, headers: { 'Content-Type': type } });

  const images = [
    ['image/png', PNG],
    ['image/jpeg', Buffer.from('ffd8ffe000104a464946', 'hex')],
    ['image/gif', Buffer.from('GIF89a\x01\x00\x01\x00', 'latin1')],
    ['image/webp', Buffer.from('RIFF\x10\x00\x00\x00WEBPVP8 ', 'latin1')],
  ];
  let version;
  for (const [type, bytes] of images) {
    const r = await upload(bytes);
    assert.equal(r.status, 200, type);
    const [, v] = /^img:([a-z0-9-]{1,32})$/.exec(r.body.avatar);
    assert.notEqual(v, version, 'a new version each time');
    version = v;
    assert.deepEqual((await bobSocket.next('profile')).user.avatar, `img:${version}`);
    for (const who of [alice, bob]) {
      const res = await fetch(`${env.url}/api/avatar/alice?v=${version}`, { headers: { Authorization: `Bearer ${who.token}` } });
      assert.equal(res.status, 200, `${type} for ${who.name}`);
      assert.equal(res.headers.get('content-type'), type);
      assert.equal(res.headers.get('x-content-type-options'), 'nosniff');
      assert.deepEqual(Buffer.from(await res.arrayBuffer()), bytes);
    }
  }
  const fetchAs = (who, path) => api(env, 'GET', path, { token: who.token });
  const refused = [
    [carol, `/api/avatar/alice?v=${version}`, 'not a contact'],
    [bob, '/api/avatar/alice?v=0000', 'an older or unknown version'],
    [bob, '/api/avatar/nobody?v=1', 'no such account'],
    [alice, `/api/avatar/bob?v=${version}`, 'no picture uploaded'],
  ];
  for (const [who, path, label] of refused) assert.equal((await fetchAs(who, path)).status, 404, label);

  const bad = [
    [Buffer.from('<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>'), 'image/svg+xml', 415],
    [Buffer.from('<html></html>'), 'image/png', 415],
    [Buffer.alloc(0), 'image/png', 415],
    [Buffer.concat([PNG, Buffer.alloc(512 * 1024)]), 'image/png', 413],
  ];
  for (const [bytes, type, status] of bad) {
    const r = await upload(bytes, type);
    assert.equal(r.status, status, `${type}, ${bytes.length} bytes`);
    assert.ok(r.body.error);
  }
  assert.equal((await upload(Buffer.concat([PNG, Buffer.alloc(512 * 1024 - PNG.length)]))).status, 200, '512 KiB exactly');

  await alice.call('PUT', '/api/me', { avatar_preset: 'm-blue' });
  assert.equal((await fetchAs(bob, `/api/avatar/alice`)).status, 404, 'a preset replaces the uploaded picture');
});
