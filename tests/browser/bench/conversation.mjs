// Measures of the conversation view and the contact list in headless Chromium (a measuring script,
// not a test), on a signed-in page with 500 contacts:
//   node tests/browser/bench/conversation.mjs [runs]
// - selecting a conversation of 2,000 entries: its log rebuilt, laid out and scrolled;
// - one more message in the shown conversation: appended, laid out and scrolled;
// - renderContacts with 500 contacts;
// - one key typed in the search field.
// Each is timed as its work with the style and layout it forces, and from the call until the next
// frame is on screen (style, layout and paint left to that frame, and the wait for it); the CPU
// time of the page's main thread covers the latter. Figures are medians over the runs.
import { startServer, launch } from '../lib/harness.mjs';
import { signedIn } from '../lib/session.mjs';

const runs = Number(process.argv[2] || 21);
const env = { server: await startServer(), browser: await launch() };
const contacts = Array.from({ length: 500 }, (_, i) => ({
  username: 'ami' + i, display_name: i % 7 ? 'Ami ' + i + ' :)' : 'Ami ' + i,
  personal_message: i % 3 ? 'en ligne (h) depuis ' + i + ' min' : '',
  status: ['online', 'busy', 'away', 'offline'][i % 4], avatar: 'preset:chat',
}));
const s = await signedIn(env, { people: { contacts, incoming: [], outgoing: [], blocked: [] } });
const { page } = s;
const cdp = await s.context.newCDPSession(page);
await cdp.send('Performance.enable');
const threadTime = async () => (await cdp.send('Performance.getMetrics')).metrics.find(m => m.name === 'ThreadTime').value * 1000;

await page.evaluate(() => {
  sound = () => {};
  flashChat = () => {};
  // A chat as people write it: short lines, an emoticon in about half of them, now and then two
  // lines in one message, an own emoticon or a Wizz.
  const TEXTS = ['salut :)', 'ça va ? t\'as fait quoi ce week-end', 'mdr :D', 'ok', 'je te raconte demain (h)',
    'trop bien !!\net toi ?', 'bisou', 'attends 2 sec', 'non mais sérieux :p', 'on se voit à quelle heure ?'];
  const font = { family: 'Verdana', color: '#336699', bold: false, italic: false };
  const entries = [];
  for (let i = 0; i < 2000; i++) {
    entries.push(i % 100 === 99
      ? { kind: 'sys', cls: 'wizz', text: 'Ami 0 vous a envoyé un Wizz !', id: 'ami0' }
      : { kind: 'msg', who: i % 3 ? 'them' : 'me', text: TEXTS[i % TEXTS.length] + ' ' + i, font, id: 'ami0' });
  }
  convs.set('ami0', entries);
  openChat('ami1');
  openChat('ami0');
  // From the call to the next frame on screen: the work itself, then the style, layout and
  // paint it leaves to that frame.
  // Two times: the work itself with the style and layout it forces (read back at once), and until
  // the next frame is on screen, which adds what it leaves to that frame and the wait for it.
  window.timed = fn => new Promise(done => {
    const t0 = performance.now();
    fn();
    void document.body.offsetHeight;
    const t1 = performance.now();
    requestAnimationFrame(() => setTimeout(() => done([t1 - t0, performance.now() - t0])));
  });
});

// One operation, alone in its task: its elapsed time as the page saw it, and the CPU time of the
// page's main thread around it, less that of an empty call.
async function measure(op, arg) {
  const before = await threadTime();
  const [work, frame] = await page.evaluate(op, arg);
  return { work, frame, cpu: await threadTime() - before };
}
const median = a => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
async function series(label, prepare, op) {
  const work = [], frame = [], cpu = [];
  for (let i = 0; i < runs; i++) {
    if (prepare) await page.evaluate(prepare, i);
    const m = await measure(op, i);
    work.push(m.work);
    frame.push(m.frame);
    cpu.push(m.cpu);
  }
  console.log(`${label}: work ${median(work).toFixed(2)} ms; to the next frame ${median(frame).toFixed(2)} ms elapsed, ` +
    `${median(cpu).toFixed(2)} ms of main-thread CPU`);
}

const machine = [];
for (let i = 0; i < 5; i++) {
  machine.push(await page.evaluate(() => {
    const t0 = performance.now();
    let x = 0;
    for (let j = 0; j < 1e7; j++) x += j;
    return performance.now() - t0 + (x < 0 ? 1 : 0);
  }));
}
console.log(`machine at the moment: a loop of 10^7 additions takes ${median(machine).toFixed(1)} ms; ${runs} runs each`);
await series('nothing (what a frame costs this page)', null, () => timed(() => {}));

await series('selecting a conversation of 2,000 entries (500 contacts listed)',
  () => selectChat('ami1'), () => timed(() => selectChat('ami0')));

const before = await page.evaluate(() => ({ lines: document.getElementById('log').children.length }));
await page.evaluate(() => {
  window.firstLine = document.getElementById('log').firstElementChild;
  window.firstRow = document.getElementById('contacts').firstElementChild;
});
await series('one more message in the shown conversation', null, i => timed(() => incoming('ami0', 'encore un :D ' + i)));
const appended = await page.evaluate(n => document.getElementById('log').firstElementChild === firstLine &&
  document.getElementById('contacts').firstElementChild === firstRow && document.getElementById('log').children.length === n, before.lines + runs);
console.log(`  appended on its own, log and list not rebuilt: ${appended}`);

await series('renderContacts with 500 contacts', null,
  () => timed(() => renderContacts()));

const TYPED = 'ami 4'; // typed one key at a time, then again
await page.evaluate(t => { window.TYPED = t; }, TYPED);
await series('one key typed in the search field (500 contacts)',
  i => { document.getElementById('search').value = TYPED.slice(0, i % TYPED.length); },
  i => timed(() => {
    const search = document.getElementById('search');
    search.value = TYPED.slice(0, i % TYPED.length + 1);
    search.dispatchEvent(new Event('input', { bubbles: true }));
  }));

await env.browser.close();
await env.server.close();
