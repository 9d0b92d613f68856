// Screenshots of the signed-in page under build/screenshots/: the list with a conversation in each
// look, a conversation with emoticons and a wink, dark mode, and a narrow screen.
import test from 'node:test';
import assert from 'node:assert/strict';
import { suite, screenshot } from './lib/harness.mjs';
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
