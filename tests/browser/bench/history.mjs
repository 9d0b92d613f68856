// Opening a conversation of 10,000 entries kept by a real engine (a measuring script, not a test):
//   node tests/browser/bench/history.mjs [runs]
// The page is signed in with the doubles of the conversation tests, its engine calls going to a
// real `zopiru-e2e` whose store holds the conversation (made on ZOPIRU_ENGINE_TMP when it is
// set, /dev/shm being the quick choice). Timed from the call that opens the conversation until
// its newest 200 kept entries are drawn and the next frame is on screen; the figure includes
// the bridge of the test bench (the page to Node to the engine's process and back), which the
// program's own bridge does in a fraction of a millisecond. Medians over the runs.
import { startServer, launch } from '../lib/harness.mjs';
import { signedIn } from '../lib/session.mjs';
import { startEngine } from '../lib/engine.mjs';

const runs = Number(process.argv[2] || 21);
const ENTRIES = 10000;

const me = await startEngine();
const friend = await startEngine();
await me.call('open', { username: 'moi' });
await friend.call('open', { username: 'ami0' });
const made = await friend.call('key_packages', { count: 1 });
await me.call('start', { peer: 'ami0', key_package: made.key_packages[0] });
const font = { family: 'Verdana', color: '#336699', bold: false, italic: false };
const TEXTS = ['salut :)', 'ça va ? t\'as fait quoi ce week-end', 'mdr :D', 'ok', 'je te raconte demain (h)',
  'trop bien !!\net toi ?', 'bisou', 'attends 2 sec', 'non mais sérieux :p', 'on se voit à quelle heure ?'];
const started = Date.now();
for (let i = 0; i < ENTRIES; i++) {
  const p = i % 100 === 99 ? { kind: 'wizz' } : { kind: 'text', text: TEXTS[i % TEXTS.length] + ' ' + i, font };
  await me.call('encrypt', { peer: 'ami0', plaintext: JSON.stringify(p) });
}
console.log(`${ENTRIES} entries kept through encrypt in ${((Date.now() - started) / 1000).toFixed(1)} s`);

const env = { server: await startServer(), browser: await launch() };
const contacts = Array.from({ length: 20 }, (_, i) => ({ username: 'ami' + i, display_name: 'Ami ' + i, status: 'online' }));
const s = await signedIn(env, { people: { contacts, incoming: [], outgoing: [], blocked: [] } });
const { page } = s;
await page.exposeFunction('realEngine', (cmd, args) => me.call(cmd, args));
await page.evaluate(async () => {
  e2e = (cmd, args = {}) => realEngine(cmd, args);
  await historyStart();
  window.timedOpen = () => new Promise(done => {
    const t0 = performance.now();
    openChat('ami0');
    historyFrom.get('ami0').loading.then(() => {
      void document.body.offsetHeight;
      const drawn = performance.now() - t0;
      requestAnimationFrame(() => setTimeout(() => done([drawn, performance.now() - t0, document.querySelectorAll('#log > div').length])));
    });
  });
});

const median = a => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
const drawn = [], frame = [];
let lines = 0;
for (let i = 0; i < runs; i++) {
  await page.evaluate(() => {
    selectChat('ami1');
    historyFrom.delete('ami0');
    convs.delete('ami0');
  });
  const [d, f, n] = await page.evaluate(() => timedOpen());
  drawn.push(d);
  frame.push(f);
  lines = n;
}
const list = [];
for (let i = 0; i < runs; i++) {
  const t0 = performance.now();
  await me.call('history_list', { peer: 'ami0', limit: 200 });
  list.push(performance.now() - t0);
}
console.log(`opening the conversation (${lines} lines drawn): ${median(drawn).toFixed(2)} ms to the drawn log, ` +
  `${median(frame).toFixed(2)} ms to the next frame; the engine's history_list alone, seen from Node: ${median(list).toFixed(2)} ms`);

await env.browser.close();
await env.server.close();
await me.stop();
await friend.stop();
