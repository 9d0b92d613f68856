// The conversation view: text rendering, toasts, tabs, sending and receiving texts, typing
// notices, Wizz and winks, the notes, and the font, wink and emoticon dialogs.
import test from 'node:test';
import assert from 'node:assert/strict';
import { suite, open, pauseClock } from './lib/harness.mjs';
import { signedIn, reloadSignedIn, takeCalls } from './lib/session.mjs';

const env = suite(test);

// The log as text: writer lines, message texts with their emoticons' codes, system lines.
const logShape = page => page.evaluate(() => [...document.querySelectorAll('#log > div')].map(d => {
  const text = el => [...el.childNodes].map(n => (n.nodeType === 3 ? n.textContent : n.localName === 'br' ? '\n'
    : n.classList?.contains('emo') ? `[${n.title}]` : n.textContent)).join('');
  if (d.classList.contains('m')) return `${text(d.querySelector('.who'))} ${text(d.querySelector('.txt'))}`;
  return `${[...d.classList].join('.')} ${text(d.querySelector('span'))}`;
}));
const status = page => page.evaluate(() => document.getElementById('chatStatus').textContent);
// Sounds and shakes are counted instead of played.
const countEffects = page => page.evaluate(() => {
  window.effects = [];
  sound = name => effects.push('sound ' + name);
  const realShake = shake;
  shake = () => { effects.push('shake'); realShake(); };
  flashChat = () => effects.push('flash');
});
const effects = page => page.evaluate(() => effects.splice(0));
const toasts = page => page.evaluate(() => [...document.querySelectorAll('#toasts .toast:not(.out) .txt')].map(t => t.innerHTML));
const clickToast = (page, text) => page.evaluate(t => [...document.querySelectorAll('.toast:not(.out)')].find(b => b.textContent.includes(t)).click(), text);
// A stopped clock, so that every wait is the test's.
async function pausedClock(s) {
  await s.page.clock.install({ time: new Date(2024, 4, 6, 9, 0, 0) });
  await pauseClock(s.page, new Date(2024, 4, 6, 9, 0, 10));
}

test('render escapes first, then draws emoticons, longest code first, own ones in own texts only', async () => {
  const s = await open(env);
  const cases = [
    ['<b>gras</b> & "x" \'y\'', false, '&lt;b&gt;gras&lt;/b&gt; &amp; &quot;x&quot; &#39;y&#39;'],
    ['ligne 1\nligne 2', false, 'ligne 1<br>ligne 2'],
    [':-d :d :D :-D', false, '{grin::-d} {grin::d} {grin::D} {grin::-D}'],
    ['(h) (H)', false, '{cool:(h)} {cool:(H)}'],
    [':)))', false, '{smile::)}))'],
    [':-):-(', false, '{smile::-)}{sad::-(}'],
    [";-) :'( (*) (L) (u) :@ :p :O", false, "{wink:;-)} {cry::&#39;(} {star:(*)} {heart:(L)} {broken:(u)} {angry::@} {tongue::p} {wow::O}"],
    ['bisou BISOU', false, 'bisou BISOU'],
    ['bisou BISOU', true, '{img:bisou:bisou} {img:bisou:BISOU}'],
    [42, false, '42'],
  ];
  const got = await s.page.evaluate(list => list.map(([text, mine]) => render(text, mine)), cases);
  const want = await s.page.evaluate(list => list.map(([, , w]) => w.replace(/\{(\w+):([^}]*)\}/g, (m, face, code) => face === 'img'
    ? m : `<span class="emo f-${face}" title="${code}"></span>`).replace(/\{img:(\w+):([^}]*)\}/g,
    (m, key, code) => `<img class="emo" src="${esc(custom.get(key))}" alt="${code}" title="${code}">`)), cases);
  assert.deepEqual(got, want);

  // Own emoticons: "a" takes every a and A of own texts; ":)" replaces the smile, in own texts only.
  const own = await s.page.evaluate(() => {
    setCustom('a', 'blob:a');
    setCustom(':)', 'blob:smile');
    return [render('Salut Anna :)', true), render('Salut Anna :)'), render('bisou', true)];
  });
  assert.deepEqual(own[0], 'S<img class="emo" src="blob:a" alt="a" title="a">lut <img class="emo" src="blob:a" alt="A" title="A">nn' +
    '<img class="emo" src="blob:a" alt="a" title="a"> <img class="emo" src="blob:smile" alt=":)" title=":)">');
  assert.equal(own[1], 'Salut Anna <span class="emo f-smile" title=":)"></span>');
  assert.match(own[2], /^<img class="emo" src="data:image\/svg\+xml,/, 'a longer own code still wins over a shorter one');

  // Faces and status mascots are drawn from the drawing kit into the style sheet.
  const drawn = await s.page.evaluate(() => {
    document.body.insertAdjacentHTML('beforeend', '<p id="fixture">' + render(':(') + mascotIcon('busy', 14) + '</p>');
    const [face, icon] = document.getElementById('fixture').children;
    return [face, icon].map(el => [decodeURIComponent(getComputedStyle(el).backgroundImage), el.offsetWidth]);
  });
  assert.ok(drawn[0][0].includes('M6 14.6Q10 10.8 14 14.6'), 'the sad mouth');
  assert.ok(drawn[1][0].includes('stop-color="#ff9a8a"'), 'the busy colours');
  assert.deepEqual([drawn[0][1], drawn[1][1]], [19, 14]);
  await s.done();
});

