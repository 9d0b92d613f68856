// The C++ server facing the network: HTTPS and WSS with a certificate of its own (made here by
// the openssl command), read again on SIGHUP while sockets stay open; plain HTTP only on
// loopback unless a TLS reverse proxy is in front, and then the client's address taken from the
// proxy's X-Forwarded-For for the rate limits and the log. The Node test server has none of it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtemp, readFile, rename, rm, writeFile } from 'node:fs/promises';
import { request } from 'node:https';
import { connect } from 'node:tls';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { PASSWORD, PHRASE, Socket, api } from './testing/client.mjs';
import { CPP_SERVER, spawnServer } from './spawn.mjs';

const skip = !CPP_SERVER && 'the C++ server only';
const CHEAP = { scryptN: 1024 };

async function folder(t) {
  const dir = await mkdtemp(join(tmpdir(), 'zopiru-tls-'));
  t.after(() => rm(dir, { recursive: true, force: true }));
  return dir;
}

// A self-signed certificate for 127.0.0.1 named `name`, written where an ACME client leaves a
// renewed one: new files first, then renamed over the old ones.
async function certify(dir, name) {
  const [cert, key] = [join(dir, 'fullchain.pem'), join(dir, 'privkey.pem')];
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-subj', `/CN=${name}`, '-addext', 'subjectAltName=IP:127.0.0.1', '-days', '2',
    '-keyout', `${key}.new`, '-out', `${cert}.new`], { stdio: 'ignore' });
  await rename(`${cert}.new`, cert);
  await rename(`${key}.new`, key);
  return { cert, key, pem: await readFile(cert) };
}

// One HTTPS request trusting `ca` only: { status, body, name } (the certificate's common name).
function https(server, ca, method, path, { body, token } = {}) {
  return new Promise((resolve, reject) => {
    const headers = { ...(token ? { Authorization: `Bearer ${token}` } : {}), ...(body ? { 'Content-Type': 'application/json' } : {}) };
    const req = request(`${server.url}${path}`, { method, ca, headers, agent: false }, res => {
      const name = res.socket.getPeerCertificate().subject.CN;
      let text = '';
      res.setEncoding('utf8');
      res.on('data', chunk => { text += chunk; });
      res.on('end', () => resolve({ status: res.statusCode, body: text ? JSON.parse(text) : null, name }));
    });
    req.on('error', reject);
    req.end(body ? JSON.stringify(body) : undefined);
  });
}

// Waits until the server's standard error holds `count` lines matching `pattern`.
async function logged(server, pattern, count = 1) {
  const deadline = Date.now() + 5000;
  const lines = () => server.stderr().split('\n').filter(line => pattern.test(line));
  while (lines().length < count && Date.now() < deadline) await new Promise(r => setTimeout(r, 20));
  return lines();
}

