// The HTTP surface around the routes: cross-origin rules for the application's pages, sockets
// opened from other origins, body limits, malformed requests and unknown paths; the health
// check.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Socket, account, api, withServer } from './testing/client.mjs';

test('cross-origin calls: allowed for the application and loopback pages, refused for others', async t => {
  const env = await withServer(t);
  const alice = await account(env, 'alice');
  const cases = [
    ['zopiru://localhost', true],
    ['http://zopiru.localhost', true],
    ['http://127.0.0.1:41234', true],
    ['http://localhost:8080', true],
    ['http://[::1]:3000', true],
    ['http://127.0.0.1', true],
    ['https://example.com', false],
    ['http://127.0.0.1.evil.test', false],
    ['http://localhost:80x', false],
    ['zopiru://localhost.evil', false],
    ['null', false],
  ];
  for (const [origin, allowed] of cases) {
    const preflight = await api(env, 'OPTIONS', '/api/contacts', {
      headers: { Origin: origin, 'Access-Control-Request-Method': 'POST', 'Access-Control-Request-Headers': 'authorization, content-type' },
    });
    const call = await api(env, 'GET', '/api/me', { token: alice.token, headers: { Origin: origin } });
    if (allowed) {
      assert.equal(preflight.status, 204, origin);
      assert.equal(preflight.headers.get('access-control-allow-origin'), origin);
      assert.match(preflight.headers.get('access-control-allow-methods'), /PUT.*DELETE/);
      assert.match(preflight.headers.get('access-control-allow-headers'), /Authorization.*Content-Type/);
      assert.equal(call.status, 200, origin);
      assert.equal(call.headers.get('access-control-allow-origin'), origin);
      assert.equal(call.headers.get('access-control-allow-credentials'), null, 'no cookies: a bearer header');
    } else {
      for (const r of [preflight, call]) {
        assert.equal(r.status, 403, origin);
        assert.equal(r.headers.get('access-control-allow-origin'), null, origin);
      }
    }
  }
  const noOrigin = await api(env, 'GET', '/api/me', { token: alice.token });
  assert.equal(noOrigin.status, 200, 'a client that is not a browser sends no origin');
});

test('the origins allowed can be replaced', async t => {
  const env = await withServer(t, { origins: ['https://app.test', 'http://127.0.0.1:*'] });
  const cases = [['https://app.test', 204], ['http://127.0.0.1:9', 204], ['zopiru://localhost', 403], ['http://localhost:8080', 403]];
  for (const [origin, status] of cases) {
    assert.equal((await api(env, 'OPTIONS', '/api/login', { headers: { Origin: origin } })).status, status, origin);
  }
});

test('a socket from a page of another origin is refused; from an allowed one it opens', async t => {
  const env = await withServer(t);
  const alice = await account(env, 'alice');
  await assert.rejects(Socket.open(env, alice.token, 'online', { origin: 'https://example.com' }), /403/);
  const allowed = await Socket.open(env, alice.token, 'online', { origin: 'zopiru://localhost' });
  assert.deepEqual(await allowed.next('ready'), { type: 'ready' });
  await assert.rejects(Socket.open({ wsUrl: env.wsUrl.replace('/ws', '/other') }), /404/, 'only /ws');
});

test('malformed requests, unknown paths and methods are answered with an error text', async t => {
  const env = await withServer(t);
  const alice = await account(env, 'alice');
  const cases = [
    ['POST', '/api/login', '{"username":', 400],
    ['POST', '/api/login', '[1, 2]', 400],
    ['POST', '/api/login', '"text"', 400],
    ['POST', '/api/login', 'x'.repeat(256 * 1024 + 1), 413],
    ['GET', '/api/nothing', undefined, 404],
    ['GET', '/', undefined, 404],
    ['GET', '/api/login', undefined, 405],
    ['PATCH', '/api/me', undefined, 405],
  ];
  for (const [method, path, body, status] of cases) {
    const r = await api(env, method, path, { body, token: alice.token });
    assert.equal(r.status, status, `${method} ${path}`);
    assert.equal(typeof r.body.error, 'string', `${method} ${path}`);
    assert.equal(r.headers.get('cache-control'), 'no-store');
  }
  const r = await api(env, 'GET', '/api/login');
  assert.match(r.headers.get('allow'), /POST/);
});

test('the health check answers without a session or a page, as often as it is asked', async t => {
  const env = await withServer(t);
  // Past every rate allowance per address (sign-ins: 30).
  for (let i = 0; i < 40; i++) {
    const r = await api(env, 'GET', '/healthz');
    assert.equal(r.status, 200);
    assert.deepEqual(r.body, { status: 'ok' });
  }
  assert.equal((await api(env, 'GET', '/healthz', { headers: { Origin: 'zopiru://localhost' } })).status, 200);
  assert.equal((await api(env, 'POST', '/healthz')).status, 405);
});

test('a frame larger than 1 MiB closes the socket', async t => {
  const env = await withServer(t);
  const alice = await account(env, 'alice');
  const socket = await Socket.open(env, alice.token);
  await socket.next('ready');
  socket.send({ type: 'send', to: 'bob', id: 'm', payload: 'x'.repeat(1024 * 1024) });
  assert.equal(await socket.closed, 1009);
});

test('JSON nested deeper than 32 is refused: a request answered 400, a frame left unanswered', async t => {
  const env = await withServer(t);
  const alice = await account(env, 'alice');
  const socket = await Socket.open(env, alice.token);
  await socket.next('ready');
  // An object holding `inner` under arrays, `depth` levels in all.
  const nested = (depth, inner) => '{' + inner + ',"deep":' + '['.repeat(depth - 2) + '[]' + ']'.repeat(depth - 2) + '}';
  const cases = [[32, true], [33, false], [100_000, false]];
  for (const [depth, taken] of cases) {
    const r = await api(env, 'PUT', '/api/me', { token: alice.token, body: nested(depth, `"display_name":"d${depth}"`) });
    assert.equal(r.status, taken ? 200 : 400, `a request nested ${depth} deep`);
    assert.equal(typeof (taken ? r.body.display_name : r.body.error), 'string');
    socket.send(nested(depth, `"type":"send","id":"d${depth}","to":"nobody","payload":"x"`));
    const answers = (await socket.rest('send_error')).map(f => f.id);
    assert.deepEqual(answers, taken ? [`d${depth}`] : [], `a frame nested ${depth} deep`);
  }
  assert.equal((await alice.call('GET', '/api/me')).body.display_name, 'd32');
});