test('toasts: one box per text, at most four, the contact\'s picture, a click runs the action', async () => {
  const s = await open(env);
  await pausedClock(s);
  await s.reload();
  await s.page.evaluate(() => {
    window.clicked = 0;
    toast('un');
    toast('deux <b>gras</b>', () => clicked++, { id: 'alice', name: 'Alice', status: 'busy', letter: 'A', c: ['#fff', '#000'], av: null });
  });
  await s.page.clock.runFor(5000);
  await s.page.evaluate(() => toast('un'));
  assert.deepEqual(await toasts(s.page), ['un', 'deux <b>gras</b>'], 'a repeated text gives no second box');
  const boxes = await s.page.evaluate(() => [...document.querySelectorAll('.toast')].map(t => [
    t.querySelector('.head').textContent, t.querySelector('.body > .frame')?.className ?? t.querySelector('.body > svg').getAttribute('width')]));
  assert.deepEqual(boxes, [['Zopiru', '34'], ['Zopiru', 'frame busy']]);
  await s.page.clock.runFor(1000);
  assert.deepEqual(await toasts(s.page), ['un'], 'each leaves 5.5 s after it was last shown');
  await s.page.clock.runFor(4500);
  assert.deepEqual(await toasts(s.page), []);
  await s.page.clock.runFor(400);
  assert.equal(await s.page.evaluate(() => document.querySelectorAll('.toast').length), 0, 'and is gone 400 ms later');

  await s.page.evaluate(() => ['1', '2', '3', '4', '5'].forEach(t => toast(t)));
  assert.deepEqual(await toasts(s.page), ['1', '2', '3', '4'], 'a fifth waits while the oldest box is still arriving');
  await s.page.clock.runFor(450);
  assert.deepEqual(await toasts(s.page), ['2', '3', '4', '5'], 'then makes the oldest leave');
  await s.page.clock.runFor(400);
  await s.page.evaluate(() => toast('action', () => clicked++, 'not a contact', 20000));
  await clickToast(s.page, 'action');
  assert.equal(await s.page.evaluate(() => clicked), 1);
  assert.deepEqual(await toasts(s.page), ['3', '4', '5']);
  await s.done();
});

test('a burst of toasts: at most four boxes per arrival time, in place without sliding, the last texts win, none shows twice', async () => {
  const s = await open(env);
  await pausedClock(s);
  await s.reload();
  const boxes = () => s.page.evaluate(() => document.querySelectorAll('#toasts .toast').length);
  await s.page.evaluate(() => {
    toast('a');
    for (let i = 1; i <= 50; i++) toast('t' + i);
    toast('t48');
  });
  assert.deepEqual(await toasts(s.page), ['a', 't1', 't2', 't3']);
  await s.page.clock.runFor(449);
  assert.equal(await boxes(), 4, 'nothing more is built before the oldest box has arrived');
  await s.page.clock.runFor(1);
  assert.deepEqual(await toasts(s.page), ['t47', 't49', 't50', 't48'], 'the last four waiting, a repeated text moved to the end');
  assert.deepEqual(await s.page.evaluate(() => [...document.querySelectorAll('#toasts .toast')].map(t => [t.className, getComputedStyle(t).animationName])),
    Array(4).fill(['toast now', 'none']), 'in place of the others at once: nothing slides in or out');

  // Pushed out while still arriving: gone at once.
  await s.page.clock.runFor(6000);
  await s.page.evaluate(() => toast('x1'));
  await s.page.clock.runFor(300);
  await s.page.evaluate(() => ['x2', 'x3', 'x4', 'x5', 'x6'].forEach(t => toast(t)));
  await s.page.clock.runFor(150);
  assert.deepEqual(await toasts(s.page), ['x3', 'x4', 'x5', 'x6']);
  assert.equal(await boxes(), 4, 'x1 and x2, pushed out by the burst, are gone');
  await s.page.clock.runFor(6000);
  await s.page.evaluate(() => ['y1', 'y2'].forEach(t => toast(t)));
  assert.deepEqual(await s.page.evaluate(() => [...document.querySelectorAll('#toasts .toast')].map(t => getComputedStyle(t).animationName)),
    ['up', 'up'], 'out of a burst, boxes slide in');
  await s.done();
});

test('opening and selecting conversations: head, picture, title, offline notice once, blocked and unknown ids', async () => {
  const s = await signedIn(env);
  await s.page.evaluate(() => {
    window.titles = [];
    setChatTitle = t => titles.push(t);
  });
  await s.page.dblclick('#contacts [data-id="alice"]');
  const head = () => s.page.evaluate(() => [document.getElementById('chatTo').innerHTML, document.getElementById('themFrame').className,
    !!document.querySelector('#themAvatar svg'), document.activeElement.id, current, tabs]);
  const [alice, frame, picture, focus, cur, open] = await head();
  assert.equal(alice, '<button class="lockbtn" data-fp="alice" title="Conversation chiffrée de bout en bout : clique pour vérifier les empreintes">🔒</button>' +
    ' À : Alice <span class="dim">&lt;alice@zopiru&gt;</span>');
  assert.deepEqual([frame, picture, focus, cur, open], ['frame online', true, 'input', 'alice', ['alice']]);
  assert.deepEqual(await s.page.evaluate(() => [document.getElementById('chatEmpty').hidden, document.getElementById('chatInner').hidden,
    document.getElementById('wList').classList.contains('has-chat')]), [true, false, true]);

  await s.page.dblclick('#contacts [data-id="dave"]');
  await s.page.dblclick('#contacts [data-id="alice"]');
  await s.page.dblclick('#contacts [data-id="dave"]');
  assert.deepEqual(await logShape(s.page), ['sys.info dave est hors ligne. Vos messages lui seront remis à sa prochaine connexion.'],
    'the offline notice is an entry, added once');
  assert.deepEqual(await s.page.evaluate(() => [tabs, titles]),
    [['alice', 'dave'], ['Alice - Conversation', 'dave - Conversation', 'Alice - Conversation', 'dave - Conversation']]);

  await s.page.evaluate(() => { openChat('hugo'); openChat('nobody'); });
  assert.deepEqual(await toasts(s.page), ['Ce compte est bloqué : débloque-le d\'abord (clic droit dans « Bloqués »).']);
  assert.deepEqual(await s.page.evaluate(() => [tabs, current]), [['alice', 'dave'], 'dave']);
  await s.done();
});

