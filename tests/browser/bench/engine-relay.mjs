// The engines of the messaging measure, in a process of their own and reached over a loopback
// WebSocket, so that a page's engine calls go neither through the browser driver nor through a
// fetch each (a loopback fetch costs Chromium several milliseconds, a socket message a fraction
// of one). One `zopiru-e2e` per name, started at its first socket on /NAME; each message
// {id, cmd, args} is answered {id, ok, ms} or {id, error, ms}, `ms` the time the engine took;
// {id, echo: true} is answered {id} at once, without an engine: the floor of the page's socket.
// Prints "relay on PORT" once it listens.
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { startEngine } from '../lib/engine.mjs';

// The test server's own copy of the socket library.
const { WebSocketServer } = createRequire(new URL('../../server/package.json', import.meta.url))('ws');

const engines = new Map();
const server = createServer((req, res) => res.writeHead(404).end());
const sockets = new WebSocketServer({ server });
sockets.on('connection', (ws, req) => {
  const name = req.url.slice(1);
  if (!engines.has(name)) engines.set(name, startEngine());
  ws.on('message', async data => {
    const { id, cmd, args, echo } = JSON.parse(data);
    if (echo === true) return ws.send(JSON.stringify({ id }));
    const engine = await engines.get(name);
    let answer;
    const t = performance.now();
    try {
      answer = { id, ok: await engine.call(cmd, args) };
    } catch (err) {
      answer = { id, error: String(err) };
    }
    // The engine's own share of the call, from the line written to the line read.
    answer.ms = performance.now() - t;
    ws.send(JSON.stringify(answer));
  });
});
server.listen(0, '127.0.0.1', () => console.log(`relay on ${server.address().port}`));
process.on('SIGTERM', async () => {
  await Promise.all([...engines.values()].map(async e => (await e).stop()));
  process.exit(0);
});
