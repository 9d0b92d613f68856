// The server as a program, on its own command line: a free port announced on one line, the
// state kept in a file across restarts (secrets hashed at full cost, the files readable by their
// owner only), no envelope lost to a restart, sockets told when it stops, and its options
// checked.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, readFile, rm, stat } from 'node:fs/promises';
import { spawnSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { PASSWORD, PHRASE, Socket, api } from './testing/client.mjs';
import { CPP_SERVER, POSTGRES, SERVER, dropDatabase, newDatabase, spawnServer, storeDump, storeFiles } from './spawn.mjs';

const CHEAP = { scryptN: 1024 };

test('two servers on free ports at once', async () => {
  const [a, b] = await Promise.all([spawnServer(CHEAP), spawnServer(CHEAP)]);
  assert.notEqual(a.port, b.port);
  for (const server of [a, b]) {
    assert.equal((await api(server, 'GET', '/api/me')).status, 401);
    assert.equal(await server.stop(), 0);
  }
});

test('the state file keeps accounts, contacts, sessions, pictures, key packages and waiting envelopes across a restart', async t => {
  const folder = await mkdtemp(join(tmpdir(), 'zopiru-server-'));
  t.after(() => rm(folder, { recursive: true, force: true }));
  const data = POSTGRES ? newDatabase() : join(folder, CPP_SERVER ? 'server.sqlite' : 'state.json');
  if (POSTGRES) t.after(() => dropDatabase(data));

  let server = await spawnServer({ data });
  const tokens = {};
  for (const name of ['alice', 'bob']) {
    assert.equal((await api(server, 'POST', '/api/register', { body: { username: name, password: PASSWORD, recovery_phrase: PHRASE } })).status, 201);
    tokens[name] = (await api(server, 'POST', '/api/login', { body: { username: name, password: PASSWORD } })).body.token;
  }
  const as = name => (method, path, body) => api(server, method, path, { body, token: tokens[name] });
  await as('alice')('POST', '/api/contacts', { username: 'bob' });
  await as('bob')('POST', '/api/contacts/alice/accept');
  await as('alice')('PUT', '/api/me/avatar', Buffer.from('GIF89a-picture'));
  await as('alice')('POST', '/api/keypackages', { key_packages: ['AAAA', 'BBBB'], last_resort: 'CCCC', replace: true });
  const socketOf = name => Socket.open(server, tokens[name]);
  const bobSocket = await socketOf('bob');
  bobSocket.send({ type: 'send', to: 'alice', id: 'm-1', payload: '{"v":2,"t":"m","d":"AAAA"}' });
  await bobSocket.next('sent');
  assert.equal(await server.stop(), 0);
  assert.equal(await bobSocket.closed, 1001, 'a socket open at the stop is told the server is going away');

  const files = [];
  for (const file of storeFiles(data)) {
    const mode = await stat(file).then(s => s.mode & 0o777, () => null);
    if (mode === null) continue;
    assert.equal(mode, 0o600, `${file} is its owner's only`);
    files.push(await readFile(file));
  }
  const saved = (POSTGRES ? storeDump(data) : Buffer.concat(files)).toString('latin1');
  for (const secret of [PASSWORD, PHRASE, tokens.alice, tokens.bob]) assert.ok(!saved.includes(secret));
  assert.match(saved, /scrypt\$16384\$8\$1\$/, 'hashed at full cost by default');

  server = await spawnServer({ data, ...CHEAP });
  t.after(() => server.stop());
  assert.equal((await as('alice')('GET', '/api/me')).status, 200, 'the session lasts');
  assert.deepEqual((await as('bob')('GET', '/api/contacts')).body.contacts.map(c => c.username), ['alice']);
  const avatar = (await as('alice')('GET', '/api/me')).body.avatar.slice(4);
  const picture = await fetch(`${server.url}/api/avatar/alice?v=${avatar}`, { headers: { Authorization: `Bearer ${tokens.bob}` } });
  assert.equal(Buffer.from(await picture.arrayBuffer()).toString(), 'GIF89a-picture');
  assert.deepEqual((await as('bob')('POST', '/api/keypackages/alice/claim')).body, { key_package: 'AAAA' });
  assert.deepEqual((await as('alice')('GET', '/api/keypackages')).body, { count: 1, last_resort: true });
  const aliceSocket = await socketOf('alice');
  assert.deepEqual(await aliceSocket.next('message'), { type: 'message', from: 'bob', payload: '{"v":2,"t":"m","d":"AAAA"}', queued: true });
  aliceSocket.close();
  const login = await api(server, 'POST', '/api/login', { body: { username: 'bob', password: PASSWORD } });
  assert.equal(login.status, 200, 'the hash checks after a reload');
});

test('a restart loses no envelope kept for an account away, those answered as it stopped among them', async t => {
  const folder = await mkdtemp(join(tmpdir(), 'zopiru-server-'));
  t.after(() => rm(folder, { recursive: true, force: true }));
  const data = join(folder, CPP_SERVER ? 'server.sqlite' : 'state.json');
  let server = await spawnServer({ data, ...CHEAP });
  const tokens = {};
  for (const name of ['alice', 'bob']) {
    assert.equal((await api(server, 'POST', '/api/register', { body: { username: name, password: PASSWORD, recovery_phrase: PHRASE } })).status, 201);
    tokens[name] = (await api(server, 'POST', '/api/login', { body: { username: name, password: PASSWORD } })).body.token;
  }
  await api(server, 'POST', '/api/contacts', { body: { username: 'bob' }, token: tokens.alice });
  await api(server, 'POST', '/api/contacts/alice/accept', { token: tokens.bob });
  const payload = n => JSON.stringify({ v: 2, t: 'm', d: Buffer.from(`message ${n}`).toString('base64') });
  const number = text => Number(Buffer.from(JSON.parse(text).d, 'base64').toString().split(' ')[1]);
  const alice = await Socket.open(server, tokens.alice);
  await alice.next('ready');
  for (let n = 0; n < 100; n++) alice.send({ type: 'send', to: 'bob', id: `m-${n}`, payload: payload(n) });
  await alice.next(f => f.type === 'sent' && f.id === 'm-99');
  // A second flood, the server told to stop while it answers it.
  for (let n = 100; n < 300; n++) alice.send({ type: 'send', to: 'bob', id: `m-${n}`, payload: payload(n) });
  await alice.next(f => f.type === 'sent' && f.id === 'm-100');
  assert.equal(await server.stop(), 0);
  await alice.closed;
  const answered = [100, ...alice.frames.filter(f => f.type === 'sent').map(f => Number(f.id.slice(2)))];

  server = await spawnServer({ data, ...CHEAP });
  t.after(() => server.stop());
  const login = await api(server, 'POST', '/api/login', { body: { username: 'bob', password: PASSWORD } });
  const bob = await Socket.open(server, login.body.token);
  await bob.next('ready');
  const received = (await bob.rest('message')).map(f => number(f.payload));
  assert.deepEqual(received.slice(0, 100), Array.from({ length: 100 }, (_, n) => n), 'all of the first flood');
  for (const n of answered) assert.ok(received.includes(n), `envelope ${n}, answered sent`);
  // In the order sent, and none twice: the stop had time to finish what it had begun.
  assert.ok(received.every((n, i) => i === 0 || n > received[i - 1]), received.join(' '));
  bob.close();
});

test('bad options end the program with a usage line', async t => {
  const folder = await mkdtemp(join(tmpdir(), 'zopiru-server-'));
  t.after(() => rm(folder, { recursive: true, force: true }));
  const cases = CPP_SERVER
    ? [['--listen', 'x', '--database', 'db'], ['--listen', '127.0.0.1:70000', '--database', 'db'], ['--listen', '127.0.0.1:0'],
      ['--listen', '127.0.0.1:0', '--database', 'db', '--scrypt-n', 'many'], ['--colour']]
    : [['--port', 'x'], ['--port', '70000'], ['--scrypt-n', '1000'], ['--colour']];
  const [program, first] = CPP_SERVER ? [CPP_SERVER, []] : [process.execPath, [SERVER]];
  for (const args of cases) {
    const run = spawnSync(program, [...first, ...args], { encoding: 'utf8', cwd: folder });
    assert.equal(run.status, 2, args.join(' '));
    assert.match(run.stderr, CPP_SERVER ? /^usage: zopiru-server/m : /usage: node server\.mjs --port PORT/, args.join(' '));
  }
});
