// Screenshots under build/screenshots/: the signed-in page with a conversation in each look, a
// conversation with emoticons and a wink, dark mode, and a narrow screen; the sign-in screen and
// the wink dialog in the program's window, which keep a dialog's shape there.
import test from 'node:test';
import assert from 'node:assert/strict';
import { suite, open, screenshot } from './lib/harness.mjs';
import { signedIn } from './lib/session.mjs';

const env = suite(test);

// A conversation with a bit of everything: texts in two fonts with emoticons, a Wizz, a wink.
async function stage(page) {
  await page.evaluate(() => {
    sound = () => {};
    incoming('alice', 'Salut toi :D ça fait longtemps !\nT\'as vu mon nouveau statut ? (h)', { family: 'Comic Sans MS', color: '#c2185b', bold: true, italic: false });
    openChat('bob');
    openChat('alice');
    me.font = { family: 'Verdana', color: '#000080', bold: false, italic: true };
    document.getElementById('input').value = 'Trop bien :) je t\'envoie un bisou (L)';
    send();
    incoming('alice', 'Mdr ;) attends je te wizz');
    add('alice', { kind: 'sys', cls: 'wizz', text: 'Alice vous a envoyé un Wizz !' });
    incoming('carol', 'coucou');
    muted.add('dave');
    renderContacts();
  });
}

test('screenshots of the signed-in page', async () => {
  const s = await signedIn(env);
  await stage(s.page);

  await s.page.evaluate(() => { document.documentElement.dataset.shell = 'retro'; setLayout('unified'); });
  const looks = [['xp-blue', 'xp', 'blue'], ['xp-olive', 'xp', 'olive'], ['xp-silver', 'xp', 'silver'], ['seven', 'seven', 'blue']];
  for (const [name, os, theme] of looks) {
    await s.page.evaluate(([o, t]) => applyTheme(o, t), [os, theme]);
    await screenshot(s.page, 'signed-in-' + name);
  }

  await s.page.evaluate(() => {
    applyTheme('xp', 'blue');
    delete document.documentElement.dataset.shell;
    setLayout('unified');
    winkFrom('alice', WINKS[3]);
  });
  await s.page.waitForTimeout(1600);
  await screenshot(s.page, 'signed-in-wink');
  await s.page.waitForTimeout(3000);

  await s.page.evaluate(() => applyDark(true));
  await s.page.click('#emoBtn');
  await screenshot(s.page, 'signed-in-dark');
  await s.page.evaluate(() => { applyTheme('seven', 'blue'); document.documentElement.dataset.shell = 'retro'; setLayout('unified'); });
  await s.page.click('#contacts [data-id="alice"]', { button: 'right' });
  await screenshot(s.page, 'signed-in-seven-dark');

  await s.page.evaluate(() => { closeMenus(document); applyTheme('xp', 'blue'); applyDark(false); delete document.documentElement.dataset.shell; setLayout('unified'); });
  await s.page.setViewportSize({ width: 420, height: 760 });
  await s.page.click('#ctabs [data-back]');
  await screenshot(s.page, 'signed-in-narrow');
  await s.page.click('#contacts [data-id="alice"]');
  await screenshot(s.page, 'signed-in-narrow-chat');
  assert.equal(await s.page.locator('#ctabs [data-back]').isVisible(), true);
  await s.done();
});

// The program's window at its first size: the native shell gives the list window all of it.
const PROGRAM = { width: 1150, height: 760 };

test('in the program\'s window the sign-in form and the wink dialog keep a dialog\'s shape', async () => {
  const s = await open(env, { viewport: PROGRAM });
  const form = await s.page.evaluate(() => {
    const box = el => el.getBoundingClientRect();
    const field = box(lgUser), note = box(document.querySelector('.safety')), server = box(lgServer);
    return { width: field.width, centre: field.left + field.width / 2, serverWidth: server.width, gap: server.top - note.bottom };
  });
  assert.ok(form.width <= 320 && form.serverWidth === form.width, `fields ${form.width} and ${form.serverWidth} px wide`);
  assert.ok(Math.abs(form.centre - PROGRAM.width / 2) <= 1, `form centred at ${form.centre}`);
  assert.ok(form.gap < 30, `${form.gap} px between the note and the server field`);
  await screenshot(s.page, 'sign-in-program-window');
  await s.done();

  const t = await signedIn(env, { viewport: PROGRAM });
  await t.page.evaluate(() => openWinks());
  const [text, grid] = await t.page.evaluate(() => ['#wkMine .dim', '#wkMine'].map(q => document.querySelector(q).getBoundingClientRect().width));
  assert.equal(text, grid, 'with no imported wink, the invitation to import one spans the grid, not its first cell');
  await screenshot(t.page, 'wink-dialog');
  await t.done();
});