test('tabs: select, close to the last one, back to the list, the list of tabs and the layout button', async () => {
  const s = await signedIn(env);
  await s.page.evaluate(() => { window.layouts = []; setLayout = m => layouts.push(m); });
  await s.page.evaluate(() => ['alice', 'bob', 'carol', 'dave'].forEach(openChat));
  const strip = () => s.page.evaluate(() => [...document.querySelectorAll('#tabstrip .ctab')].map(t =>
    t.dataset.id + (t.classList.contains('sel') ? '*' : '') + (t.classList.contains('unread') ? '!' : '')));
  assert.deepEqual(await strip(), ['alice', 'bob', 'carol', 'dave*']);
  await s.page.click('#tabstrip [data-id="bob"]');
  assert.deepEqual(await strip(), ['alice', 'bob*', 'carol', 'dave']);
  assert.equal(await s.page.evaluate(() => document.activeElement.id), 'input');

  await s.page.click('#tabstrip [data-id="bob"] [data-close]');
  assert.deepEqual(await strip(), ['alice', 'carol', 'dave*'], 'closing the shown tab selects the last one');
  await s.page.click('#tabstrip [data-id="alice"] [data-close]');
  assert.deepEqual(await strip(), ['carol', 'dave*'], 'closing another tab keeps the shown one');
  assert.equal(await s.page.evaluate(() => convs.has('bob') || convs.has('carol')), false);
  assert.ok(await s.page.evaluate(() => convs.get('dave').length), 'entries stay when a tab closes');

  await s.page.click('#ctabs [data-list]');
  assert.deepEqual(await s.page.evaluate(() => [...document.querySelectorAll('#tabList [data-pick]')].map(l => l.textContent + ' ' + l.className)),
    ['Carol ', 'dave sel']);
  await s.page.click('#tabList [data-pick="carol"]');
  assert.deepEqual([await strip(), await s.page.locator('#tabList').isHidden()], [['carol*', 'dave'], true]);
  await s.page.click('#ctabs [data-list]');
  await s.page.mouse.click(600, 400);
  assert.equal(await s.page.locator('#tabList').isHidden(), true, 'a press elsewhere closes the list');

  // "← Contacts" shows on narrow screens only.
  await s.page.locator('#ctabs [data-back]').dispatchEvent('click');
  assert.deepEqual(await s.page.evaluate(() => [current, tabs, document.getElementById('chatEmpty').hidden,
    document.getElementById('wList').classList.contains('has-chat')]), [null, ['carol', 'dave'], false, false]);
  await s.page.click('#ctabs [data-layout]');
  await s.page.evaluate(() => { layout = 'split'; renderTabs(); });
  assert.equal(await s.page.locator('#ctabs [data-layout]').textContent(), '⇲ Regrouper');
  await s.page.click('#ctabs [data-layout]');
  assert.deepEqual(await s.page.evaluate(() => layouts), ['split', 'unified']);

  await s.page.evaluate(() => { closeTab('carol'); closeTab('dave'); });
  assert.deepEqual(await s.page.evaluate(() => [current, tabs, document.getElementById('wChat').hidden]), [null, [], true]);
  await s.done();
});

test('many tabs overflow: arrows and the wheel scroll the strip, which keeps its place across redraws', async () => {
  const people = { contacts: Array.from({ length: 14 }, (_, i) => ({ username: 'ami' + i, display_name: 'Ami ' + i, status: 'online' })) };
  const s = await signedIn(env, { people });
  const nav = () => s.page.evaluate(() => {
    const strip = document.getElementById('tabstrip');
    const arrow = d => document.querySelector(`#ctabs [data-scroll="${d}"]`);
    return { scroll: Math.round(strip.scrollLeft), back: arrow(-1).hidden ? 'hidden' : arrow(-1).disabled ? 'off' : 'on',
      fwd: arrow(1).hidden ? 'hidden' : arrow(1).disabled ? 'off' : 'on', list: document.querySelector('#ctabs [data-list]').hidden ? 'hidden' : 'on' };
  });
  await s.page.evaluate(() => openChat('ami0'));
  assert.deepEqual(await nav(), { scroll: 0, back: 'hidden', fwd: 'hidden', list: 'hidden' });
  await s.page.evaluate(() => { for (let i = 1; i < 14; i++) openChat('ami' + i); });
  const end = await nav();
  assert.ok(end.scroll > 0, 'the strip scrolls to show the selected last tab');
  assert.deepEqual([end.back, end.fwd, end.list], ['on', 'off', 'on']);
  const shown = await s.page.evaluate(() => {
    const s = document.getElementById('tabstrip').getBoundingClientRect(), t = document.querySelector('.ctab.sel').getBoundingClientRect();
    return t.left >= s.left && t.right <= s.right + 0.5;
  });
  assert.equal(shown, true);

  const strip = await s.page.locator('#tabstrip').boundingBox();
  await s.page.mouse.move(strip.x + 50, strip.y + 10);
  await s.page.mouse.wheel(0, -100000);
  await s.page.waitForFunction(() => document.querySelector('#ctabs [data-scroll="-1"]').disabled);
  assert.deepEqual(await nav(), { scroll: 0, back: 'off', fwd: 'on', list: 'on' });
  await s.page.click('#tabstrip [data-id="ami2"]');
  await s.page.mouse.wheel(0, 200);
  await s.page.waitForFunction(() => document.getElementById('tabstrip').scrollLeft === 200);
  await s.page.evaluate(() => renderTabs());
  assert.equal((await nav()).scroll, 200, 'a redraw keeps the scroll position while the shown tab is in view');
  await s.page.evaluate(() => selectChat('ami1'));
  assert.equal((await nav()).scroll, 152, 'and scrolls just enough to show it whole');
  await s.page.click('#ctabs [data-scroll="1"]');
  const width = await s.page.evaluate(() => document.getElementById('tabstrip').clientWidth);
  await s.page.waitForFunction(w => Math.abs(document.getElementById('tabstrip').scrollLeft - (152 + 0.8 * w)) < 2, width);
  await s.done();
});

test('sending a text: as typed with the own font, Enter sends, Shift+Enter breaks the line, blanks are not sent', async () => {
  const s = await signedIn(env);
  await s.page.evaluate(() => { openChat('alice'); me.font = { family: 'Georgia', color: '#336699', bold: true, italic: false }; });
  await s.page.fill('#input', '   ');
  await s.page.press('#input', 'Enter');
  await s.page.click('#send');
  assert.deepEqual((await takeCalls(s.page)).payloads, [], 'a blank text is not sent');
  await s.page.fill('#input', '  salut :)');
  await s.page.press('#input', 'Shift+Enter');
  await s.page.type('#input', 'ça va ?  ');
  await s.page.press('#input', 'Enter');
  const font = { family: 'Georgia', color: '#336699', bold: true, italic: false };
  assert.deepEqual((await takeCalls(s.page)).payloads.filter(([, p]) => p.kind !== 'typing'),
    [['alice', { kind: 'text', text: '  salut :)\nça va ?  ', font }]]);
  assert.deepEqual(await logShape(s.page), ['Moi [(h)] dit :   salut [:)]\nça va ?  ']);
  assert.deepEqual(await s.page.evaluate(() => [document.getElementById('input').value,
    document.querySelector('#log .txt').getAttribute('style'), convs.get('alice')[0].font]),
  ['', "font-family:'Georgia',Tahoma,sans-serif;color:#336699;font-weight:bold;font-style:normal", font]);
  await s.done();
});

