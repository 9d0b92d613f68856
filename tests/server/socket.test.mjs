// The WebSocket as the page sees it: presence among contacts, envelopes relayed with their
// delivery answers, envelopes kept while the contact is away (typing notices are not), one
// socket per account, and the socket's end when its session ends.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Socket, account, api, befriend, login, online, withServer } from './testing/client.mjs';

const envelope = n => JSON.stringify({ v: 2, t: 'm', d: Buffer.from(`message ${n}`).toString('base64') });

async function friends(t, ...names) {
  const env = await withServer(t);
  const accounts = [];
  for (const name of names) accounts.push(await account(env, name));
  for (let i = 1; i < accounts.length; i++) await befriend(accounts[0], accounts[i]);
  return { env, accounts };
}

test('presence: contacts see arrivals, status changes and departures; others see nothing', async t => {
  const { env, accounts: [alice, bob] } = await friends(t, 'alice', 'bob');
  const carol = await account(env, 'carol');
  const bobSocket = await online(env, bob);
  const carolSocket = await online(env, carol);

  const aliceSocket = await online(env, alice, 'busy');
  assert.deepEqual(await bobSocket.next('presence'), { type: 'presence', user: 'alice', status: 'busy' });
  const changes = [['away', 'away'], ['away', null], ['offline', 'offline'], ['dancing', null], ['online', 'online']];
  for (const [status, seen] of changes) {
    aliceSocket.send({ type: 'presence', status });
    await aliceSocket.sync();
    const expected = seen ? [{ type: 'presence', user: 'alice', status: seen }] : [];
    assert.deepEqual(await bobSocket.rest('presence'), expected, `${status}`);
  }
  await aliceSocket.close();
  assert.deepEqual(await bobSocket.next('presence'), { type: 'presence', user: 'alice', status: 'offline' });
  assert.deepEqual(await carolSocket.rest('presence'), []);
});

test('an envelope to a contact online is relayed and answered "sent"', async t => {
  const { env, accounts: [alice, bob] } = await friends(t, 'alice', 'bob');
  const aliceSocket = await online(env, alice);
  const bobSocket = await online(env, bob, 'offline'); // appearing offline still receives
  // The largest payload too: between instances, more than a notification carries.
  for (const payload of [envelope(1), 'x'.repeat(64 * 1024)]) {
    for (const ephemeral of [undefined, true]) {
      const id = `m-${ephemeral}-${payload.length}`;
      aliceSocket.send({ type: 'send', to: 'bob', id, payload, ephemeral });
      assert.deepEqual(await aliceSocket.next('sent'), { type: 'sent', id });
      assert.deepEqual(await bobSocket.next('message'), { type: 'message', from: 'alice', payload, queued: false });
    }
  }
});

test('envelopes refused with the reason, answered to their id', async t => {
  const { env, accounts: [alice, bob] } = await friends(t, 'alice', 'bob');
  await account(env, 'carol');
  const aliceSocket = await online(env, alice);
  const bobSocket = await online(env, bob);
  await alice.call('POST', '/api/blocks/bob');
  await befriend(alice, await account(env, 'dave'));
  const cases = [
    [{ to: 'carol', payload: envelope(1) }, 'not_contact'],
    [{ to: 'nobody', payload: envelope(1) }, 'not_contact'],
    [{ to: 'alice', payload: envelope(1) }, 'not_contact'],
    [{ to: 'bob', payload: envelope(1) }, 'blocked'],
    [{ to: 'dave', payload: 'x'.repeat(64 * 1024 + 1) }, 'too_large'],
    [{ to: 'dave', payload: envelope(1), ephemeral: true }, 'offline'],
    [{ to: 'dave' }, 'bad_request'],
    [{ to: 'dave', payload: { v: 2 } }, 'bad_request'],
  ];
  for (const [i, [frame, error]] of cases.entries()) {
    aliceSocket.send({ type: 'send', id: `m-${i}`, ...frame });
    assert.deepEqual(await aliceSocket.next(f => f.id === `m-${i}`), { type: 'send_error', id: `m-${i}`, error }, error);
  }
  aliceSocket.send({ type: 'send', id: 'm-max', to: 'dave', payload: 'x'.repeat(64 * 1024) });
  assert.deepEqual(await aliceSocket.next(f => f.id === 'm-max'), { type: 'sent', id: 'm-max' }, '64 KiB exactly');
  for (const frame of ['not json', '[1]', { type: 'unknown' }, { type: 'send', to: 'dave', payload: envelope(1) }]) {
    aliceSocket.send(frame);
  }
  assert.deepEqual(await aliceSocket.rest('sent', 'send_error', 'error'), [], 'frames without an id, or not frames, get no answer');
  assert.deepEqual(await bobSocket.rest('message'), []);
});

