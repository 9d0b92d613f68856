// The real program's walls around its pages: its windows stay on the application's own pages,
// nothing of another origin opens a window, runs or shows in them, its pages come with the
// content policy of the build, and its web process runs in a sandbox of its own.
import test from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { mkdir, mkdtemp, readdir, readFile, readlink, rm, stat, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { PAGE } from './lib/harness.mjs';
import { startProgram } from './lib/program.mjs';

let program;
let home;
let other;
// What the user keeps beside the program, there before it starts: the engine's databases, a
// file of their own, and what other programs keep in the user's cache and data homes (a
// thumbnail of a picture, a media plug-in).
let kept;
// A font the user installed, which the pages still have.
let font;

// Another origin on loopback, which answers anything with a page and notes what it was asked.
async function elsewhere() {
  const asked = [];
  const server = createServer((req, res) => {
    asked.push(req.url);
    res.writeHead(200, { 'content-type': 'text/html' }).end('<!doctype html><title>Ailleurs</title><p>ailleurs</p>');
  });
  await new Promise(ok => server.listen(0, '127.0.0.1', ok));
  return { origin: `http://127.0.0.1:${server.address().port}`, asked, close: () => new Promise(ok => server.close(ok)) };
}

test.before(async () => {
  home = await mkdtemp(join(tmpdir(), 'zopiru-walls-'));
  const e2e = join(home, '.local/share/org.zopiru.client/e2e');
  await mkdir(e2e, { recursive: true });
  font = join(home, '.local/share/fonts/police.ttf');
  kept = [join(e2e, 'walls.e2e.sqlite'), join(home, 'lettre.txt'),
    join(home, '.cache/another-program/vignette.png'), join(home, '.local/share/gstreamer-1.0/plugins/greffon.so')];
  for (const file of [...kept, font]) {
    await mkdir(dirname(file), { recursive: true });
    await writeFile(file, 'secret');
  }
  other = await elsewhere();
  program = startProgram(home);
  await program.started();
});
test.after(async () => {
  await program?.kill();
  await other?.close();
  if (home) await rm(home, { recursive: true, force: true });
});

const windows = async () => Object.keys((await program.run(() => __SHELL_BRIDGE__.invoke('test', { action: 'state' }))).windows).sort();
// What a refused navigation would have done by now, had it been allowed.
const settle = () => new Promise(ok => setTimeout(ok, 1500));
// The answer of a page function, from a main page that may have been taken elsewhere, where
// nothing answers.
const stillThere = (fn, arg) => Promise.race([program.run(fn, arg),
  new Promise((_, fail) => setTimeout(() => fail(new Error('main no longer answers: its page is gone')), 20000))]);

// Each page that the program shows, main's and the tutorial's, refuses a script from another
// origin by the policy that the build computed for it, exactly as the page received it.
test('a script and a frame from another origin are refused in each page, by the policy of the build', async () => {
  await program.run(() => { window.__tuto = window.open('tuto.html', 'zopiru-tuto', 'width=780,height=720'); });
  await program.until(() => __tuto.location.href === 'zopiru://localhost/tuto.html' && __tuto.document.readyState === 'complete',
    null, 'the tutorial');
  for (const [tuto, file] of [[false, 'index.html'], [true, 'tuto.html']]) {
    const refused = await program.run(async ([tuto, origin]) => {
      const win = tuto ? __tuto : window;
      const doc = win.document;
      const seen = [];
      doc.addEventListener('securitypolicyviolation', e => seen.push([e.effectiveDirective, e.originalPolicy]));
      const add = (tag, props) => doc.body.appendChild(Object.assign(doc.createElement(tag), props));
      add('script', { src: origin + '/code.js' });
      add('iframe', { src: origin + '/page.html' });
      add('script', { textContent: 'window.__elsewhere = 1;' });
      for (let i = 0; i < 250 && seen.length < 3; i++) await new Promise(ok => setTimeout(ok, 20));
      return { seen: seen.sort(), ran: win.__elsewhere ?? null };
    }, [tuto, other.origin]);
    const policy = await readFile(join(dirname(PAGE), file + '.csp'), 'utf8');
    assert.deepEqual(refused, {
      seen: [['frame-src', policy], ['script-src-elem', policy], ['script-src-elem', policy]],
      ran: null,
    }, file);
  }
  assert.deepEqual(other.asked, []);
  await program.run(() => __tuto.close());
  await program.until(async () => !(await __SHELL_BRIDGE__.invoke('test', { action: 'state' })).windows.tuto, null, 'the tutorial closed');
});

// Nor can a chat window take the main window, or itself, elsewhere.
test('a script, a link and a form aimed at another origin leave main where it was, and so does a chat window', async () => {
  const before = await program.run(() => {
    window.__stayed = true;
    return location.href;
  });
  assert.equal(before, 'zopiru://localhost/index.html');
  await program.run(origin => {
    const link = Object.assign(document.createElement('a'), { href: origin + '/link' });
    const form = Object.assign(document.createElement('form'), { action: origin + '/form', method: 'get' });
    document.body.append(link, form);
    link.click();
    form.submit();
    setTimeout(() => { location.href = origin + '/script'; });
    const chat = window.open('', 'zopiru-chat', 'width=400,height=300');
    window.__chat = chat;
    chat.location.href = origin + '/chat';
    setTimeout(() => { chat.opener.location.href = origin + '/opener'; });
  }, other.origin);
  await settle();
  assert.deepEqual(await stillThere(() => [location.href, window.__stayed, window.__chat.location.href]),
    [before, true, 'about:blank']);
  assert.deepEqual(other.asked, []);
  await program.run(() => __SHELL_BRIDGE__.invoke('close_chat_windows', {}));
  assert.deepEqual(await windows(), ['main']);
});

test('no window opens for another origin, nor for a frame of no origin, and such a frame never loads', async () => {
  const asked = await program.run(origin => {
    const frame = document.createElement('iframe');
    frame.setAttribute('sandbox', 'allow-scripts allow-popups allow-popups-to-escape-sandbox');
    frame.srcdoc = '<a href="about:blank" target="_blank">x</a>';
    document.body.append(frame);
    return [window.open(origin + '/popup'), window.open('data:text/html,<p>x</p>', 'x')].map(w => w === null);
  }, other.origin);
  assert.deepEqual(asked, [true, true]);
  await settle();
  // The sandboxed frame has no document to show: its load was refused.
  assert.equal(await stillThere(() => document.querySelector('iframe').contentWindow.length), 0);
  assert.deepEqual(await windows(), ['main']);
  assert.deepEqual(other.asked, []);
  await program.run(() => document.querySelector('iframe').remove());
});

// Where the system cannot sandbox (here: told not to), the program starts all the same and says
// so once.
test('without the sandbox the program starts all the same, and says so once', async () => {
  const alone = await mkdtemp(join(tmpdir(), 'zopiru-walls-'));
  const unsandboxed = startProgram(alone, { env: { WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS: '1' } });
  try {
    const { pid } = await unsandboxed.started();
    assert.equal(await unsandboxed.run(() => location.href), 'zopiru://localhost/index.html');
    const said = unsandboxed.errors.split('\n').filter(l => l.startsWith('processus web sans bac à sable : '));
    assert.deepEqual(said, ['processus web sans bac à sable : WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS le demande']);
    const own = await readlink(`/proc/${pid}/ns/mnt`);
    for (const p of await descendants(pid, 'WebKitWebProces')) assert.equal(await readlink(`/proc/${p}/ns/mnt`), own);
    assert.equal(await unsandboxed.stop(), 0);
  } finally {
    await unsandboxed.kill();
    await rm(alone, { recursive: true, force: true });
  }
});

// WebKit turns the sandbox off for any value but 0, and so does the program's own check.
test('WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=0 leaves the sandbox on', async t => {
  const alone = await mkdtemp(join(tmpdir(), 'zopiru-walls-'));
  const zero = startProgram(alone, { env: { WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS: '0' } });
  try {
    const { pid } = await zero.started();
    const said = zero.errors.split('\n').filter(l => l.startsWith('processus web sans bac à sable : '));
    assert.ok(!said.some(l => l.includes('WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS')), said.join('\n'));
    if (said.length > 0) {
      t.skip(`this system cannot sandbox the web process (the program said: ${said[0]})`);
    } else {
      const own = await readlink(`/proc/${pid}/ns/mnt`);
      const web = await descendants(pid, 'WebKitWebProces');
      assert.ok(web.length > 0, 'a web process');
      for (const p of web) assert.notEqual(await readlink(`/proc/${p}/ns/mnt`), own, `web process ${p}`);
    }
    assert.equal(await zero.stop(), 0);
  } finally {
    await zero.kill();
    await rm(alone, { recursive: true, force: true });
  }
});

// The processes under `pid` whose name is `name`.
async function descendants(pid, name) {
  const parent = new Map();
  const names = new Map();
  for (const entry of await readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = await readFile(`/proc/${entry}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      names.set(entry, stat.slice(stat.indexOf('(') + 1, close));
      parent.set(entry, stat.slice(close + 2).split(' ')[1]);
    } catch { /* gone meanwhile */ }
  }
  const under = p => {
    for (let q = parent.get(p); q && q !== '0'; q = parent.get(q)) if (q === String(pid)) return true;
    return false;
  };
  return [...names].filter(([p, n]) => n === name && under(p)).map(([p]) => p);
}

test('the web process runs in a mount namespace of its own, where the user\'s files are not', async t => {
  const refusal = program.errors.split('\n').find(l => l.startsWith('processus web sans bac à sable : '));
  if (refusal) {
    t.skip(`this system cannot sandbox the web process (the program said: ${refusal})`);
    return;
  }
  const pid = program.starts[0].pid;
  const web = await descendants(pid, 'WebKitWebProces');
  assert.ok(web.length > 0, 'a web process');
  const own = await readlink(`/proc/${pid}/ns/mnt`);
  for (const p of web) {
    assert.notEqual(await readlink(`/proc/${p}/ns/mnt`), own, `web process ${p}`);
    await stat(`/proc/${p}/root/usr/lib`);
    for (const file of kept) {
      await stat(file);
      await assert.rejects(stat(`/proc/${p}/root${file}`), { code: 'ENOENT' }, `web process ${p} sees ${file}`);
    }
    // What it has of the home folder instead: a cache of the program's own, and the user's fonts.
    const ours = join(home, '.cache/org.zopiru.client');
    const environment = (await readFile(`/proc/${p}/environ`, 'utf8')).split('\0');
    assert.ok(environment.includes(`XDG_CACHE_HOME=${ours}/xdg-cache`), `web process ${p}: ${environment}`);
    await stat(`/proc/${p}/root${ours}/xdg-cache`);
    assert.equal(await readFile(`/proc/${p}/root${ours}/xdg-data/fonts/police.ttf`, 'utf8'), 'secret');
  }
  assert.equal(await program.stop(), 0);
});