test('typing notices: at most one every 3 s, again at once after a text; never to the notes', async () => {
  const s = await signedIn(env);
  await pausedClock(s);
  await reloadSignedIn(s);
  await s.page.evaluate(() => openChat('alice'));
  await takeCalls(s.page);
  const typed = async (text, wait = 0) => {
    await s.page.type('#input', text);
    if (wait) await s.page.clock.runFor(wait);
    return (await takeCalls(s.page)).payloads.map(([to, p]) => to + ' ' + p.kind);
  };
  assert.deepEqual(await typed(' '), [], 'blank input announces nothing');
  assert.deepEqual(await typed('abc', 1000), ['alice typing']);
  assert.deepEqual(await typed('d', 1999), []);
  assert.deepEqual(await typed('x', 1), []);
  assert.deepEqual(await typed('e'), ['alice typing'], '3 s after the last notice');
  await s.page.press('#input', 'Enter');
  assert.deepEqual(await typed('f'), ['alice text', 'alice typing'], 'the first keystroke after a text announces at once');
  await s.page.evaluate(() => { server.notes = []; openChat('@notes'); });
  await s.page.waitForFunction(() => current === '@notes');
  await s.page.clock.runFor(5000);
  assert.deepEqual(await typed('note'), [], 'the notes are nobody to announce to');
  await s.done();
});

test('receiving texts: unread mark, toast and sound out of sight; appended in sight; muted contacts stay quiet', async () => {
  const s = await signedIn(env);
  await countEffects(s.page);
  await s.page.evaluate(() => openChat('bob'));
  await s.page.evaluate(() => incoming('alice', 'Coucou :) <i>toi</i>', { family: 'Impact', color: '#FF0000', bold: true, italic: 'oui' }));
  assert.deepEqual(await effects(s.page), ['sound msg']);
  assert.deepEqual(await s.page.evaluate(() => [...document.querySelectorAll('.toast .txt')].map(t => [t.textContent,
    t.querySelector('b').textContent, t.querySelector('.emo').title, t.querySelector('i')])), [['Alice dit :Coucou  <i>toi</i>', 'Alice', ':)', null]]);
  assert.deepEqual(await s.page.evaluate(() => [byId('alice').unread, byId('alice').font,
    document.querySelector('#contacts [data-id="alice"]').classList.contains('unread')]),
  [true, { family: 'Impact', color: '#FF0000', bold: true, italic: false }, true], 'the font is cleaned on the way in');
  await clickToast(s.page, 'Coucou');
  assert.deepEqual(await s.page.evaluate(() => [current, byId('alice').unread]), ['alice', false], 'the toast opens the conversation');
  assert.deepEqual(await logShape(s.page), ['Alice dit : Coucou [:)] <i>toi</i>']);

  // In sight: the line is appended to the log as it stands, nothing else is rebuilt.
  await s.page.evaluate(() => {
    document.querySelector('#log > div').dataset.kept = '1';
    document.querySelector('#contacts .contact').dataset.kept = '1';
  });
  await s.page.evaluate(() => incoming('alice', 'encore'));
  assert.deepEqual(await effects(s.page), ['sound msg', 'flash']);
  assert.deepEqual(await toasts(s.page), []);
  assert.deepEqual(await s.page.evaluate(() => [document.querySelector('#log > div').dataset.kept,
    document.querySelector('#contacts .contact').dataset.kept, document.querySelector('#log > div:last-child .txt').style.fontFamily]),
  ['1', '1', 'Impact, Tahoma, sans-serif'], 'a text without a font keeps the contact\'s last one');
  assert.match(await status(s.page), /^Dernier message reçu le \d\d\/\d\d\/\d{4} à \d\d:\d\d\.$/);

  await s.page.evaluate(() => { muted.add('bob'); incoming('bob', 'chut'); });
  assert.deepEqual(await effects(s.page), [], 'a muted contact: no sound, no toast, no flash');
  assert.deepEqual(await s.page.evaluate(() => [byId('bob').unread, convs.get('bob').at(-1).text]), [true, 'chut']);

  await s.page.evaluate(() => { loggedIn = false; incoming('alice', 'signed out'); loggedIn = true; incoming('nobody', 'x'); incoming('@notes', 'x'); });
  assert.deepEqual(await s.page.evaluate(() => [convs.get('alice').length, convs.has('nobody'), convs.has('@notes')]), [2, false, false]);
  await s.done();
});

test('typing notices received show for 4 s after the last one, one contact at a time, and end with a text', async () => {
  const s = await signedIn(env);
  await pausedClock(s);
  await reloadSignedIn(s);
  await s.page.evaluate(() => openChat('alice'));
  const idle = 'Ne donnez jamais votre mot de passe ou votre numéro de carte bancaire dans une conversation.';
  assert.equal(await status(s.page), idle);
  await s.page.evaluate(() => typingFrom('alice'));
  assert.equal(await status(s.page), '✎ Alice est en train d\'écrire un message…');
  await s.page.clock.runFor(3000);
  await s.page.evaluate(() => typingFrom('alice'));
  await s.page.clock.runFor(3000);
  assert.equal(await status(s.page), '✎ Alice est en train d\'écrire un message…', 'each notice restarts the 4 s');
  await s.page.clock.runFor(1000);
  assert.equal(await status(s.page), idle);
  await s.page.evaluate(() => typingFrom('alice'));
  await s.page.evaluate(() => typingFrom('bob'));
  assert.equal(await status(s.page), idle, 'another contact\'s notice replaces it');
  await s.page.evaluate(() => { typingFrom('alice'); incoming('alice', 'voilà'); });
  assert.match(await status(s.page), /^Dernier message reçu le/);
  await s.page.evaluate(() => openChat('@notes'));
  await s.page.waitForFunction(() => current === '@notes');
  assert.equal(await status(s.page), 'Notes privées : enregistrées seulement sur cet appareil.');
  await s.done();
});

