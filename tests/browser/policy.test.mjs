// The pages' content policy, as the program sends it and the test server with it: nothing from
// another origin runs or shows inside a page, code slipped into one does not run, and no page of
// another origin can frame one.
import test from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { open, PAGE, suite } from './lib/harness.mjs';

const env = suite(test);

// Another origin on loopback: a script that would mark the page that runs it, and a page that
// frames `target`. It notes what it is asked for.
async function elsewhere(target = 'about:blank') {
  const asked = [];
  const server = createServer((req, res) => {
    asked.push(req.url);
    if (req.url === '/code.js') res.writeHead(200, { 'content-type': 'text/javascript' }).end('window.__elsewhere = 1;');
    else res.writeHead(200, { 'content-type': 'text/html' }).end(`<!doctype html><iframe src="${target}"></iframe>`);
  });
  await new Promise(ok => server.listen(0, '127.0.0.1', ok));
  return { origin: `http://127.0.0.1:${server.address().port}`, asked, close: () => new Promise(ok => server.close(ok)) };
}

test('each page comes with the policy that its build computed, and nosniff', async () => {
  for (const file of ['index.html', 'tuto.html']) {
    const res = await fetch(`${env.server.origin}/${file}`);
    assert.equal(res.headers.get('content-security-policy'), await readFile(join(dirname(PAGE), file + '.csp'), 'utf8'), file);
    assert.equal(res.headers.get('x-content-type-options'), 'nosniff', file);
  }
});

test('a script and a frame from another origin, and code slipped into the page, are refused, and the page sees each refusal', async () => {
  const other = await elsewhere();
  const s = await open(env, { allow: [other.origin] });
  const seen = await s.page.evaluate(async origin => {
    const refused = [];
    document.addEventListener('securitypolicyviolation', e => refused.push(e.effectiveDirective));
    const add = (tag, props) => document.body.appendChild(Object.assign(document.createElement(tag), props));
    add('script', { src: origin + '/code.js' });
    add('iframe', { src: origin + '/page.html' });
    add('script', { textContent: 'window.__elsewhere = 2;' });
    const handler = add('b', {});
    handler.setAttribute('onclick', 'window.__elsewhere = 3;');
    handler.click();
    for (let i = 0; i < 250 && refused.length < 4; i++) await new Promise(ok => setTimeout(ok, 20));
    return { refused: refused.sort(), ran: window.__elsewhere ?? null };
  }, other.origin);
  assert.deepEqual(seen, { refused: ['frame-src', 'script-src-attr', 'script-src-elem', 'script-src-elem'], ran: null });
  assert.deepEqual(other.asked, [], 'nothing was even asked for');
  // The browser reports each refusal on the console too: those are the only errors.
  assert.equal(s.errors.length, 4, s.errors.join('\n'));
  assert.ok(s.errors.every(e => e.includes('Content Security Policy')), s.errors.join('\n'));
  s.errors.length = 0;
  await s.done();
  await other.close();
});

test('a page of another origin that frames a page of ours shows nothing of it', async () => {
  for (const file of ['index.html', 'tuto.html']) {
    const target = `${env.server.origin}/${file}`;
    const other = await elsewhere(target);
    const page = await env.browser.newPage();
    const refusals = [];
    page.on('console', m => refusals.push(m.text()));
    await page.goto(other.origin + '/frame.html');
    const frame = page.frames().find(f => f !== page.mainFrame());
    const shown = await frame.evaluate(() => document.documentElement.outerHTML).catch(() => '');
    assert.doesNotMatch(shown, /Zopiru/, file);
    assert.notEqual(frame.url(), target, file);
    assert.ok(refusals.some(t => t.includes("frame-ancestors 'none'")), refusals.join('\n'));
    await page.close();
    await other.close();
  }
});

test('the main page\'s second script runs, allowed by its own hash, and leaves no element behind', async () => {
  const s = await open(env);
  assert.deepEqual(await s.page.evaluate(() => [typeof resumeSession, document.scripts.length]), ['function', 1]);
  // A refused script would have left its refusal among the page's errors.
  await s.done();
});