test('a blocked sender is answered "sent" and its envelope goes nowhere', async t => {
  const { env, accounts: [alice, bob] } = await friends(t, 'alice', 'bob');
  const aliceSocket = await online(env, alice);
  const bobSocket = await online(env, bob);
  await alice.call('POST', '/api/blocks/bob');
  bobSocket.send({ type: 'send', to: 'alice', id: 'm-1', payload: envelope(1) });
  assert.deepEqual(await bobSocket.next('sent'), { type: 'sent', id: 'm-1' });
  await aliceSocket.close();
  bobSocket.send({ type: 'send', to: 'alice', id: 'm-2', payload: envelope(2) });
  assert.deepEqual(await bobSocket.next('sent'), { type: 'sent', id: 'm-2' });
  await alice.call('DELETE', '/api/blocks/bob');
  assert.deepEqual(await (await online(env, alice)).rest('message'), [], 'nothing kept either');
});

test('envelopes for an account away are kept, in order, and handed over once with queued: true', async t => {
  const { env, accounts: [alice, bob, carol] } = await friends(t, 'alice', 'bob', 'carol');
  const bobSocket = await online(env, bob);
  const carolSocket = await online(env, carol);
  const sends = [[bobSocket, 1], [carolSocket, 2], [bobSocket, 3]];
  for (const [socket, n] of sends) {
    socket.send({ type: 'send', to: 'alice', id: `m-${n}`, payload: envelope(n) });
    assert.deepEqual(await socket.next('sent'), { type: 'sent', id: `m-${n}` });
  }
  bobSocket.send({ type: 'send', to: 'alice', id: 'typing', payload: envelope('typing'), ephemeral: true });
  assert.deepEqual(await bobSocket.next(f => f.id === 'typing'), { type: 'send_error', id: 'typing', error: 'offline' });

  const aliceSocket = await online(env, alice);
  const received = await aliceSocket.rest('message');
  assert.deepEqual(received, [
    { type: 'message', from: 'bob', payload: envelope(1), queued: true },
    { type: 'message', from: 'carol', payload: envelope(2), queued: true },
    { type: 'message', from: 'bob', payload: envelope(3), queued: true },
  ]);
  await aliceSocket.close();
  assert.deepEqual(await (await online(env, alice)).rest('message'), [], 'handed over once');
});

test('kept envelopes of a contact since removed, or blocked, are dropped', async t => {
  const { env, accounts: [alice, bob, carol] } = await friends(t, 'alice', 'bob', 'carol');
  for (const who of [bob, carol]) {
    const socket = await online(env, who);
    socket.send({ type: 'send', to: 'alice', id: 'm', payload: envelope(who.name) });
    await socket.next('sent');
  }
  await alice.call('DELETE', '/api/contacts/bob');
  await alice.call('POST', '/api/blocks/carol');
  assert.deepEqual(await (await online(env, alice)).rest('message'), []);
});

