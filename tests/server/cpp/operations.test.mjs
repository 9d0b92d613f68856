// What the C++ program does for the one who runs it, beyond the protocol: a backup taken beside
// a serving server, which serves again; its options read from a configuration file and checked;
// its lines on starting and stopping.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdtemp, readFile, rm, stat, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { PASSWORD, PHRASE, Socket, api } from '../testing/client.mjs';
import { CPP_SERVER, spawnServer } from '../spawn.mjs';

const CHEAP = { scryptN: 1024 };
const PAYLOAD = JSON.stringify({ v: 2, t: 'm', d: Buffer.from('gardé pour bob').toString('base64') });

const program = args => spawnSync(CPP_SERVER, args, { encoding: 'utf8' });

async function folder(t) {
  const dir = await mkdtemp(join(tmpdir(), 'zopiru-operations-'));
  t.after(() => rm(dir, { recursive: true, force: true }));
  return dir;
}

async function signIn(server, username) {
  const r = await api(server, 'POST', '/api/login', { body: { username, password: PASSWORD } });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  return r.body.token;
}

test('a backup taken beside a serving server holds its accounts and the envelopes waiting', async t => {
  const dir = await folder(t);
  const data = join(dir, 'server.sqlite');
  const copy = join(dir, 'copy.sqlite');
  const server = await spawnServer({ data, ...CHEAP });
  t.after(() => server.stop());
  const tokens = {};
  for (const username of ['alice', 'bob']) {
    assert.equal((await api(server, 'POST', '/api/register', { body: { username, password: PASSWORD, recovery_phrase: PHRASE } })).status, 201);
    tokens[username] = await signIn(server, username);
  }
  await api(server, 'POST', '/api/contacts', { body: { username: 'bob' }, token: tokens.alice });
  await api(server, 'POST', '/api/contacts/alice/accept', { token: tokens.bob });
  const alice = await Socket.open(server, tokens.alice);
  await alice.next('ready');
  alice.send({ type: 'send', to: 'bob', id: 'm-1', payload: PAYLOAD });
  assert.deepEqual(await alice.next('sent'), { type: 'sent', id: 'm-1' });

  const backup = program(['--database', data, '--backup', copy]);
  assert.equal(backup.status, 0, backup.stderr);
  assert.equal(backup.stderr, '');
  assert.equal((await stat(copy)).mode & 0o777, 0o600, 'the copy is its owner\'s only');
  alice.send({ type: 'send', to: 'bob', id: 'm-2', payload: PAYLOAD });
  assert.deepEqual(await alice.next('sent'), { type: 'sent', id: 'm-2' }, 'the server serves on');

  const before = await readFile(copy);
  const again = program(['--database', data, '--backup', copy]);
  assert.notEqual(again.status, 0);
  assert.match(again.stderr, /^will not overwrite .*copy\.sqlite\n$/);
  assert.deepEqual(await readFile(copy), before);
  const missing = program(['--database', join(dir, 'none.sqlite'), '--backup', join(dir, 'other.sqlite')]);
  assert.notEqual(missing.status, 0);
  assert.match(missing.stderr, /^cannot open the database .*none\.sqlite: /);
  assert.ok(!existsSync(join(dir, 'other.sqlite')) && !existsSync(join(dir, 'none.sqlite')));

  const restored = await spawnServer({ data: copy, ...CHEAP });
  t.after(() => restored.stop());
  const bob = await Socket.open(restored, await signIn(restored, 'bob'));
  assert.deepEqual(await bob.next('message'), { type: 'message', from: 'alice', payload: PAYLOAD, queued: true });
  assert.deepEqual(await bob.rest('message'), [], 'the copy is the database as it was');
  bob.close();
  alice.close();
});

test('a configuration file gives the options the command line leaves out, and is checked by line', async t => {
  const dir = await folder(t);
  const config = join(dir, 'server.conf');
  await writeFile(config, [
    '# a server for one page only',
    'listen = 127.0.0.1:8443',
    'origin = https://chat.example.test',
    '',
    'loose-rate-limits = true',
  ].join('\n'));
  // The command line's listen (a free port) and database win; the file's origin holds.
  const server = await spawnServer({ ...CHEAP, args: ['--config', config] });
  const from = origin => api(server, 'GET', '/api/me', { headers: { Origin: origin } });
  assert.equal((await from('https://chat.example.test')).status, 401);
  assert.equal((await from('zopiru://localhost')).status, 403, 'the default origins replaced');
  assert.equal(await server.stop(), 0);
  assert.match(server.stderr(), /started on 127\.0\.0\.1:\d+, database .*, loose rate limits, .*, configuration .*server\.conf\n/);
  assert.match(server.stderr(), /zopiru-server stopped\n$/);

  await writeFile(config, `listen = 127.0.0.1:8443\ndatabase = ${join(dir, 'server.sqlite')}\n`);
  const good = program(['--config', config, '--check-config']);
  assert.deepEqual([good.status, good.stderr, good.stdout], [0, '', '']);
  assert.ok(!existsSync(join(dir, 'server.sqlite')), 'a check opens no database');
  await writeFile(config, `listen = 127.0.0.1:8443\n# threads\nthreads = many\ncolour = blue\n`);
  const bad = program(['--config', config, '--check-config']);
  assert.deepEqual([bad.status, bad.stderr], [1, `${config}:3: invalid threads: many (1 to 256)\n`]);
  const serving = program(['--config', config]);
  assert.deepEqual([serving.status, serving.stderr], [1, `${config}:3: invalid threads: many (1 to 256)\n`]);
});
