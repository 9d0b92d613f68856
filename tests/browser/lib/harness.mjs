// Shared set-up of the browser tests: a loopback static server for the assembled pages, one
// headless Chromium per test file, and a fresh context per page that fails the test on any page
// error.
import { createServer } from 'node:http';
import { readFile, mkdir } from 'node:fs/promises';
import { dirname, join, resolve, extname } from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const PAGE = resolve(process.env.ZOPIRU_PAGE || join(here, '../../../build/web/index.html'));
export const SCREENSHOTS = resolve(process.env.ZOPIRU_SCREENSHOTS || join(here, '../../../build/screenshots'));
export const CHROMIUM = process.env.ZOPIRU_CHROMIUM || '/usr/bin/chromium';
export const CHROMIUM_ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

const TYPES = { '.html': 'text/html; charset=utf-8' };

// What the program sends with a page: the content policy that the build wrote beside it
// (PAGE.csp), so that the pages run here under the policy they run under there, and nosniff.
async function pageHeaders(file) {
  const headers = { 'x-content-type-options': 'nosniff' };
  try {
    headers['content-security-policy'] = await readFile(file + '.csp', 'utf8');
  } catch (e) {
    if (e.code !== 'ENOENT') throw e;
  }
  return headers;
}

// Serves the folder of the assembled page on 127.0.0.1 and nothing else.
export async function startServer(root = dirname(PAGE)) {
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    if (path === '/favicon.ico') {
      res.writeHead(204).end(); // the browser's own request, not the page's
      return;
    }
    const file = resolve(root, '.' + path);
    if (!file.startsWith(root + '/')) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { 'content-type': TYPES[extname(file)] || 'application/octet-stream', ...await pageHeaders(file) }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise(ok => server.listen(0, '127.0.0.1', ok));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return { origin, url: origin + '/' + PAGE.split('/').pop(), close: () => new Promise(ok => server.close(ok)) };
}

export function launch() {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
}

// One browser and server for a test file: call from the file's top level.
export function suite(test) {
  const env = {};
  test.before(async () => {
    env.server = await startServer();
    env.browser = await launch();
  });
  test.after(async () => {
    await env.browser?.close();
    await env.server?.close();
  });
  return env;
}

// Opens the page (or `file`, another page beside it) in a fresh context. `ui` seeds "zopiru.ui"
// (a value, or raw text with `raw`) and `storage` other keys (name → text), `init` runs in the
// page before its script (with `initArg`), `viewport` sizes it, `clock` (a time) puts the page on
// a controlled clock before its script starts, and `paused` (a later time) stops that clock there
// before the script's first step, however long the page takes to load. Page errors, dialogs the test did not announce with
// `answerDialogs`, and any request the page makes beyond itself and the origins of `allow` (it
// carries everything it shows), are collected and checked by `done()`. `prepare(page)` runs
// before the page loads (routes, for instance), `loaded(page)` once it has loaded, before what
// it starts after its first paint is waited for (with `whole: false` it is not: the test holds
// it itself). With `quietNetwork` the browser's own console lines about failed requests are not
// errors: the test asked for them.
export async function open(env, { file, ui, raw, storage: seed = {}, init, initArg, clock, paused, allow = [], prepare, loaded, whole = true, quietNetwork = false, viewport = { width: 1280, height: 800 }, permissions } = {}) {
  const url = file ? `${env.server.origin}/${file}` : env.server.url;
  const storage = Object.entries(seed).map(([name, value]) => ({ name, value }));
  if (raw !== undefined) storage.push({ name: 'zopiru.ui', value: raw });
  else if (ui !== undefined) storage.push({ name: 'zopiru.ui', value: JSON.stringify(ui) });
  const context = await env.browser.newContext({
    viewport,
    storageState: { cookies: [], origins: storage.length ? [{ origin: env.server.origin, localStorage: storage }] : [] },
  });
  if (permissions) await context.grantPermissions(permissions, { origin: env.server.origin });
  const page = await context.newPage();
  const errors = [];
  const requests = [];
  page.on('pageerror', e => errors.push(String(e)));
  page.on('request', r => {
    const asked = r.url();
    if (asked !== url && asked !== laterOf(url) && !/^(data|blob):/.test(asked) && !allow.some(origin => asked.startsWith(origin + '/'))) requests.push(asked);
  });
  page.on('console', m => {
    if (m.type() === 'error' && !(quietNetwork && m.text().startsWith('Failed to load resource: '))) errors.push(m.text());
  });
  // Each announced answer serves one dialog, in order; any other dialog fails the test.
  const answers = [];
  const dialogs = [];
  page.on('dialog', d => {
    const text = `${d.type()}: ${d.message()}`;
    if (!answers.length) {
      errors.push('unexpected dialog ' + text);
      d.dismiss();
      return;
    }
    dialogs.push(text);
    if (answers.shift()) d.accept();
    else d.dismiss();
  });
  if (init) await page.addInitScript(init, initArg);
  if (clock) await page.clock.install({ time: clock });
  // The blank page before the load may already be past `paused`; the load replays the steps
  // from their log, so the page itself starts exactly there.
  if (paused !== undefined) await pauseClock(page, paused);
  if (prepare) await prepare(page);
  await page.goto(url);
  await loaded?.(page);
  if (whole) await started(page);
  return {
    page,
    context,
    errors,
    dialogs,
    async reload() {
      await page.reload();
      await started(page);
    },
    // The next dialogs are expected: true accepts one, false dismisses it.
    answerDialogs(...accept) {
      answers.push(...accept);
    },
    async done() {
      await context.close();
      assert.deepEqual(errors, [], 'no page error');
      assert.deepEqual(requests, [], 'no request of the page\'s own');
      assert.deepEqual(answers, [], 'every announced dialog was opened');
    },
  };
}

// The file beside a page that holds the text of its second script.
const laterOf = url => url.replace(/\.html$/, '.later.js');

// What the sign-in screen does not need starts after the page's first paint: a test goes on once
// the whole page has started.
export async function started(page) {
  await page.waitForFunction(() => !document.getElementById('later'));
}

// Stops the page's clock at `at`. A slow machine may have carried the page past it already: the
// clock then stops where it is, which is what the page would have seen on such a machine anyway.
export async function pauseClock(page, at) {
  try {
    await page.clock.pauseAt(at);
  } catch (e) {
    if (!String(e.message).includes('Cannot fast-forward to the past')) throw e;
  }
}

export async function screenshot(page, name, options = {}) {
  await mkdir(SCREENSHOTS, { recursive: true });
  await page.screenshot({ ...options, path: join(SCREENSHOTS, name + '.png') });
}