test('Wizz: at most one every 4 s, counted from the last one sent; none to the notes', async () => {
  const s = await signedIn(env);
  await pausedClock(s);
  await reloadSignedIn(s);
  await countEffects(s.page);
  await s.page.evaluate(() => { sendWizz(); openChat('alice'); });
  assert.deepEqual(await effects(s.page), [], 'nothing without a conversation');
  const wizz = async wait => {
    await s.page.clock.runFor(wait);
    await s.page.click('#wizzBtn');
    return (await takeCalls(s.page)).payloads.map(([to, p]) => to + ' ' + p.kind);
  };
  await takeCalls(s.page);
  assert.deepEqual(await wizz(0), ['alice wizz']);
  assert.deepEqual(await effects(s.page), ['shake', 'sound wizz']);
  assert.equal(await s.page.evaluate(() => document.getElementById('wList').classList.contains('shake')), true);
  assert.deepEqual(await wizz(2000), []);
  await s.page.evaluate(() => openChat('bob'));
  assert.deepEqual(await wizz(1999), [], 'one limit for every conversation');
  assert.deepEqual(await wizz(1), ['bob wizz'], '4 s after the last one sent, refusals in between');
  assert.deepEqual(await logShape(s.page), ['sys.info Vous ne pouvez pas envoyer de Wizz trop souvent.', 'sys.wizz Vous avez envoyé un Wizz !']);
  await s.page.evaluate(() => openChat('@notes'));
  await s.page.waitForFunction(() => current === '@notes');
  assert.deepEqual(await wizz(5000), []);
  assert.deepEqual(await toasts(s.page), ['Un Wizz à toi-même ? Secoue plutôt ta souris 😄']);
  await s.done();
});

test('Wizz received: the sender\'s conversation comes forward and shakes; a muted one only leaves its line', async () => {
  const s = await signedIn(env);
  await countEffects(s.page);
  await s.page.evaluate(() => { openChat('bob'); wizzFrom('alice'); });
  assert.deepEqual(await s.page.evaluate(() => [current, tabs]), ['alice', ['bob', 'alice']]);
  assert.deepEqual(await effects(s.page), ['shake', 'sound wizz']);
  assert.deepEqual(await logShape(s.page), ['sys.wizz Alice vous a envoyé un Wizz !']);
  await s.page.evaluate(() => { muted.add('carol'); wizzFrom('carol'); wizzFrom('nobody'); });
  assert.deepEqual(await effects(s.page), []);
  assert.deepEqual(await s.page.evaluate(() => [current, byId('carol').unread, convs.get('carol').map(e => e.cls + ' ' + e.text)]),
    ['alice', true, ['wizz Carol vous a envoyé un Wizz (en sourdine).']]);
  await s.done();
});

test('winks: sent from the dialog, played over the conversation; refused to the notes and for imported GIFs', async () => {
  const s = await signedIn(env);
  await countEffects(s.page);
  s.answerDialogs(true);
  await s.page.evaluate(() => sendWink(WINKS[0]));
  assert.deepEqual(s.dialogs, ['alert: Ouvre d\'abord une conversation avec quelqu\'un !']);

  await s.page.evaluate(() => openChat('alice'));
  await s.page.click('#winkBtn');
  assert.equal(await s.page.locator('#wWink').isVisible(), true);
  assert.deepEqual(await s.page.evaluate(() => [document.querySelectorAll('#wkGrid [data-wk]').length,
    document.getElementById('wkMine').textContent, wkPlay.disabled, wkSend.disabled]), [7, 'Importe un GIF pour créer le tien !', true, true]);
  await s.page.click('#wkGrid [data-wk="coeurs"]');
  assert.deepEqual(await s.page.evaluate(() => [document.querySelector('#wkGrid .sel').dataset.wk, !!document.querySelector('#wkPreview .ph'),
    !!document.querySelector('#wkPreview .winkfx'), wkSend.disabled]), ['coeurs', false, true, false]);
  await s.page.click('#wkSend');
  assert.equal(await s.page.locator('#wWink').isHidden(), true);
  assert.deepEqual((await takeCalls(s.page)).payloads, [['alice', { kind: 'wink', wink: 'coeurs' }]]);
  assert.deepEqual(await effects(s.page), ['sound wink']);
  assert.deepEqual(await logShape(s.page), ['sys.wink Vous avez envoyé un clin d\'œil : « Pluie de cœurs »']);
  assert.equal(await s.page.evaluate(() => document.querySelectorAll('#chatPane > .winkfx').length), 1);

  await s.page.evaluate(() => openWinks());
  await s.page.setInputFiles('#wkFile', { name: 'mon.chat.qui.danse.gif', mimeType: 'image/gif', buffer: Buffer.from('GIF89a') });
  assert.deepEqual(await s.page.evaluate(() => [myWinks.map(w => w.id + ' ' + w.name), selWink.id, wkFile.value,
    !!document.querySelector('#wkPreview .winkfx img')]), [['perso0 mon.chat.qui.danse'], 'perso0', '', true]);
  await s.page.dblclick('#wkMine [data-wk="perso0"]');
  assert.deepEqual(await toasts(s.page), ['Les clins d\'œil GIF perso ne peuvent pas encore être envoyés : ça arrive avec l\'envoi de fichiers.']);
  assert.equal(await s.page.locator('#wWink').isVisible(), true, 'the dialog stays open');
  assert.deepEqual((await takeCalls(s.page)).payloads, []);

  await s.page.evaluate(() => { server.notes = []; openChat('@notes'); });
  await s.page.waitForFunction(() => current === '@notes');
  await s.page.evaluate(() => openWinks());
  await s.page.dblclick('#wkGrid [data-wk="mdr"]');
  assert.equal(await s.page.locator('#wWink').isHidden(), true);
  assert.ok((await toasts(s.page)).includes('Les clins d\'œil, c\'est pour les autres 😉'));
  assert.deepEqual((await takeCalls(s.page)).payloads, []);
  await s.done();
});

