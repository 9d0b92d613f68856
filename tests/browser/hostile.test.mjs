// Texts from outside (user names, pseudos, messages, fonts, server errors, file names) carrying
// markup, script, javascript: addresses and CSS: every one shows as text and none runs. Any
// script error, unannounced dialog or request of the page fails the test (the harness).
import test from 'node:test';
import assert from 'node:assert/strict';
import { open, suite } from './lib/harness.mjs';
import { signedIn } from './lib/session.mjs';

const env = suite(test);

const NASTY = [
  '<img src=x onerror="window.__pwned=1">',
  '<script>window.__pwned=2</script>',
  '"><svg onload="window.__pwned=3">',
  'javascript:window.__pwned=4',
  '</style><style>body{display:none}</style>',
  '\' onmouseover=\'window.__pwned=5\' x=\'',
  '<a href="javascript:window.__pwned=6">lien</a>',
];
const text = NASTY.join(' ');
const BAD_ID = 'x" onclick="window.__pwned=7';
const BAD_FONT = { family: 'Tahoma\';background:url(javascript:window.__pwned=8);\'', color: 'red;background-image:url(x)', bold: 'true', italic: 1 };

// Nothing ran, nothing was injected: no handler attributes, no new scripts, styles or links.
const injected = page => page.evaluate(() => ({
  pwned: window.__pwned ?? null,
  handlers: [...document.querySelectorAll('*')].flatMap(el => [...el.attributes].filter(a => /^on/i.test(a.name)).map(a => el.localName + ' ' + a.name)),
  scripts: document.scripts.length,
  styles: document.querySelectorAll('style').length,
  links: [...document.querySelectorAll('a')].filter(a => a.getAttribute('href') !== '#').length, // the sign-in screen's two
  hiddenBody: getComputedStyle(document.body).display === 'none',
}));
const clean = { pwned: null, handlers: [], scripts: 1, styles: 1, links: 0, hiddenBody: false };

