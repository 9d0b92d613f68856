// Measures of the assembled main page in headless Chromium (a measuring script, not a test):
//   node tests/browser/bench/measure.mjs [runs]
// (ZOPIRU_PAGE=build/web/tuto.html measures the tutorial, which has no looks to switch)
// - load: navigation start to the first paint after the load event, median of the runs
//   (each run in a fresh context, so nothing is cached), and its ratio to a one-line page's,
//   loaded in turn with it;
// - looks: style recalculations (CDP RecalcStyleCount) and script errors while switching
//   through every look, one switch at a time;
// - size: bytes of the page.
import { stat, mkdtemp, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startServer, launch, PAGE } from '../lib/harness.mjs';

const runs = Number(process.argv[2] || 15);
const server = await startServer();
const browser = await launch();
const median = a => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];

// The same measure of a one-line page tells what the machine itself costs at the moment.
const blankDir = await mkdtemp(join(tmpdir(), 'zopiru-blank-'));
await writeFile(join(blankDir, PAGE.split('/').pop()), '<!doctype html><title>x</title><p>x</p>');
const blank = await startServer(blankDir);

async function loadOnce(url) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  await page.addInitScript(() => {
    // The first frame painted after the load event: the page is complete on screen.
    addEventListener('load', () => requestAnimationFrame(() => setTimeout(() => { window.__painted = performance.now(); })));
  });
  await page.goto(url);
  await page.waitForFunction(() => window.__painted);
  const t = await page.evaluate(() => ({
    painted: window.__painted,
    fcp: performance.getEntriesByName('first-contentful-paint')[0]?.startTime,
    responseEnd: performance.getEntriesByType('navigation')[0].responseEnd,
  }));
  const m = Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map(x => [x.name, x.value]));
  await context.close();
  return { load: t.painted, fcp: t.fcp, own: t.painted - t.responseEnd, work: 1000 * (m.ScriptDuration + m.RecalcStyleDuration + m.LayoutDuration) };
}

const pageRuns = [], blankRuns = [];
for (let i = 0; i < runs; i++) {
  pageRuns.push(await loadOnce(server.url));
  blankRuns.push(await loadOnce(blank.url));
}
const med = (list, key) => median(list.map(r => r[key])).toFixed(1);

const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
const page = await context.newPage();
const errors = [];
page.on('pageerror', e => errors.push(String(e)));
await page.goto(server.url);
const cdp = await context.newCDPSession(page);
await cdp.send('Performance.enable');
const recalcs = async () => (await cdp.send('Performance.getMetrics')).metrics.find(m => m.name === 'RecalcStyleCount').value;
const switches = await page.evaluate(() => typeof applyTheme === 'function');
const looks = switches ? [['xp', 'olive'], ['xp', 'silver'], ['seven', 'blue'], ['xp', 'blue']] : [];
const perSwitch = [];
for (const [os, theme] of looks) {
  const before = await recalcs();
  await page.evaluate(([o, t]) => new Promise(done => {
    applyTheme(o, t);
    requestAnimationFrame(() => requestAnimationFrame(done));
  }), [os, theme]);
  perSwitch.push(`${os}/${theme} ${(await recalcs()) - before}`);
}
for (const on of switches ? [true, false] : []) {
  const before = await recalcs();
  await page.evaluate(d => new Promise(done => {
    applyDark(d);
    requestAnimationFrame(() => requestAnimationFrame(done));
  }), on);
  perSwitch.push(`dark ${on} ${(await recalcs()) - before}`);
}

const size = (await stat(PAGE)).size;
console.log(`load to complete paint: median ${med(pageRuns, 'load')} ms (first contentful paint ${med(pageRuns, 'fcp')} ms) over ${runs} runs`);
console.log(`  of which after the page arrived: ${med(pageRuns, 'own')} ms; script + style + layout work: ${med(pageRuns, 'work')} ms`);
console.log(`  a one-line page at the same time: ${med(blankRuns, 'load')} ms (first contentful paint ${med(blankRuns, 'fcp')} ms)`);
console.log(`  ratio to the one-line page: ${(med(pageRuns, 'load') / med(blankRuns, 'load')).toFixed(3)} x (goal <= 1.3 x)`);
console.log(`style recalculations per look switch: ${perSwitch.join(', ')}`);
console.log(`script errors while switching: ${errors.length}`);
console.log(`${PAGE.split('/').pop()}: ${size} bytes`);
await browser.close();
await server.close();
await blank.close();