test('winks received: played with a line and a toast; a muted contact only leaves its line', async () => {
  const s = await signedIn(env);
  await countEffects(s.page);
  await s.page.evaluate(() => winkFrom('alice', WINKS[6]));
  assert.deepEqual(await s.page.evaluate(() => [current, document.querySelectorAll('#chatPane > .winkfx').length]), ['alice', 1]);
  assert.deepEqual(await logShape(s.page), ['sys.wink Alice vous a envoyé un clin d\'œil : « MDR !!! »']);
  assert.deepEqual(await effects(s.page), ['sound wink']);
  assert.deepEqual(await toasts(s.page), ['<b>Alice</b><br>vous a envoyé un clin d\'œil !']);
  await s.page.evaluate(() => { muted.add('bob'); winkFrom('bob', WINKS[0]); winkFrom('carol', null); });
  assert.deepEqual(await effects(s.page), []);
  assert.deepEqual(await s.page.evaluate(() => [current, byId('bob').unread, convs.get('bob').map(e => e.text), convs.has('carol')]),
    ['alice', true, ['Bob vous a envoyé un clin d\'œil (en sourdine) : « Coucou ! »'], false]);
  await s.done();
});

test('notes: loaded from the engine at the first opening, written as they are sent, cleared after a confirmation', async () => {
  const s = await signedIn(env);
  await s.page.evaluate(() => {
    server.notes = [{ id: 1, at: 0, text: '  idée :) ', font: { family: 'Arial', color: '#008000', bold: false, italic: true } },
      { id: 2, at: 0, text: 'sans police', font: null }];
  });
  await s.page.dblclick('#contacts .notes');
  await s.page.waitForFunction(() => current === '@notes');
  assert.deepEqual(await logShape(s.page), ['sys.info 📝 Tes notes : visibles seulement sur cet appareil. Rien ne part sur le serveur.',
    'Moi [(h)] dit :   idée [:)] ', 'Moi [(h)] dit : sans police']);
  assert.deepEqual(await s.page.evaluate(() => [convs.get('@notes')[2].font, document.getElementById('chatTo').textContent,
    document.querySelector('#contacts .notes').classList.contains('sel')]),
  [{ family: 'Tahoma', color: '#000000', bold: false, italic: false }, '📝 Mes notes : seulement sur cet appareil, jamais envoyées', true]);

  await s.page.fill('#input', 'à retenir');
  await s.page.press('#input', 'Enter');
  await s.page.evaluate(() => { server.fail.notes_add = 'note vide ou trop longue'; });
  await s.page.fill('#input', 'refusée');
  await s.page.press('#input', 'Enter');
  await s.page.waitForFunction(() => convs.get('@notes').length === 6);
  assert.deepEqual((await logShape(s.page)).slice(3), ['Moi [(h)] dit : à retenir', 'Moi [(h)] dit : refusée',
    'sys.info Note non enregistrée : note vide ou trop longue']);
  const calls = await takeCalls(s.page);
  assert.deepEqual(calls.e2e.map(([c, a]) => c + ' ' + (a.text ?? '')), ['notes_list ', 'notes_add à retenir', 'notes_add refusée']);
  assert.deepEqual(calls.payloads, [], 'notes never leave');

  // Clearing: a dismissed confirmation keeps everything; an accepted one drops the loaded notes.
  s.answerDialogs(false, true);
  for (let i = 0; i < 2; i++) {
    await s.page.click('#contacts .notes', { button: 'right' });
    await s.page.click('.ctxmenu >> text=Effacer toutes mes notes…');
  }
  await s.page.waitForFunction(() => !notesLoaded);
  assert.deepEqual(s.dialogs, ['confirm: Effacer toutes tes notes ? Elles ne sont gardées nulle part ailleurs : c\'est définitif.',
    'confirm: Effacer toutes tes notes ? Elles ne sont gardées nulle part ailleurs : c\'est définitif.']);
  assert.deepEqual(await s.page.evaluate(() => [convs.has('@notes'), tabs, current]), [false, [], null]);
  assert.ok((await toasts(s.page)).includes('📝 Notes effacées.'));
  assert.deepEqual((await takeCalls(s.page)).e2e, [['notes_clear', {}]]);
  await s.done();
});

test('notes that cannot be read: outside the application, or refused by the engine, and tried again later', async () => {
  const s = await signedIn(env);
  await s.page.evaluate(() => { server.bridge = false; openChat('@notes'); });
  await s.page.waitForFunction(() => document.querySelector('.toast'));
  await s.page.evaluate(() => { server.bridge = true; server.fail.notes_list = 'base de données locale : <disk> I/O error'; openChat('@notes'); });
  await s.page.waitForFunction(() => document.querySelectorAll('.toast').length === 2);
  assert.deepEqual(await toasts(s.page), ['Les notes sont gardées par l\'appli Zopiru : elles ne sont pas disponibles dans un navigateur.',
    'Notes illisibles : base de données locale : &lt;disk&gt; I/O error']);
  assert.deepEqual(await s.page.evaluate(() => [tabs, notesLoaded]), [[], false]);
  await s.page.evaluate(() => { delete server.fail.notes_list; openChat('@notes'); });
  await s.page.waitForFunction(() => current === '@notes');
  s.answerDialogs(false);
  await s.page.evaluate(() => clearNotes());
  assert.deepEqual(await s.page.evaluate(() => [notesLoaded, tabs]), [true, ['@notes']]);
  await s.page.evaluate(() => { server.fail.notes_clear = 'disque plein'; });
  s.answerDialogs(true);
  await s.page.evaluate(() => clearNotes());
  assert.ok((await toasts(s.page)).includes('disque plein'));
  assert.deepEqual(await s.page.evaluate(() => [notesLoaded, tabs]), [true, ['@notes']], 'a failed clearing changes nothing');
  await s.done();
});