test('hostile names, messages, fonts, errors and file names show as text and never run', async () => {
  const people = {
    contacts: [
      { username: 'mallory', display_name: text, personal_message: text, status: '<b>online</b>', avatar: 'img:"><script>' },
      { username: BAD_ID, display_name: '', personal_message: '', status: 'online', avatar: 'preset:../../x' },
    ],
    incoming: [{ username: '<i>inv</i>', display_name: text }],
    outgoing: [{ username: '<u>out</u>' }],
    blocked: ['<s>blk</s>'],
  };
  const s = await signedIn(env, { people, profile: { name: text, msg: text } });
  const toastTexts = await s.page.evaluate(([t, font, badId]) => {
    openChat('mallory');
    incoming('mallory', t, font);
    typingFrom('mallory');
    wizzFrom('mallory');
    winkFrom('mallory', WINKS[0]);
    document.getElementById('input').value = t;
    send();
    openChat(badId);
    incoming('mallory', t + ' encore');
    renderTabList();
    document.getElementById('tabList').hidden = false;
    server.fail['POST /api/contacts'] = t;
    document.getElementById('search').value = 'quelqu\'un';
    // Toasts come and go: they are read as soon as they are all there.
    return invite().then(() => [...document.querySelectorAll('.toast .txt')].map(t => t.textContent));
  }, [text, BAD_FONT, BAD_ID]);
  await s.page.fill('#search', '');
  // Hovered and clicked where handlers would have been planted.
  await s.page.hover('#contacts [data-id="mallory"]');
  await s.page.click('#tabstrip .ctab:first-child .tname');
  await s.page.hover('#log');
  assert.deepEqual(await injected(s.page), clean);

  const shown = await s.page.evaluate(() => ({
    row: document.querySelector('#contacts [data-id="mallory"]').textContent,
    badRow: document.querySelector('#contacts [data-id="x\\" onclick=\\"window.__pwned=7"] .nm')?.textContent,
    invite: document.querySelector('#contacts .invite').textContent,
    out: document.querySelector('#contacts [data-out]').textContent,
    blocked: document.querySelector('#contacts [data-blk]').textContent,
    head: document.getElementById('chatTo').textContent,
    log: [...document.querySelectorAll('#log .txt')].map(t => [t.textContent, t.getAttribute('style')]),
    sys: [...document.querySelectorAll('#log .sys')].map(l => l.textContent),
    tab: document.querySelector('.ctab[data-id="mallory"]').title,
    tasks: document.getElementById('tasks').textContent,
    me: [document.getElementById('meName').textContent, document.getElementById('meMsg').textContent],
    font: byId('mallory').font,
  }));
  assert.equal(shown.row, `${NASTY.join(' ')} - ${NASTY.join(' ')}`);
  assert.equal(shown.badRow, BAD_ID, 'a user name in an attribute stays whole');
  assert.equal(shown.invite, `${text}\u00a0(<i>inv</i>)AccepterRefuser⛔`);
  assert.equal(shown.out, '<u>out</u>\u00a0(en attente)×');
  assert.equal(shown.blocked, '<s>blk</s>\u00a0(<s>blk</s>)');
  assert.equal(shown.head, `🔒 À : ${text} <mallory@zopiru>`);
  const plain = "font-family:'Tahoma',Tahoma,sans-serif;color:#000000;font-weight:normal;font-style:normal";
  assert.deepEqual(shown.log, [[text, plain], [text, "font-family:'Tahoma',Tahoma,sans-serif;color:#000080;font-weight:normal;font-style:normal"],
    [text + ' encore', plain]]);
  assert.deepEqual(shown.font, { family: 'Tahoma', color: '#000000', bold: false, italic: false }, 'a received font goes through safeFont');
  assert.deepEqual(shown.sys.slice(1, 3), [`${text} vous a envoyé un Wizz !`, `${text} vous a envoyé un clin d'œil : « Coucou ! »`]);
  assert.equal(shown.tab, text);
  assert.ok(shown.tasks.length > 0);
  assert.deepEqual(shown.me, [text, text]);
  assert.ok(toastTexts.includes(text), 'a server error shows as text');
  assert.ok(toastTexts.includes(`${text} dit :${text} encore`));

  // The notes, an own emoticon code, a wink's file name, the typing line and inline edits.
  await s.page.evaluate(t => {
    server.notes = [{ id: 1, at: 0, text: t, font: { family: '</style>', color: 'expression(alert(1))' } }];
    return loadNotes().then(() => openChat('@notes'));
  }, text);
  await s.page.waitForFunction(() => current === '@notes');
  await s.page.click('#emoBtn');
  await s.page.setInputFiles('#emoFile', { name: '"><img src=x onerror=alert(9)>.png', mimeType: 'image/png', buffer: Buffer.from('x') });
  await s.page.fill('#emoCode', '"><b>');
  await s.page.click('#emoCreate');
  await s.page.fill('#input', 'avec "><b> dedans');
  await s.page.press('#input', 'Enter');
  await s.page.evaluate(() => openWinks());
  await s.page.setInputFiles('#wkFile', { name: '<img src=x onerror=alert(10)>.gif', mimeType: 'image/gif', buffer: Buffer.from('GIF89a') });
  await s.page.evaluate(() => { hideWin(wWink); openChat('mallory'); typingFrom('mallory'); });
  await s.page.click('#meName');
  await s.page.fill('#meName input', '<img src=x onerror=alert(11)>');
  await s.page.press('#meName input', 'Enter');
  assert.deepEqual(await injected(s.page), clean);
  const more = await s.page.evaluate(() => ({
    note: [...convs.get('@notes')].map(e => e.font?.family ?? null),
    emo: [...custom.keys()],
    mine: document.querySelector('#emoPanel [data-emo="\\"><b>"]')?.title,
    wink: myWinks[0].name,
    status: document.getElementById('chatStatus').textContent,
    name: document.getElementById('meName').textContent,
  }));
  assert.deepEqual(more.note, [null, 'Tahoma', 'Tahoma']);
  assert.deepEqual([more.emo, more.mine, more.wink], [['bisou', '"><b>'], '"><b>', '<img src=x onerror=alert(10)>']);
  assert.equal(more.status, `✎ ${text} est en train d'écrire un message…`);
  assert.equal(more.name, '<img src=x onerror=alert(11)>');
  await s.done();
});

test('a received colour is a plain #rrggbb or the default, never with more CSS around it', async () => {
  const s = await open(env);
  const cases = [
    ['#1a2B3c', '#1a2B3c'],
    ['#123456;background-image:url(x)', '#000000'],
    ['x#123456', '#000000'],
    [' #123456', '#000000'],
    ['#123456\n', '#000000'],
    ['#12345', '#000000'],
    ['#1234567', '#000000'],
    [['#123456'], '#000000'],
    [0x123456, '#000000'],
  ];
  const got = await s.page.evaluate(colours => colours.map(color => safeFont({ family: 'Arial', color }).color), cases.map(([c]) => c));
  assert.deepEqual(got, cases.map(([, want]) => want));
  await s.done();
});