test('a second socket of the account replaces the first, which is told', async t => {
  const { env, accounts: [alice, bob] } = await friends(t, 'alice', 'bob');
  const bobSocket = await online(env, bob);
  const first = await online(env, alice);
  await bobSocket.next('presence');
  const second = await online(env, alice, 'away');
  assert.deepEqual(await first.next('replaced'), { type: 'replaced' });
  assert.equal(await first.closed, 4002);
  assert.deepEqual(await bobSocket.rest('presence'), [{ type: 'presence', user: 'alice', status: 'away' }], 'no offline between');

  bobSocket.send({ type: 'send', to: 'alice', id: 'm-1', payload: envelope(1) });
  assert.deepEqual(await second.next('message'), { type: 'message', from: 'bob', payload: envelope(1), queued: false });
  const third = await Socket.open(env, await login(env, 'alice'));
  await third.next('ready');
  assert.deepEqual(await second.next('replaced'), { type: 'replaced' }, 'from another session too');
});

test('signing out closes the socket of that session; signing out everywhere tells the others', async t => {
  const { env, accounts: [alice, bob] } = await friends(t, 'alice', 'bob');
  const bobSocket = await online(env, bob);
  const aliceSocket = await online(env, alice);
  await bobSocket.next('presence');
  await alice.call('POST', '/api/logout');
  assert.equal(await aliceSocket.closed, 4003);
  assert.deepEqual(aliceSocket.frames.filter(f => f.type === 'error'), [], 'the session that signed out is not told');
  assert.deepEqual(await bobSocket.next('presence'), { type: 'presence', user: 'alice', status: 'offline' });

  const other = await login(env, 'alice');
  const kept = await Socket.open(env, other);
  await kept.next('ready');
  const third = await login(env, 'alice');
  await api(env, 'POST', '/api/logout_all', { token: third });
  assert.deepEqual(await kept.next('error'), { type: 'error', error: 'auth' });
  assert.equal(await kept.closed, 4003);
});

test('1,000 envelopes are kept for an account away; the next is refused as queue_full until they are handed over', async t => {
  const { env, accounts: [alice, bob] } = await friends(t, 'alice', 'bob');
  const bobSocket = await online(env, bob);
  const answers = Array.from({ length: 1001 }, (_, n) => bobSocket.next(f => f.id === `m-${n}`, 20_000));
  for (let n = 0; n <= 1000; n++) bobSocket.send({ type: 'send', to: 'alice', id: `m-${n}`, payload: envelope(n) });
  const got = await Promise.all(answers);
  assert.deepEqual(got.slice(0, 1000).filter(f => f.type !== 'sent'), [], 'the first 1,000 kept');
  assert.deepEqual(got[1000], { type: 'send_error', id: 'm-1000', error: 'queue_full' });

  const aliceSocket = await online(env, alice);
  const received = [];
  while (received.length < 1000) received.push(await aliceSocket.next('message', 20_000));
  assert.deepEqual(received.map(m => m.payload), Array.from({ length: 1000 }, (_, n) => envelope(n)), 'all, in order');
  assert.ok(received.every(m => m.queued === true && m.from === 'bob'));
  await aliceSocket.close();
  bobSocket.send({ type: 'send', to: 'alice', id: 'again', payload: envelope('again') });
  assert.deepEqual(await bobSocket.next(f => f.id === 'again'), { type: 'sent', id: 'again' }, 'room again once handed over');
});

test('envelopes kept across a restart are handed over once, in order; open sockets are told the server goes away', async t => {
  const { env, accounts: [alice, bob] } = await friends(t, 'alice', 'bob');
  const bobSocket = await online(env, bob);
  for (const n of [1, 2, 3]) {
    bobSocket.send({ type: 'send', to: 'alice', id: `m-${n}`, payload: envelope(n) });
    assert.deepEqual(await bobSocket.next('sent'), { type: 'sent', id: `m-${n}` });
  }
  await env.restart();
  assert.equal(await bobSocket.closed, 1001);

  const aliceSocket = await online(env, alice);
  assert.deepEqual(await aliceSocket.rest('message'), [1, 2, 3].map(n => ({ type: 'message', from: 'bob', payload: envelope(n), queued: true })));
  await aliceSocket.close();
  await env.restart();
  assert.deepEqual(await (await online(env, alice)).rest('message'), [], 'not again after another restart');
});