test('the font dialog shows the own font, previews each change, and OK makes it the font of the input and of texts', async () => {
  const s = await signedIn(env);
  await s.page.evaluate(() => openChat('alice'));
  await s.page.click('#fontBtn');
  const dialog = () => s.page.evaluate(() => [fFamily.value, fColor.value, fBold.checked, fItalic.checked, fPreview.getAttribute('style'),
    [...fFamily.options].map(o => o.style.fontFamily).join('|')]);
  const fonts = ['Tahoma', '"Segoe UI"', 'Arial', 'Verdana', '"Comic Sans MS"', '"Trebuchet MS"', '"Times New Roman"', 'Georgia',
    '"Courier New"', 'Impact', '"Lucida Console"'].join('|');
  assert.deepEqual(await dialog(), ['Tahoma', '#000080', false, false,
    "font-family: Tahoma, Tahoma, sans-serif; color: rgb(0, 0, 128); font-weight: normal; font-style: normal;", fonts]);
  await s.page.selectOption('#fFamily', 'Courier New');
  await s.page.check('#fItalic');
  await s.page.evaluate(() => { fColor.value = '#123456'; fColor.dispatchEvent(new Event('input', { bubbles: true })); });
  assert.equal((await dialog())[4], 'font-family: "Courier New", Tahoma, sans-serif; color: rgb(18, 52, 86); font-weight: normal; font-style: italic;');
  await s.page.click('#fCancel');
  assert.equal(await s.page.evaluate(() => me.font.family), 'Tahoma', 'cancel changes nothing');
  await s.page.evaluate(() => openFont());
  assert.equal((await dialog())[0], 'Tahoma');
  await s.page.selectOption('#fFamily', 'Impact');
  await s.page.check('#fBold');
  await s.page.click('#fOk');
  assert.deepEqual(await s.page.evaluate(() => [me.font, input.style.fontFamily, input.style.fontWeight, wFont.hidden]),
    [{ family: 'Impact', color: '#000080', bold: true, italic: false }, 'Impact, Tahoma, sans-serif', 'bold', true]);
  await s.page.fill('#input', 'x');
  await s.page.press('#input', 'Enter');
  assert.deepEqual((await takeCalls(s.page)).payloads.at(-1)[1].font, { family: 'Impact', color: '#000080', bold: true, italic: false });
  await s.done();
});

test('the emoticon panel: above the tool row, inserts codes at the caret, creates own emoticons, closes on a press elsewhere', async () => {
  const s = await signedIn(env);
  await s.page.evaluate(() => openChat('alice'));
  await s.page.click('#emoBtn');
  const place = await s.page.evaluate(() => {
    const p = emoPanel.getBoundingClientRect(), bar = document.querySelector('.composebar').getBoundingClientRect();
    return [Math.round(bar.top - p.bottom), [...emoPanel.querySelectorAll('h4')].map(h => h.textContent), emoPanel.querySelectorAll('.emogrid')[0].children.length,
      [...emoPanel.querySelectorAll('.emogrid')[1].children].map(b => b.title)];
  });
  assert.deepEqual(place, [2, ['Émoticônes', 'Mes émoticônes perso'], 12, ['bisou']]);
  await s.page.fill('#input', 'ab');
  await s.page.evaluate(() => input.setSelectionRange(1, 1));
  await s.page.click('#emoPanel [data-emo=":D"]');
  await s.page.click('#emoPanel [data-emo="bisou"]');
  assert.deepEqual(await s.page.evaluate(() => [input.value, input.selectionStart, document.activeElement.id, emoPanel.hidden]),
    ['a:Dbisoub', 8, 'input', false]);

  s.answerDialogs(true);
  await s.page.fill('#emoCode', 'lol');
  await s.page.click('#emoCreate');
  assert.deepEqual(s.dialogs, ['alert: Choisis une image ET un raccourci.']);
  await s.page.setInputFiles('#emoFile', { name: 'rire.png', mimeType: 'image/png', buffer: Buffer.from('png') });
  assert.equal(await s.page.textContent('#emoFileName'), 'rire.png');
  await s.page.evaluate(() => { me.msg = 'Salut Anna'; renderMe(); });
  await s.page.fill('#emoCode', '  A ');
  await s.page.click('#emoCreate');
  assert.deepEqual(await s.page.evaluate(() => [[...custom.keys()], [...emoPanel.querySelectorAll('.emogrid')[1].children].map(b => b.title),
    document.querySelectorAll('#meName img.emo').length, document.querySelectorAll('#meMsg img.emo').length]),
  [['bisou', 'a'], ['bisou', 'a'], 0, 3], 'the own profile shows the new emoticon at once');
  await s.page.evaluate(() => incoming('alice', 'banane'));
  assert.deepEqual((await logShape(s.page)).at(-1), 'Alice dit : banane', 'contacts\' texts are unchanged');
  await s.page.mouse.click(150, 500);
  assert.equal(await s.page.locator('#emoPanel').isHidden(), true);
  await s.done();
});

test('a contact that goes away or gets blocked loses its tab; its entries stay', async () => {
  const s = await signedIn(env);
  await s.page.evaluate(() => { openChat('alice'); incoming('judy', 'bientôt partie'); openChat('judy'); openChat('bob'); openChat('@notes'); });
  await s.page.waitForFunction(() => current === '@notes');
  await s.page.evaluate(() => { openChat('judy'); });
  await s.page.evaluate(() => {
    server.contacts = server.contacts.filter(c => c.username !== 'judy');
    server.contacts.find(c => c.username === 'bob').blocked = true;
    return refreshContacts();
  });
  assert.deepEqual(await s.page.evaluate(() => [tabs, current, convs.get('judy').length, document.getElementById('chatEmpty').hidden]),
    [['alice', '@notes'], null, 1, false]);
  await s.done();
});

// The engine keeps a history, and each `history_list` waits until `releaseHistory` answers it
// with one kept text.
const holdHistory = page => page.evaluate(() => {
  historyReady = true;
  historyMark = 9;
  window.held = [];
  const answer = e2e;
  e2e = (cmd, args) => (cmd === 'history_list' ? new Promise(ok => held.push(ok)) : answer(cmd, args));
});
const releaseHistory = page => page.evaluate(() => {
  for (const ok of held.splice(0)) ok([{ id: 1, kind: 'text', mine: false, text: 'avant', font: null, at: 1 }]);
});
const shownNow = page => page.evaluate(() => [current, document.getElementById('chatTo').textContent.match(/<(\w+)@/)?.[1] ?? null]);

test('a conversation waits for its kept lines 100 ms at most, however slow the engine', async () => {
  const s = await signedIn(env);
  await pausedClock(s);
  await reloadSignedIn(s);
  await holdHistory(s.page);
  for (const [from, to] of [[null, 'alice'], ['alice', 'bob']]) {
    await s.page.dblclick(`#contacts [data-id="${to}"]`);
    await s.page.clock.runFor(99);
    assert.deepEqual(await shownNow(s.page), [from, from], `${to} waits`);
    await s.page.clock.runFor(1);
    assert.deepEqual(await shownNow(s.page), [to, to], `${to} is shown without its kept lines`);
  }
  await releaseHistory(s.page);
  await s.page.waitForFunction(() => convs.get('bob')?.length === 1);
  assert.deepEqual(await logShape(s.page), ['Bob dit : avant'], 'the lines come in when they come');
  await s.done();
});

