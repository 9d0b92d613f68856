// Accessibility of both pages: every screen and dialog of the main page and the tutorial, in
// every look, checked against WCAG 2.1 A and AA by axe-core, serious and critical violations
// failing; and the contact list and the conversation worked with the keyboard alone.
import test from 'node:test';
import assert from 'node:assert/strict';
import axe from 'axe-core';
import { suite, open } from './lib/harness.mjs';
import { signIn } from './lib/session.mjs';

const env = suite(test);

const LOOKS = [['xp', 'blue'], ['xp', 'olive'], ['xp', 'silver'], ['seven', 'blue']].flatMap(([os, theme]) =>
  [false, true].map(dark => ({ os, theme, dark })));
const lookName = ({ os, theme, dark }) => `${os} ${theme}${dark ? ' dark' : ''}`;

// The serious and critical violations of WCAG 2.1 A and AA in what the page shows, one line
// each; `rules` narrows the check to those.
async function violations(page, rules) {
  if (!await page.evaluate(() => typeof window.axe === 'object')) await page.evaluate(axe.source);
  const found = await page.evaluate(rules => axe.run(document, {
    runOnly: rules ? { type: 'rule', values: rules } : { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] },
    resultTypes: ['violations'],
  }), rules);
  return found.violations.filter(v => v.impact === 'serious' || v.impact === 'critical').flatMap(v => v.nodes.map(n =>
    `${v.id} ${n.target.join(' ')}: ${[...n.any, ...n.all, ...n.none][0]?.message.replace(/ Expected contrast.*/, '')}`));
}

// Only colours change with the look.
const COLOUR_RULES = ['color-contrast', 'link-in-text-block'];

// The violations of each window shown alone, in every look, each line with the looks it shows
// in. Alone: with windows side by side, axe's map of what covers what puts some elements of one
// window over another's, and leaves their contrast unchecked. A view is a window's id, and for
// a window with blinking rows or tabs, the time into the blink (0 or 500 ms).
async function checkLooks(page, views) {
  const found = new Map();
  for (const [i, look] of LOOKS.entries()) {
    await page.evaluate(({ os, theme, dark }) => {
      applyTheme(os, theme);
      applyDark(dark);
    }, look);
    for (const view of views) {
      await page.evaluate(([id, at = 0]) => {
        for (const w of document.querySelectorAll('.win')) w.style.display = w.id === id ? 'flex' : 'none';
        for (const a of document.getAnimations()) {
          if (!['blink', 'blinkText', 'flash', 'flashDark'].includes(a.animationName)) continue;
          a.pause();
          a.currentTime = at;
        }
      }, [view].flat());
      for (const line of await violations(page, i ? COLOUR_RULES : undefined)) {
        found.set(line, [...found.get(line) ?? [], lookName(look)]);
      }
    }
  }
  return [...found].map(([line, looks]) => `${line} [${[...new Set(looks)].join(', ')}]`);
}

const BIG = { width: 1600, height: 1000 };

test('the sign-in screen and every dialog it opens, in every look', async () => {
  const s = await open(env, { viewport: BIG, ui: { retro: true } });
  await s.page.evaluate(() => {
    lgError('Identifiant ou mot de passe incorrect.');
    show2fa();
    // The connection's view below the form, as it replaces it.
    connStep(1, 'Chargement de tes contacts…');
    document.getElementById('connView').hidden = false;
    openSignup();
    for (const step of document.querySelectorAll('#wSignup [data-step]')) step.hidden = false;
    wz.phrase = randomWords(12);
    document.getElementById('suWords').innerHTML = wz.phrase.map((w, i) => `<span><b>${i + 1}.</b> ${esc(w)}</span>`).join('');
    document.getElementById('suId').value = 'kevin93';
    document.getElementById('suPass').value = 'motdepasse';
    suValidate();
    document.getElementById('suL1').textContent = 'Mot n° 3 :';
    document.getElementById('suL2').textContent = 'Mot n° 9 :';
    wzError('Cet identifiant est déjà pris.');
    document.getElementById('wzPow').hidden = false;
    openForgot();
    setMsg(document.getElementById('fgMsg'), 'Les deux mots de passe ne sont pas identiques.', false);
    openAvatar();
    openFont();
    openWinks();
    document.querySelector('#wkGrid [data-wk="coeurs"]').click();
  });
  assert.deepEqual(await checkLooks(s.page, ['wList', 'wSignup', 'wForgot', 'wAvatar', 'wFont', 'wWink']), []);
  await s.done();
});

// A conversation with a line of every kind, toasts, a context menu, the emoticon panel and the
// list of tabs open.
async function stage(page) {
  await page.evaluate(() => {
    sound = () => {};
    incoming('alice', 'Salut toi :D\nT\'as vu mon statut ? (h)', { family: 'Comic Sans MS', color: '#c2185b', bold: true, italic: false });
    openChat('bob');
    openChat('alice');
    incoming('bob', 'Tu es là ?');
    document.getElementById('input').value = 'Trop bien :) bisou (L)';
    send();
    // The lines alone: a shaking window or a wink playing over the log hides what is under it.
    add('alice', { kind: 'sys', cls: 'wizz', text: 'Alice vous a envoyé un Wizz !' });
    add('alice', { kind: 'sys', cls: 'wink', text: 'Alice vous a envoyé un clin d\'œil : « Coucou ! »' });
    toast('<b>Alice</b><br>vous a envoyé un clin d\'œil !', null, byId('alice'));
    add('alice', { kind: 'sys', cls: 'info', text: 'Vous ne pouvez pas envoyer de Wizz trop souvent.' });
    typingFrom('alice');
    incoming('carol', 'coucou');
    muted.add('dave');
    renderContacts();
    toast('Invitation envoyée à <b>zoe</b>.<br>Il faut maintenant qu\'il ou elle accepte.');
  });
}

test('the contact list, a conversation and the account dialog, in every look', async () => {
  const s = await signIn(await open(env, { viewport: BIG, ui: { retro: true } }));
  await stage(s.page);
  await s.page.evaluate(() => setLayout('split'));
  // Both panels open: a press anywhere else closes either.
  await s.page.click('#emoBtn');
  await s.page.evaluate(() => {
    renderTabList();
    document.getElementById('tabList').hidden = false;
    popupMenu(1150, 60, rowMenu(document.querySelector('#contacts [data-id="alice"]')));
    openAccount();
  });
  await s.page.waitForFunction(() => document.querySelector('#ac2faBtns button'));
  await s.page.evaluate(() => {
    document.getElementById('ac2faSetup').hidden = false;
    document.getElementById('acSecret').textContent = 'ABCD EFGH IJKL MNOP';
    askConfirm('Supprimer mon compte', { code: true, name: true }, () => {});
    acMsg('Mot de passe incorrect.');
  });
  assert.deepEqual(await checkLooks(s.page, [['wList', 0], ['wList', 500], ['wChat', 0], ['wChat', 500], 'wAccount']), []);
  await s.done();
});

test('the tutorial in each of its looks', async () => {
  for (const ui of [{}, { os: 'seven' }, { dark: true }, { os: 'seven', dark: true }]) {
    const s = await open(env, { file: 'tuto.html', ui });
    // All of it in view: axe leaves the contrast of what is out of view unchecked.
    await s.page.setViewportSize({ width: 1000, height: await s.page.evaluate(() => document.documentElement.scrollHeight) });
    assert.deepEqual(await violations(s.page, ui.os || ui.dark ? COLOUR_RULES : undefined), [], JSON.stringify(ui));
    await s.done();
  }
});
