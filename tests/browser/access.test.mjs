// Accessibility of both pages: every screen and dialog of the main page and the tutorial, in
// every look, checked against WCAG 2.1 A and AA by axe-core, serious and critical violations
// failing; and the contact list and the conversation worked with the keyboard alone.
import test from 'node:test';
import assert from 'node:assert/strict';
import axe from 'axe-core';
import { suite, open } from './lib/harness.mjs';
import { signIn, signedIn, takeCalls } from './lib/session.mjs';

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
// a window with blinking rows or tabs, a time into the blink: 250 ms is in its first half, 750 ms
// in its second, away from the step between them.
async function checkLooks(page, views) {
  const found = new Map();
  for (const [i, look] of LOOKS.entries()) {
    await page.evaluate(({ os, theme, dark }) => {
      applyTheme(os, theme);
      applyDark(dark);
    }, look);
    for (const view of views) {
      await page.evaluate(async ([id, at = 250]) => {
        for (const w of document.querySelectorAll('.win')) w.style.display = w.id === id ? 'flex' : 'none';
        // Every blink held at `at` by a rule, not by pausing the animations running now: a
        // window shown again, or a row drawn again while axe reads the page, starts its
        // animations anew, and a row's background and its text would then step apart.
        const sheet = document.styleSheets[0];
        const held = [...sheet.cssRules].findIndex(r => r.selectorText?.startsWith('.contact.unread, .contact.unread .cst'));
        if (held >= 0) sheet.deleteRule(held);
        sheet.insertRule('.contact.unread, .contact.unread .cst, .contact.unread .cmsg, .ctab.unread, ' +
          `.ctab.unread .tname, .task.flash { animation-play-state: paused !important; animation-delay: -${at}ms !important; }`,
        sheet.cssRules.length);
        await new Promise(ok => requestAnimationFrame(ok));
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

// A conversation with a line of every kind, unread rows and tabs, and toasts.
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
  assert.deepEqual(await checkLooks(s.page, [['wList', 250], ['wList', 750], ['wChat', 250], ['wChat', 750], 'wAccount']), []);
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

// What holds the focus, in a few words.
const focused = page => page.evaluate(() => {
  const el = document.activeElement;
  const d = el.dataset;
  if (el.classList.contains('ctab')) return 'tab ' + d.id;
  if (el.closest('.ctxmenu, .dropdown')) return 'menu ' + el.textContent;
  if (el.id) return '#' + el.id;
  const key = ['id', 'g', 'inv', 'out', 'blk'].find(k => d[k] != null);
  if (key) return `${key} ${d[key]}`;
  return el.localName + ' ' + (el.title || el.textContent.trim());
});

// Presses `key` until the focus is on `target`, at most once round the page.
async function tabTo(page, target, key = 'Tab') {
  for (let i = 0; i < 80; i++) {
    if (await focused(page) === target) return;
    await page.keyboard.press(key);
  }
  assert.fail(`${target} never takes the focus`);
}

test('the contact list and the conversation, with the keyboard alone', async () => {
  const s = await signedIn(env);
  const { page } = s;
  await page.evaluate(() => { sound = () => {}; });
  const press = async (...keys) => {
    for (const key of keys) await page.keyboard.press(key);
  };
  const calls = async () => (await takeCalls(page)).calls.filter(([m]) => m !== 'GET');
  await tabTo(page, 'id alice');
  await press('Enter');
  assert.deepEqual([await page.evaluate(() => current), await focused(page)], ['alice', '#input'], 'Enter opens a conversation');
  await page.keyboard.type('Salut !');
  await press('Enter');
  await page.evaluate(() => openChat('bob'));
  assert.deepEqual((await takeCalls(page)).payloads.filter(([, p]) => p.kind === 'text').map(([to]) => to), ['alice']);

  // Round the page once: every action of the list and of the conversation is a stop.
  const stops = [await focused(page)];
  do {
    await press('Tab');
    stops.push(await focused(page));
  } while (stops.length < 100 && stops.at(-1) !== stops[0]);
  const from = stops.indexOf('span Fichier');
  assert.deepEqual([...stops.slice(from, -1), ...stops.slice(0, from)].filter(stop => !stop.startsWith('body')), ['span Fichier', 'span Contacts', 'span Actions', 'span Outils', 'span Aide',
    '#meFrame', '#meName', '#meStatus', '#meMsg', '#meId', '#search', '#addBtn',
    'id @notes', 'g inv', 'inv frank', 'button Accepter', 'button Refuser', 'button Bloquer ce compte',
    'g on', 'id alice', 'id bob', 'id carol', 'id judy', 'g off', 'id dave', 'id eve',
    'g out', 'out gina', 'button Annuler l\'invitation', 'g blk', 'blk hugo', 'blk ivan', '#splitter',
    'tab alice', 'button Fermer la conversation', 'tab bob', 'button Fermer la conversation',
    'button Toutes les conversations ouvertes', 'button Ouvrir les conversations dans leur propre fenêtre',
    'button Conversation chiffrée de bout en bout : clique pour vérifier les empreintes',
    '#log', '#fontBtn', '#emoBtn', '#winkBtn', '#wizzBtn', '#input', '#send', '#meFrame2']);

  // The list: arrows from row to row, a group folded and unfolded, a row's menu.
  await tabTo(page, 'g on');
  await press('ArrowDown', 'ArrowDown');
  assert.equal(await focused(page), 'id bob');
  await press('ArrowUp', 'ArrowUp', 'Enter');
  assert.deepEqual([await focused(page), await page.evaluate(() => collapsed.on)], ['g on', true]);
  await press(' ');
  assert.deepEqual([await focused(page), await page.evaluate(() => collapsed.on)], ['g on', false]);
  await press('ArrowDown', 'ArrowDown', 'Shift+F10');
  assert.equal(await focused(page), 'menu Envoyer un message');
  await press('ArrowDown', 'Enter');
  assert.deepEqual([await focused(page), await page.evaluate(() => isMuted('bob'))], ['id bob', true]);
  await press('ContextMenu', 'ArrowUp');
  assert.equal(await focused(page), 'menu Retirer de mes contacts…');
  await press('Escape');
  assert.deepEqual([await focused(page), await page.evaluate(() => document.querySelectorAll('.ctxmenu').length)], ['id bob', 0]);
  await tabTo(page, 'blk hugo');
  await press('Shift+F10', 'Enter');
  await tabTo(page, 'button Accepter', 'Shift+Tab');
  await press('Enter');
  await page.waitForFunction(() => server.calls.some(([m, p]) => m === 'POST' && p.endsWith('/accept')));
  assert.deepEqual(await calls(), [['DELETE', '/api/blocks/hugo'], ['POST', '/api/contacts/frank/accept']]);

  // The own profile: the pseudo edited, the status and the picture.
  await tabTo(page, '#meName', 'Shift+Tab');
  await press('Enter');
  await page.keyboard.type('Nouveau');
  await press('Enter');
  assert.equal(await focused(page), '#meName');
  await press('Tab', 'ArrowDown');
  assert.deepEqual(await page.evaluate(() => me.status), 'busy');
  await tabTo(page, '#meFrame', 'Shift+Tab');
  await press('Enter');
  assert.equal(await focused(page), 'button Mascotte orange', 'a dialog takes the focus');
  await press('Escape');
  await tabTo(page, '#avCancel');
  await press('Enter');
  assert.equal(await focused(page), '#meFrame', 'and gives it back');
  assert.deepEqual(await calls(), [['PUT', '/api/me', { display_name: 'Nouveau' }]]);

  // The menu bar, the splitter.
  await tabTo(page, 'span Actions', 'Shift+Tab');
  await press('Enter');
  assert.equal(await focused(page), 'menu Envoyer un Wizz');
  await press('Enter');
  assert.deepEqual((await takeCalls(page)).payloads.map(([to, p]) => to + ' ' + p.kind), ['bob wizz']);
  assert.equal(await focused(page), 'span Actions');
  await tabTo(page, '#splitter');
  await press('ArrowRight');
  assert.equal(await page.evaluate(() => ui.listWidth), 300);

  // The conversation: tabs, the lock's menu, a wink from its dialog, an emoticon.
  await tabTo(page, 'tab alice');
  await press('Enter');
  assert.deepEqual([await page.evaluate(() => current), await focused(page)], ['alice', '#input']);
  await tabTo(page, 'button Conversation chiffrée de bout en bout : clique pour vérifier les empreintes');
  await press('Enter');
  await page.waitForFunction(() => document.querySelector('.ctxmenu'));
  assert.equal(await focused(page), 'menu Voir les empreintes de sécurité');
  await press('Escape');
  await tabTo(page, '#winkBtn');
  await press('Enter');
  assert.equal(await focused(page), 'button Coucou !');
  await press('Enter');
  await tabTo(page, '#wkSend');
  await press('Enter');
  assert.deepEqual((await takeCalls(page)).payloads.map(([to, p]) => to + ' ' + p.kind), ['alice wink']);
  assert.equal(await focused(page), '#winkBtn');
  await tabTo(page, '#emoBtn', 'Shift+Tab');
  await press('Enter');
  await tabTo(page, 'button :)');
  await press('Enter');
  assert.deepEqual([await focused(page), await page.evaluate(() => document.getElementById('input').value)], ['#input', ':)']);
  await tabTo(page, 'tab bob', 'Shift+Tab');
  await press('Tab', 'Enter');
  assert.deepEqual(await page.evaluate(() => tabs), ['alice'], 'the last tab\'s close button');
  await s.done();
});
