// The installed zopiru-server, started as its systemd service starts it, without systemd (which
// need not run where this test does): the unit's ExecStart, as a user of its own that no account
// names (the unit's DynamicUser), with no capability nor a way to gain one, the unit's umask, a
// state folder of its own (its StateDirectory), a socket where it tells that it serves
// (Type=notify), and the installed configuration file, copied with only the listening address,
// the database and the certificate changed. Then two accounts sign up and chat through it, over
// HTTPS and WSS with a certificate made by server_installed_test.sh, which runs this file as root.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { X509Certificate } from 'node:crypto';
import { chmodSync, chownSync, mkdirSync, readFileSync, renameSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import tls from 'node:tls';
import { account, api, befriend, online } from '../server/testing/client.mjs';

const PROGRAM = '/usr/bin/zopiru-server';
const UNIT = '/usr/lib/systemd/system/zopiru-server.service';
const CONFIG = '/etc/zopiru-server/server.conf';
const work = process.env.ZOPIRU_PACKAGE_WORK;
assert.ok(work, 'ZOPIRU_PACKAGE_WORK names the test folder (server_installed_test.sh sets it)');

// The unit's [Service] settings this test plays: one value per key, the last one given.
function unitSettings() {
  const settings = {};
  for (const line of readFileSync(UNIT, 'utf8').split('\n')) {
    const match = /^([A-Za-z]+)=(.*)$/.exec(line);
    if (match) settings[match[1]] = match[2];
  }
  return settings;
}

// A uid and a gid that no account and no group of this system has, as systemd picks for a
// dynamic user (from its own range).
function freeIds() {
  const taken = (db, id) => spawnSync('getent', [db, String(id)]).status === 0;
  for (let id = 61184; id < 65520; id++) {
    if (!taken('passwd', id) && !taken('group', id)) return id;
  }
  throw new Error('no free uid and gid');
}

const unit = unitSettings();
const id = freeIds();
const state = join(work, 'state');
const tlsLive = join(work, 'live');
let server;
let env;
let notify;

// As an ACME client leaves them: the files of each certificate kept side by side, and the paths
// the server reads are links to the latest, switched at once on a renewal. The key is readable by
// the server's group, as the manual page's deploy hook leaves it.
function installCertificate(n) {
  mkdirSync(tlsLive, { recursive: true });
  for (const [kind, mode] of [['cert', 0o644], ['key', 0o640]]) {
    const file = join(work, `${kind}${n}.pem`);
    chownSync(file, 0, id);
    chmodSync(file, mode);
    const link = join(tlsLive, `${kind}.pem`);
    symlinkSync(file, `${link}.next`);
    renameSync(`${link}.next`, link);
  }
}

// The installed configuration with only the listening address, the database and the
// certificate's paths changed (uncommented when the program serves TLS); every other line as it
// is.
function adaptedConfig() {
  const replaced = {
    listen: '127.0.0.1:0',
    database: join(state, 'server.sqlite'),
    'tls-cert': join(tlsLive, 'cert.pem'),
    'tls-key': join(tlsLive, 'key.pem'),
  };
  const seen = new Set();
  const lines = readFileSync(CONFIG, 'utf8').split('\n').map(line => {
    const match = /^#?\s*([a-z-]+)\s*=/.exec(line);
    if (!match || !(match[1] in replaced) || seen.has(match[1])) return line;
    seen.add(match[1]);
    return `${match[1]} = ${replaced[match[1]]}`;
  });
  assert.deepEqual([...seen].sort(), Object.keys(replaced).sort(), `${CONFIG} has a line for each of ${Object.keys(replaced)}`);
  return lines.join('\n');
}

// The unit's command line with the copy of the configuration in place of the installed one.
function command(configCopy) {
  const words = unit.ExecStart.split(/\s+/);
  assert.equal(words[0], PROGRAM);
  assert.ok(words.includes(CONFIG), `the unit starts the program on ${CONFIG}`);
  return words.map(word => (word === CONFIG ? configCopy : word));
}

// As the service user, with nothing the unit denies it: no supplementary group, no capability
// (CapabilityBoundingSet= empty), no way to gain any (NoNewPrivileges), the unit's umask.
function asServiceUser(words) {
  assert.equal(unit.CapabilityBoundingSet, '');
  assert.equal(unit.NoNewPrivileges, 'yes');
  return ['setpriv', `--reuid=${id}`, `--regid=${id}`, '--clear-groups', '--no-new-privs', '--inh-caps=-all', '--bounding-set=-all', ...words];
}

// What the program tells systemd, as systemd hears it: datagrams on the socket named in
// NOTIFY_SOCKET (an abstract one, which the service's user may write to). Node.js has no Unix
// datagram socket: Python listens and prints each message on a line.
async function notifySocket() {
  const name = `zopiru-server-test-${process.pid}`;
  const listener = spawn('python3', ['-c', `
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind("\\0" + sys.argv[1])
print("bound", flush=True)
while True:
    print(s.recv(4096).decode().replace("\\n", " "), flush=True)
`, name], { stdio: ['ignore', 'pipe', 'inherit'] });
  const messages = [];
  const lines = createInterface({ input: listener.stdout });
  await new Promise((resolve, reject) => {
    lines.once('line', resolve);
    listener.once('exit', code => reject(new Error(`the notify socket's listener ended with ${code}`)));
  });
  lines.on('line', line => messages.push(line));
  return { address: `@${name}`, messages, close: () => listener.kill() };
}

function start(words, environment) {
  const previous = process.umask(Number.parseInt(unit.UMask, 8));
  const child = spawn(words[0], words.slice(1), { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...environment } });
  process.umask(previous);
  let errors = '';
  child.stderr.on('data', chunk => { errors += chunk; });
  const exited = new Promise(resolve => child.once('exit', (code, signal) => resolve(code ?? signal)));
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no "listening on" line in 10 s: ${errors}`)), 10_000);
    createInterface({ input: child.stdout }).once('line', line => {
      clearTimeout(timer);
      const match = /^listening on (\d+)$/.exec(line);
      if (!match) return reject(new Error(`first line: ${line}`));
      resolve({ child, exited, port: Number(match[1]), stderr: () => errors });
    });
    child.once('exit', code => reject(new Error(`the server ended with ${code}: ${errors}`)));
  });
}

// The fingerprint of the certificate served to a new connection.
function servedCertificate() {
  return new Promise((resolve, reject) => {
    const socket = tls.connect({ host: '127.0.0.1', port: server.port, servername: 'localhost' }, () => {
      resolve(socket.getPeerX509Certificate().fingerprint256);
      socket.end();
    });
    socket.once('error', reject);
  });
}
const fingerprint = n => new X509Certificate(readFileSync(join(work, `cert${n}.pem`))).fingerprint256;

const PAYLOAD = n => `{"v":2,"t":"m","d":"${Buffer.from(`message ${n}`).toString('base64')}"}`;

// One envelope from A's socket to B's, answered `sent` and handed over as it was sent.
async function chat(from, fromSocket, to, toSocket, n) {
  fromSocket.send({ type: 'send', id: `m-${n}`, to: to.name, payload: PAYLOAD(n) });
  assert.equal((await fromSocket.next(f => f.id === `m-${n}`)).type, 'sent');
  assert.deepEqual(await toSocket.next('message'), { type: 'message', from: from.name, payload: PAYLOAD(n), queued: false });
}

before(async () => {
  mkdirSync(state, { mode: 0o755 });
  chownSync(state, id, id);
  installCertificate(1);
  const configCopy = join(work, 'server.conf');
  writeFileSync(configCopy, adaptedConfig(), { mode: 0o644 });
  assert.equal(unit.Type, 'notify');
  notify = await notifySocket();
  server = await start(asServiceUser(command(configCopy)), { NOTIFY_SOCKET: notify.address });
  env = { url: `https://127.0.0.1:${server.port}`, wsUrl: `wss://127.0.0.1:${server.port}/ws` };
});