test('what is sent goes to the conversation chosen last, even while its kept lines are held back', async () => {
  const s = await signedIn(env);
  // The wait for kept lines never runs out by itself: only sending ends it.
  await pausedClock(s);
  await reloadSignedIn(s);
  await holdHistory(s.page);
  await s.page.evaluate(() => openChat('alice'));
  await releaseHistory(s.page);
  await s.page.waitForFunction(() => current === 'alice');
  await takeCalls(s.page);
  const input = s.page.locator('#input');
  const ways = [
    ['bob', 'text', async () => {
      await input.evaluate(el => { el.value = 'pour Bob'; }); // typed without a notice
      await input.press('Enter');
    }],
    ['carol', 'wizz', () => s.page.click('#wizzBtn')],
    ['judy', 'wink', async () => {
      await s.page.click('#winkBtn');
      await s.page.dblclick('#wkGrid [data-wk="coeurs"]');
    }],
    ['dave', 'typing', () => input.type('t')],
  ];
  for (const [to, kind, run] of ways) {
    await s.page.dblclick(`#contacts [data-id="${to}"]`);
    assert.deepEqual(await shownNow(s.page), ['alice', 'alice'], `${to} waits for its kept lines`);
    await run();
    assert.deepEqual((await takeCalls(s.page)).payloads.map(([id, p]) => id + ' ' + p.kind), [to + ' ' + kind]);
    assert.deepEqual(await shownNow(s.page), [to, to], `${kind} shows ${to}`);
    await s.page.evaluate(() => openChat('alice'));
  }
  await releaseHistory(s.page);
  await s.page.waitForFunction(() => convs.get('bob').length === 2);
  assert.deepEqual(await s.page.evaluate(() => convs.get('bob').map(e => e.who + ' ' + e.text)), ['them avant', 'me pour Bob'],
    'the kept lines go in above what was sent');

  // Chosen, then gone before the text leaves: it goes to nobody, and stays typed.
  await s.page.dblclick('#contacts [data-id="eve"]');
  await s.page.evaluate(() => {
    server.contacts = server.contacts.filter(c => c.username !== 'eve');
    return refreshContacts();
  });
  await input.evaluate(el => { el.value = 'pour Ève'; });
  await input.press('Enter');
  assert.deepEqual((await takeCalls(s.page)).payloads, []);
  assert.deepEqual([...await shownNow(s.page), await input.inputValue()], ['alice', 'alice', 'pour Ève']);
  await s.done();
});

test('a long log is drawn from its end; earlier lines come in above as the view reaches them, and the view stays put', async () => {
  const s = await signedIn(env);
  await s.page.evaluate(() => {
    const font = { family: 'Arial', color: '#000000', bold: false, italic: false };
    convs.set('alice', Array.from({ length: 450 }, (_, i) => ({ kind: 'msg', who: 'them', id: 'alice', font, text: 'ligne ' + i })));
    convs.set('bob', [{ kind: 'msg', who: 'them', id: 'bob', font, text: 'autre' }]);
    openChat('alice');
  });
  const drawn = () => s.page.evaluate(() => [...document.querySelectorAll('#log .txt')].map(t => t.textContent));
  const span = lines => [lines.length, lines[0], lines.at(-1)];
  assert.deepEqual(span(await drawn()), [200, 'ligne 250', 'ligne 449']);
  // Where a line stands in the view, in pixels from the log's top edge.
  const place = text => s.page.evaluate(t => {
    const log = document.getElementById('log');
    const line = [...log.querySelectorAll('.txt')].find(x => x.textContent === t);
    return Math.round(line.getBoundingClientRect().top - log.getBoundingClientRect().top);
  }, text);
  const toTop = () => s.page.evaluate(() => { document.getElementById('log').scrollTop = 0; });

  await toTop();
  const shown = await place('ligne 250');
  await s.page.waitForFunction(() => document.querySelectorAll('#log .txt').length === 400);
  assert.deepEqual(span(await drawn()), [400, 'ligne 50', 'ligne 449']);
  assert.ok(Math.abs(await place('ligne 250') - shown) <= 1, 'the line that was on top has not moved');
  await toTop();
  await s.page.waitForFunction(() => document.querySelectorAll('#log .txt').length === 450);
  const all = await drawn();
  assert.deepEqual(all, Array.from({ length: 450 }, (_, i) => 'ligne ' + i), 'every line once, in order');

  // A line that arrives goes at the end; the log drawn again starts from its end again.
  await s.page.evaluate(() => incoming('alice', 'la suite'));
  assert.deepEqual(span(await drawn()), [451, 'ligne 0', 'la suite']);
  await s.page.evaluate(() => { openChat('bob'); openChat('alice'); });
  assert.deepEqual(span(await drawn()), [200, 'ligne 251', 'la suite']);
  await s.done();
});

test('a long conversation opens at its last line and stays there as lines arrive', async () => {
  const s = await signedIn(env);
  const atEnd = () => s.page.evaluate(() => new Promise(done => requestAnimationFrame(() => requestAnimationFrame(() => {
    const log = document.getElementById('log');
    done([log.scrollHeight > log.clientHeight * 3, Math.abs(log.scrollTop + log.clientHeight - log.scrollHeight) <= 1]);
  }))));
  await s.page.evaluate(() => {
    const font = { family: 'Arial', color: '#000000', bold: false, italic: false };
    convs.set('alice', Array.from({ length: 300 }, (_, i) => ({ kind: 'msg', who: 'them', id: 'alice', font,
      text: i % 5 ? 'ligne ' + i + ' :)' : 'un message\nsur plusieurs\nlignes ' + i })));
    openChat('alice');
  });
  assert.deepEqual(await atEnd(), [true, true]);
  await s.page.evaluate(() => incoming('alice', 'une de plus\navec deux lignes'));
  assert.deepEqual(await atEnd(), [true, true]);
  await s.done();
});
