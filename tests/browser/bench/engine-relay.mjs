// The engines of the messaging measure, in a process of their own and reached over loopback
// HTTP, so that a page's engine calls do not go through the browser driver. One `zopiru-e2e`
// per name, started at its first call; POST /NAME with {cmd, args} answers {ok} or {error}.
// Prints "relay on PORT" once it listens.
import { createServer } from 'node:http';
import { startEngine } from '../lib/engine.mjs';

const engines = new Map();
const server = createServer(async (req, res) => {
  const headers = { 'access-control-allow-origin': '*', 'content-type': 'application/json' };
  let body = '';
  for await (const chunk of req) body += chunk;
  const name = req.url.slice(1);
  if (!engines.has(name)) engines.set(name, startEngine());
  const engine = await engines.get(name);
  const { cmd, args } = JSON.parse(body);
  let answer;
  try {
    answer = { ok: await engine.call(cmd, args) };
  } catch (err) {
    answer = { error: String(err) };
  }
  res.writeHead(200, headers).end(JSON.stringify(answer));
});
server.keepAliveTimeout = 60000;
server.listen(0, '127.0.0.1', () => console.log(`relay on ${server.address().port}`));
process.on('SIGTERM', async () => {
  await Promise.all([...engines.values()].map(async e => (await e).stop()));
  process.exit(0);
});
