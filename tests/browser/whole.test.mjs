// The whole program in its real windows, as one user's day: a portable copy of the real program
// (WebKitGTK shell, its embedded page, its engine) makes an account on the test server, signs in
// and closes the tutorial that opens by itself, invites a contact whose browser page runs an
// engine of its own, writes with it both ways, pops the conversation into a real chat window,
// gets it back when the window manager closes that window, resizes its main window by changing
// layout, then takes a signed update from a server of the test's, which puts a later version in
// its place; that version starts by itself and carries on with the same data. A screenshot of
// each step goes to build/screenshots (whole-*.png).
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFile, mkdir, mkdtemp, readFile, rm, stat } from 'node:fs/promises';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { arrived, onlyEnvelopes, say, sideWithEngine } from './lib/engine.mjs';
import { screenshot } from './lib/harness.mjs';
import { account, liveSuite, signIn } from './lib/live.mjs';
import { DRIVEN, DRIVEN_NEXT, NEXT_VERSION, startProgram, VERSION } from './lib/program.mjs';

const env = liveSuite(test);
const SIGNUP_PASSWORD = 'Motdepasse1!';
const engines = [];
let program;
let work;
let updates;
test.after(async () => {
  await program?.kill();
  await Promise.all(engines.map(e => e.stop()));
  if (updates) await new Promise(ok => updates.close(ok));
  if (work) await rm(work, { recursive: true, force: true });
});

// The update server: the manifest and the download, whatever the test has put there; port
// from the system.
async function updateServer(files) {
  const server = createServer((req, res) => {
    const file = files.get(req.url);
    res.writeHead(file ? 200 : 404, { 'Content-Type': file?.type ?? 'text/plain' });
    res.end(file?.body ?? '');
  });
  await new Promise(ok => server.listen(0, '127.0.0.1', ok));
  return server;
}

// The portable copy's key names the system and processor the program was built for.
const PORTABLE_KEY = `linux-${{ x64: 'x86_64', arm64: 'aarch64' }[process.arch]}-portable`;

function manifest(version, url, signature) {
  const platforms = url ? { [PORTABLE_KEY]: { url, signature } } : {};
  return JSON.stringify({ version: 'v' + version, notes: 'Corrections et nouveautés', pub_date: '2026-01-15T10:00:00Z', platforms });
}

// The program's windows as its shell sees them, once `ready` holds for them.
async function windows(ready, what) {
  for (let i = 0; i < 400; i++) {
    const { windows: w } = await program.run(() => __SHELL_BRIDGE__.invoke('test', { action: 'state' }));
    if (ready(w)) return w;
    await new Promise(ok => setTimeout(ok, 50));
  }
  throw new Error('waited in vain for ' + what);
}
const chatWindows = w => Object.keys(w).filter(label => label.startsWith('chat-'));

// A text from the contact has reached the program's conversation; the program writes one in it
// (in whichever window the conversation is).
const got = text => program.until(t => (convs.get('hugo') || []).some(e => e.text === t), text, 'the text in the program: ' + text);
const write = async text => {
  await program.run(() => openChat('hugo'));
  await program.until(() => current === 'hugo', null, 'the conversation in front');
  await program.run(t => {
    $('#input').value = t;
    send();
  }, text);
};

// The screen once the page's finite animations are over and it has drawn (two frames).
async function shot(name) {
  await program.run(async () => {
    const ending = document.getAnimations().filter(a => a.effect?.getComputedTiming().endTime !== Infinity);
    await Promise.all(ending.map(a => a.finished.catch(() => {})));
    await new Promise(ok => requestAnimationFrame(() => requestAnimationFrame(ok)));
  });
  await program.run(n => __SHELL_BRIDGE__.invoke('test', { action: 'shot', name: n }), name);
}

