// The real windowed program for one side of a conversation (its embedded page, WebKit, the
// shell's bridge and its engine), a browser page with a real engine for the other, through the
// test server. The program signs in staying signed in, both write to each other, their
// fingerprints match; its data folder is the user's alone and holds no password; started
// again, it resumes the kept session by itself and shows the conversation kept on the computer.
import test from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, readdir, readFile, rm, stat } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { arrived, fingerprintsShown, onlyEnvelopes, say, sideWithEngine } from './lib/engine.mjs';
import { account, befriend, liveSuite, PASSWORD, signIn } from './lib/live.mjs';
import { startProgram } from './lib/program.mjs';

const env = liveSuite(test);
const engines = [];
const programs = [];
let home;
test.after(async () => {
  await Promise.all(programs.map(p => p.kill()));
  await Promise.all(engines.map(e => e.stop()));
  if (home) await rm(home, { recursive: true, force: true });
});

async function* files(dir) {
  for (const entry of await readdir(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) yield* files(path);
    else if (entry.isFile()) yield path;
  }
}

test('the real program on one side: signs in, writes and reads, matching fingerprints, a private data folder, a kept session', async () => {
  await account(env, 'gaby', { display_name: 'Gaby' });
  await account(env, 'hugo', { display_name: 'Hugo' });
  await befriend(env, 'gaby', 'hugo');
  home = await mkdtemp(join(tmpdir(), 'zopiru-program-'));

  let program = startProgram(home);
  programs.push(program);
  assert.deepEqual(await program.run(() => [document.getElementById('listmain').hidden, !!window.__SHELL_BRIDGE__, e2eAvailable()]), [true, true, true]);
  await program.signIn(env.url, 'gaby', PASSWORD, { stay: true });

  const hugo = await sideWithEngine(env, engines, 'hugo');
  await signIn(hugo, 'hugo');
  const hello = 'Salut Gaby, secret-fenetre-5 ;)';
  await say(hugo, 'gaby', hello);
  await program.until(text => (convs.get('hugo') || []).some(e => e.text === text), hello, 'the text in the program');

  const answer = 'Bien reçu dans la vraie fenêtre, secret-gtk-8';
  await program.run(() => openChat('hugo'));
  await program.until(() => current === 'hugo', null, 'the conversation in front');
  await program.run(text => {
    document.getElementById('input').value = text;
    send();
    sendWizz();
  }, answer);
  await arrived(hugo, 'gaby', answer);
  await arrived(hugo, 'gaby', 'Gaby vous a envoyé un Wizz !');
  await program.until(() => net.pending.size === 0, null, 'deliveries');

  const [hugoMine, hugoSeesGaby] = await fingerprintsShown(hugo, 'gaby');
  const theirs = await program.run(() => e2e('fingerprints', { peer: 'hugo' }));
  assert.deepEqual([theirs.mine, theirs.peer], [hugoSeesGaby, hugoMine]);
  onlyEnvelopes([hugo], [hello, answer]);

  assert.equal(await program.stop(), 0);
  const data = join(home, '.local/share/org.zopiru.client');
  assert.equal((await stat(data)).mode & 0o777, 0o700);
  let count = 0;
  for await (const file of files(data)) {
    count++;
    assert.equal((await stat(file)).mode & 0o077, 0, `${file} is the user's alone`);
    const bytes = await readFile(file);
    for (const form of [Buffer.from(PASSWORD), Buffer.from(PASSWORD, 'utf16le')]) assert.equal(bytes.indexOf(form), -1, `no password in ${file}`);
  }
  assert.ok(count > 1);
  await stat(join(data, 'e2e/gaby.e2e.sqlite'));

  // Started again: the kept session is resumed, nothing typed, and the conversation is back.
  program = startProgram(home);
  programs.push(program);
  await program.until(() => loggedIn && me.username === 'gaby' && net.ws?.readyState === 1, null, 'the resumed session');
  assert.equal(await program.run(() => document.getElementById('lgPass').value), '');
  await program.run(() => openChat('hugo'));
  await program.until(() => historyFrom.get('hugo')?.started && !historyFrom.get('hugo').loading, null, 'the kept conversation');
  assert.deepEqual(await program.run(() => convs.get('hugo').map(e => e.text)), [hello, answer, 'Vous avez envoyé un Wizz !']);
  assert.equal(await program.stop(), 0);
  await hugo.done();
});