after(() => {
  if (server && server.child.exitCode === null && server.child.signalCode === null) server.child.kill('SIGKILL');
  notify?.close();
});

test('it tells systemd it is ready once it listens', async () => {
  for (let tries = 0; tries < 50 && !notify.messages.length; tries++) await new Promise(resolve => setTimeout(resolve, 100));
  assert.deepEqual(notify.messages, ['READY=1']);
});

test('the installed configuration passes --check-config, and a line in error is named', () => {
  const check = file => spawnSync(PROGRAM, ['--config', file, '--check-config'], { encoding: 'utf8' });
  const installed = check(CONFIG);
  assert.equal(installed.status, 0, installed.stderr);
  const broken = join(work, 'broken.conf');
  const lines = readFileSync(CONFIG, 'utf8').split('\n');
  const at = lines.findIndex(line => line.startsWith('listen'));
  lines[at] = 'listen = nowhere';
  writeFileSync(broken, lines.join('\n'));
  const refused = check(broken);
  assert.equal(refused.status, 1);
  assert.match(refused.stderr, new RegExp(`\\b${at + 1}\\b`), 'the error names its line');
});

let alice;
let bob;
let aliceSocket;
let bobSocket;

test('two accounts sign up and chat both ways over HTTPS and WSS', async () => {
  assert.equal(await servedCertificate(), fingerprint(1));
  alice = await account(env, 'alice');
  bob = await account(env, 'bob');
  await befriend(alice, bob);
  aliceSocket = await online(env, alice);
  bobSocket = await online(env, bob);
  await chat(alice, aliceSocket, bob, bobSocket, 1);
  await chat(bob, bobSocket, alice, aliceSocket, 2);
});

test('/healthz answers 200', async () => {
  assert.equal((await api(env, 'GET', '/healthz')).status, 200);
});

test('SIGHUP: the renewed certificate is served to new connections, open sockets carry on', async () => {
  installCertificate(2);
  server.child.kill('SIGHUP');
  const renewed = fingerprint(2);
  let served;
  for (let tries = 0; tries < 50 && served !== renewed; tries++) {
    await new Promise(resolve => setTimeout(resolve, 100));
    served = await servedCertificate();
  }
  assert.equal(served, renewed, 'the second certificate is served within 5 s');
  await chat(alice, aliceSocket, bob, bobSocket, 3);
  // A WebSocket is a connection of its own (fetch may reuse one made before the renewal).
  const carolSocket = await online(env, await account(env, 'carol'));
  await carolSocket.close();
});

test('SIGTERM ends it cleanly: sockets told it is going away, exit 0, the database its user\'s alone', async () => {
  server.child.kill('SIGTERM');
  assert.equal(await server.exited, 0, server.stderr());
  assert.equal(await aliceSocket.closed, 1001);
  const database = statSync(join(state, 'server.sqlite'));
  assert.equal(database.uid, id);
  assert.equal(database.mode & 0o777, 0o600);
});

