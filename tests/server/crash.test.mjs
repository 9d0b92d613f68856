// An instance of the C++ server killed (SIGKILL) in the middle of a flood of envelopes: none
// answered "sent" is lost. On one instance, the killed server is started again on its state;
// on two instances sharing a database, the addressee's instance dies in one round, the sender's
// in the other, and the accounts come back to the instance that lives. And on two instances,
// the accounts of one that died show offline to their contacts on the other once its presence
// expires.
//
// What arrives twice: an envelope written to the addressee's socket is removed from the store
// just after; a kill in between hands it over again at the next connection (the page drops
// exact replays). Between two instances, the sender's instance keeps an envelope itself when
// the addressee's instance, which it handed the envelope to, dies before it answers: written
// before the death, it comes again from the store. So "at least once" where the addressee's
// instance dies; exactly once where only the sender's does (the addressee's instance writes or
// reads each envelope once and stays). An instance that stops answering without dying is dealt
// with as a dead one.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { CPP_SERVER } from './spawn.mjs';
import { INSTANCES, account, befriend, online, withServer } from './testing/client.mjs';

const FLOOD = 600;
const KILL_AFTER = 150;
const envelope = n => JSON.stringify({ v: 2, t: 'm', d: Buffer.from(`message ${n}`).toString('base64') });
const numberOf = payload => Number(Buffer.from(JSON.parse(payload).d, 'base64').toString().slice('message '.length));

// Every envelope answered "sent" reaches `until()`; answers `{ received, twice }`.
async function collect(sockets, answered, ms = 20_000) {
  const deadline = Date.now() + ms;
  const seen = () => sockets.flatMap(s => s.frames.filter(f => f.type === 'message').map(f => numberOf(f.payload)));
  while (Date.now() < deadline && [...answered].some(n => !seen().includes(n))) await new Promise(r => setTimeout(r, 50));
  const received = seen();
  return { received: new Set(received), twice: received.length - new Set(received).size };
}

const whenAll = (condition, ms) => new Promise(resolve => {
  const deadline = Date.now() + ms;
  const look = () => (condition() || Date.now() > deadline ? resolve() : setTimeout(look, 20));
  look();
});

test('a kill in a flood of envelopes loses none answered "sent"', { skip: !CPP_SERVER && 'the Node test server runs inside the tests' }, async t => {
  const env = await withServer(t);
  const alice = await account(env, 'alice');
  const bob = await account(env, 'bob');
  await befriend(alice, bob);
  const last = env.instances.length - 1;
  const rounds = last > 0 ? [['the addressee\'s', last, 0], ['the sender\'s', 0, last]] : [['the only', 0, 0]];
  let base = 0;
  for (const [whose, victim, survivor] of rounds) {
    const aliceSocket = await online(env.at(0), alice);
    const bobSocket = await online(env.at(last), bob);
    const answered = new Set();
    const answers = new Set();
    aliceSocket.ws.on('message', data => {
      const frame = JSON.parse(data.toString());
      if (frame.type !== 'sent' && frame.type !== 'send_error') return;
      answers.add(frame.id);
      if (frame.type === 'sent') answered.add(Number(frame.id.slice(2)));
      if (answers.size === KILL_AFTER) env.kill(victim);
    });
    for (let n = base; n < base + FLOOD; n++) aliceSocket.send({ type: 'send', to: 'bob', id: `m-${n}`, payload: envelope(n) });
    // The sender's answers stop with its socket, or come for the whole flood.
    await Promise.race([aliceSocket.closed, whenAll(() => answers.size === FLOOD, 20_000)]);
    await env.revive(victim);
    const sockets = [bobSocket];
    if (victim === last) sockets.push(await online(env.at(survivor), bob));
    const { received, twice } = await collect(sockets, answered);
    const lost = [...answered].filter(n => !received.has(n));
    assert.deepEqual(lost, [], `${whose} instance killed: every envelope answered "sent" arrives`);
    assert.ok(answered.size >= KILL_AFTER, `${answered.size} answered "sent" before the kill`);
    if (victim !== last) assert.equal(twice, 0, 'the addressee\'s instance lived: each arrives once');
    t.diagnostic(`${whose} instance killed: ${answered.size} answered "sent", ${received.size} arrived, ${twice} twice`);
    for (const socket of [aliceSocket, ...sockets]) socket.ws.terminate();
    base += FLOOD;
  }
});

test('an envelope handed to the addressee\'s instance, which stalls and dies before it answers, is kept and reaches the next socket', { skip: INSTANCES < 2 && 'one instance' }, async t => {
  const env = await withServer(t, { handoverMs: 300 });
  const alice = await account(env, 'alice');
  const bob = await account(env, 'bob');
  await befriend(alice, bob);
  const aliceSocket = await online(env.at(0), alice);
  await online(env.at(1), bob);
  await aliceSocket.next('presence');
  env.instances[1].process.kill('SIGSTOP');
  try {
    aliceSocket.send({ type: 'send', to: 'bob', id: 'm-1', payload: envelope(1) });
    assert.deepEqual(await aliceSocket.next(f => f.id === 'm-1', 10_000), { type: 'sent', id: 'm-1' });
  } finally {
    env.kill(1); // a stopped instance would never stop
  }
  const bobAgain = await online(env.at(0), bob);
  const message = await bobAgain.next('message', 10_000);
  assert.deepEqual([numberOf(message.payload), message.from, message.queued], [1, 'alice', true]);
  await env.revive(1);
});

test('the accounts of an instance that died show offline to their contacts once its presence expires', { skip: INSTANCES < 2 && 'one instance' }, async t => {
  const env = await withServer(t, { beatMs: 500 });
  const alice = await account(env, 'alice');
  const bob = await account(env, 'bob');
  await befriend(alice, bob);
  const bobSocket = await online(env.at(1), bob);
  await online(env.at(0), alice);
  assert.deepEqual(await bobSocket.next('presence'), { type: 'presence', user: 'alice', status: 'online' });
  const killed = Date.now();
  env.kill(0);
  assert.deepEqual(await bobSocket.next('presence', 10_000), { type: 'presence', user: 'alice', status: 'offline' });
  t.diagnostic(`offline ${Date.now() - killed} ms after the kill (beat 500 ms, expiry 2 s)`);
  await env.revive(0);
});