test('HTTPS and WSS with its own certificate, read again on SIGHUP while a socket stays open; a bad file keeps the last', { skip }, async t => {
  const dir = await folder(t);
  const first = await certify(dir, 'first.test');
  const server = await spawnServer({ ...CHEAP, tls: first });
  t.after(() => server.stop());
  assert.match(server.url, /^https:/);

  const tokens = {};
  for (const name of ['alice', 'bob']) {
    const call = (method, path, body) => https(server, first.pem, method, path, { body });
    assert.equal((await call('POST', '/api/register', { username: name, password: PASSWORD, recovery_phrase: PHRASE })).status, 201);
    const signedIn = await call('POST', '/api/login', { username: name, password: PASSWORD });
    assert.equal(signedIn.name, 'first.test');
    tokens[name] = signedIn.body.token;
  }
  assert.equal((await https(server, first.pem, 'POST', '/api/contacts', { token: tokens.alice, body: { username: 'bob' } })).status, 200);
  assert.equal((await https(server, first.pem, 'POST', '/api/contacts/alice/accept', { token: tokens.bob })).status, 204);
  const alice = await Socket.open(server, tokens.alice, 'online', { ca: first.pem });
  const bob = await Socket.open(server, tokens.bob, 'online', { ca: first.pem });
  t.after(() => { alice.close(); bob.close(); });
  await Promise.all([alice.next('ready'), bob.next('ready')]);
  const chat = async id => {
    alice.send({ type: 'send', to: 'bob', id, payload: `{"v":2,"t":"m","d":"${id}"}` });
    assert.equal((await alice.next('sent')).id, id);
    assert.equal((await bob.next('message')).payload, `{"v":2,"t":"m","d":"${id}"}`);
  };
  await chat('m1');

  const TLS1_1 = { minVersion: 'TLSv1', maxVersion: 'TLSv1.1', ciphers: 'DEFAULT@SECLEVEL=0', rejectUnauthorized: false };
  const refusal = await new Promise(resolve => {
    const socket = connect({ host: '127.0.0.1', port: server.port, ...TLS1_1 }, () => resolve('connected'));
    socket.on('error', err => resolve(err.code));
  });
  assert.equal(refusal, 'ERR_SSL_TLSV1_ALERT_PROTOCOL_VERSION', 'TLS 1.1 is refused by the server');

  const second = await certify(dir, 'second.test');
  server.process.kill('SIGHUP');
  assert.equal((await logged(server, /TLS certificate read again/)).length, 1);
  const renewed = await https(server, second.pem, 'GET', '/api/me', { token: tokens.alice });
  assert.deepEqual([renewed.status, renewed.name], [200, 'second.test'], 'a new connection gets the new certificate');
  await chat('m2'); // the sockets opened before it go on

  await writeFile(second.key, 'not a key\n');
  server.process.kill('SIGHUP');
  const kept = await logged(server, /TLS certificate not read again, the previous one stays/);
  assert.equal(kept.length, 1);
  assert.match(kept[0], /privkey\.pem: no private key/);
  assert.equal((await https(server, second.pem, 'GET', '/api/me', { token: tokens.bob })).name, 'second.test');
  await chat('m3');
  assert.equal(alice.ws.readyState, alice.ws.OPEN);
  assert.equal(await server.stop(), 0);
  assert.equal(await bob.closed, 1001);
});

test('plain HTTP on an address other than loopback is refused, unless behind a proxy', { skip }, async t => {
  const dir = await folder(t);
  const database = join(dir, 'server.sqlite');
  for (const listen of ['0.0.0.0:0', '[::]:0', '192.0.2.1:8790']) {
    const run = spawnSync(CPP_SERVER, ['--listen', listen, '--database', database], { encoding: 'utf8', timeout: 10_000 });
    assert.equal(run.status, 2, listen);
    assert.match(run.stderr, /^refusing plain HTTP on .*, not a loopback address: give --tls-cert and --tls-key, or --behind-proxy with a TLS reverse proxy in front\nusage: /, listen);
  }
  const { cert, key } = await certify(dir, 'any.test');
  const bad = spawnSync(CPP_SERVER, ['--listen', '127.0.0.1:0', '--database', database, '--tls-cert', cert, '--tls-key', cert], { encoding: 'utf8' });
  assert.equal(bad.status, 1, 'TLS files that do not serve');
  assert.match(bad.stderr, /cannot serve TLS: .*fullchain\.pem: no private key/);
});

// Thirty wrong passwords from one address close it for every account (rates.test.mjs).
test('behind a proxy, the rate limits and the log count the address the proxy forwards', { skip }, async t => {
  const tryFrom = (server, address, username, password) =>
    api(server, 'POST', '/api/login', { body: { username, password }, headers: { 'X-Forwarded-For': `203.0.113.66, ${address}` } });
  for (const behindProxy of [true, false]) {
    const server = await spawnServer({ ...CHEAP, args: behindProxy ? ['--behind-proxy'] : [] });
    t.after(() => server.stop());
    for (const name of ['user0', 'user1', 'user2', 'carol']) {
      assert.equal((await api(server, 'POST', '/api/register', { body: { username: name, password: PASSWORD, recovery_phrase: PHRASE } })).status, 201);
    }
    for (let i = 0; i < 30; i++) assert.equal((await tryFrom(server, '198.51.100.7', `user${i % 3}`, 'wrong')).status, 401);
    assert.equal((await tryFrom(server, '198.51.100.7', 'carol', PASSWORD)).status, 429);
    const other = await tryFrom(server, '198.51.100.8', 'carol', PASSWORD);
    assert.equal(other.status, behindProxy ? 200 : 429, behindProxy ? 'another client of the proxy' : 'the header ignored');
    const failures = await logged(server, /sign-in failed for/, 30);
    assert.equal(failures.length, 30);
    assert.match(failures[0], behindProxy ? / from 198\.51\.100\.7$/ : / from 127\.0\.0\.1$/);
  }
});