test('the real program: sign-up, sign-in, encrypted texts both ways, a real chat window, layouts, and an update that starts the new version', { timeout: 240000 }, async () => {
  work = await mkdtemp(join(tmpdir(), 'zopiru-whole-'));
  const stick = join(work, 'stick');
  const exe = join(stick, 'ZopiruPortable');
  await mkdir(stick);
  await copyFile(DRIVEN, exe);
  const mode = (await stat(exe)).mode & 0o777;

  // The signing pair of this run's releases; the server offers nothing newer at first.
  const key = join(work, 'release.key');
  const pub = join(work, 'release.pub');
  execFileSync('minisign', ['-G', '-W', '-p', pub, '-s', key]);
  const files = new Map([['/maj/latest.json', { type: 'application/json', body: manifest(VERSION) }]]);
  updates = await updateServer(files);
  const origin = `http://127.0.0.1:${updates.address().port}`;

  await account(env, 'hugo', { display_name: 'Hugo' });

  await mkdir(join(work, 'home'));
  program = startProgram(join(work, 'home'), {
    executable: exe,
    env: {
      ZOPIRU_TEST_UPDATE_ENDPOINT: origin + '/maj/latest.json',
      ZOPIRU_TEST_UPDATE_PUBKEY: (await readFile(pub)).toString('base64'),
    },
  });
  const first = await program.started();
  assert.deepEqual([first.version, first.exe], [VERSION, exe]);
  await windows(w => w.main?.width === 1150 && w.main.height === 760 && w.main.title === 'Zopiru', 'main at its size');
  await shot('whole-1-start');

  // Sign-up through the wizard, then sign-in staying signed in.
  const fill = (fields, { click } = {}) => program.run(([f, c]) => {
    for (const [id, value] of Object.entries(f)) {
      const el = document.getElementById(id);
      if (typeof value === 'boolean') el.checked = value;
      else el.value = value;
      el.dispatchEvent(new Event('input', { bubbles: true }));
    }
    if (c) document.getElementById(c).click();
  }, [fields, click]);
  await fill({ lgServer: env.url }, { click: 'lgSignup' });
  await fill({ suId: 'gaby', suPseudo: 'Gaby', suPass: SIGNUP_PASSWORD, suPass2: SIGNUP_PASSWORD }, { click: 'wzNext' });
  await program.until(() => wz.step === 2 && !wz.busy, null, 'the recovery phrase');
  await shot('whole-2-sign-up');
  await fill({ suNoted: true }, { click: 'wzNext' });
  const [w1, w2] = await program.run(() => wz.check.map(i => wz.phrase[i]));
  await fill({ suW1: w1, suW2: w2 }, { click: 'wzNext' });
  await program.until(() => wz.step === 4, null, 'the last step');
  await fill({}, { click: 'wzNext' });
  await program.until(() => document.getElementById('wSignup').hidden && lgUser.value === 'gaby', null, 'the account made');
  await fill({ lgPass: SIGNUP_PASSWORD, lgStay: true }, { click: 'lgGo' });
  await program.until(() => loggedIn && net.ws?.readyState === 1, null, 'the program to sign in');

  // The first sign-in opens the tutorial in a window of its own; the window manager closes it.
  await windows(v => v.tuto?.title === 'Tuto Zopiru', 'the tutorial window');
  await shot('whole-3-tutorial');
  await program.run(() => __SHELL_BRIDGE__.invoke('test', { action: 'wm_close', label: 'tuto' }));
  await windows(v => !v.tuto, 'the tutorial closed');

  // The contact, in a browser page with an engine of its own, accepts the program's invitation.
  const hugo = await sideWithEngine(env, engines, 'hugo');
  await signIn(hugo, 'hugo');
  await fill({ search: 'hugo' });
  await program.run(() => invite());
  await hugo.page.waitForFunction(() => document.querySelector('[data-inv="gaby"]'));
  await hugo.page.evaluate(() => answerInvite('gaby', true));
  await program.until(() => contacts.length === 1 && contacts[0].id === 'hugo', null, 'the contact in the program');

  // Texts both ways, each side's engine encrypting for the other.
  const texts = ['Salut Gaby, secret-whole-1', 'Bien reçu, secret-whole-2', 'Et dans la fenêtre ? secret-whole-3', 'Ici aussi, secret-whole-4', 'Mise à jour faite ? secret-whole-5', 'Oui, nouvelle version, secret-whole-6'];
  await say(hugo, 'gaby', texts[0]);
  await got(texts[0]);
  await write(texts[1]);
  await arrived(hugo, 'gaby', texts[1]);
  await program.until(t => document.getElementById('log').textContent.includes(t), texts[1], 'the answer shown');
  await shot('whole-4-conversation');
  await screenshot(hugo.page, 'whole-4-contact');

  // Split: the conversation moves into a real window of its own and main shrinks to the list;
  // a text arriving meanwhile is shown there.
  await program.run(() => setLayout('split'));
  let w = await windows(v => v['chat-0']?.title === 'Hugo - Conversation' && v.main.width === 360 && v.main.height === 680, 'the chat window and main shrunk');
  assert.deepEqual([w['chat-0'].width, w['chat-0'].height], [760, 600]);
  await program.run(() => __SHELL_BRIDGE__.invoke('test', { action: 'place', label: 'chat-0' }));
  await say(hugo, 'gaby', texts[2]);
  await program.until(t => chatPop && !document.getElementById('log') && chatPop.document.getElementById('log').textContent.includes(t), texts[2], 'the text in the chat window');
  await write(texts[3]);
  await arrived(hugo, 'gaby', texts[3]);
  await shot('whole-5-chat-window');

  // The window manager closes the chat window: the conversation block comes back to main.
  await program.run(() => __SHELL_BRIDGE__.invoke('test', { action: 'wm_close', label: 'chat-0' }));
  w = await windows(v => chatWindows(v).length === 0, 'the chat window gone');
  assert.equal(w.main.width, 360);
  assert.deepEqual(await program.run(() => [chatPop === null, !!document.getElementById('log'), layout]), [true, true, 'split']);
  await shot('whole-6-chat-closed');

  // Unified again: main grows back through the shell, the conversation docks beside the list
  // with everything said so far.
  await program.run(() => {
    setLayout('unified');
    openChat('hugo');
  });
  await windows(v => v.main.width === 1150 && v.main.height === 760 && chatWindows(v).length === 0, 'main at its size again');
  assert.ok(await program.run(t => t.every(x => document.getElementById('log').textContent.includes(x)), texts.slice(0, 4)));
  await shot('whole-7-unified');
  await program.until(() => net.pending.size === 0, null, 'deliveries');

  // Asked from the menu, a later version signed with the release key is offered; a click on the
  // offer replaces the executable and starts the new one, which opens the same data.
  const next = await readFile(DRIVEN_NEXT);
  execFileSync('minisign', ['-S', '-s', key, '-m', DRIVEN_NEXT, '-x', join(work, 'next.minisig'), '-t', `timestamp:1\tversion:${NEXT_VERSION}`]);
  const signature = (await readFile(join(work, 'next.minisig'))).toString('base64');
  files.set(`/zopiru-${NEXT_VERSION}`, { type: 'application/octet-stream', body: next });
  files.set('/maj/latest.json', { type: 'application/json', body: manifest(NEXT_VERSION, `${origin}/zopiru-${NEXT_VERSION}`, signature) });
  await program.run(version => {
    window.offerToast = () => [...document.querySelectorAll('#toasts .toast')].find(t => t.textContent.includes(`Zopiru ${version} est disponible`));
    document.getElementById('mUpdate').click();
  }, NEXT_VERSION);
  await program.until(() => offerToast()?.textContent.includes('Corrections et nouveautés'), null, 'the offer with its notes');
  await shot('whole-8-update-offered');
  await program.run(() => offerToast().click());

  const second = await program.started(2);
  assert.equal(second.version, NEXT_VERSION);
  assert.equal(second.exe, exe);
  assert.notEqual(second.pid, first.pid);
  assert.ok((await readFile(exe)).equals(next), 'the executable is the signed download');
  assert.equal((await stat(exe)).mode & 0o777, mode, 'runnable as the previous one was');
  await assert.rejects(stat(exe + '.old'), { code: 'ENOENT' }, 'the previous version is cleared at the start');
  assert.equal(await program.run(() => __SHELL_BRIDGE__.invoke('app_version')), NEXT_VERSION);

  // The kept session and the engine's state came through: it signs in by itself and goes on
  // with the same conversation.
  await program.until(() => loggedIn && me.username === 'gaby' && net.ws?.readyState === 1, null, 'the new version signed in');
  await say(hugo, 'gaby', texts[4]);
  await got(texts[4]);
  await write(texts[5]);
  await arrived(hugo, 'gaby', texts[5]);
  await shot('whole-9-updated');

  // Both ways went through the contact's socket: the server carried envelopes only.
  onlyEnvelopes([hugo], texts);
  assert.equal(await program.stop(), null);
  await hugo.done();
});
