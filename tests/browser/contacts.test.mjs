// The contact list, the profile and the menus: groups, search and folding, the context menus and
// the REST calls behind them, muting, refreshing, inline edits, the own status and id, pictures,
// the list width, and the menu items.
import test from 'node:test';
import assert from 'node:assert/strict';
import { suite, open } from './lib/harness.mjs';
import { signedIn, reloadSignedIn, takeCalls, listShape } from './lib/session.mjs';

const env = suite(test);
const toasts = page => page.evaluate(() => [...document.querySelectorAll('#toasts .toast:not(.out) .txt')].map(t => t.innerHTML));
const menu = page => page.evaluate(() => [...document.querySelectorAll('.ctxmenu > *')].map(e => (e.localName === 'hr' ? '---' : e.textContent)));
const rightClick = async (page, sel) => {
  await page.click(sel, { button: 'right' });
  return menu(page);
};
const restCalls = async page => (await takeCalls(page)).calls.map(c => c.slice(0, 2).join(' ') + (c[2] ? ' ' + JSON.stringify(c[2]) : ''));

test('the list: notes, invitations, present and offline contacts, sent invitations and blocked accounts, with counts', async () => {
  const s = await signedIn(env);
  assert.deepEqual(await listShape(s.page), [
    'online.notes 📝 Mes notes',
    '# Invitations (1)', 'invite Frank',
    '# En ligne (4)', 'online Alice', 'busy Bob', 'away Carol', 'online Judy',
    '# Hors ligne (2)', 'offline dave', 'offline Ève',
    '# Invitations envoyées (1)', 'offline gina',
    '# Bloqués (2)', 'offline.blk Hugo', 'offline.blk ivan',
  ]);
  const rows = await s.page.evaluate(() => Object.fromEntries([...document.querySelectorAll('#contacts .contact')].map(r => [
    r.dataset.id ?? r.dataset.inv ?? r.dataset.out ?? r.dataset.blk,
    [r.textContent.replace(/\u00a0/g, '_'), r.title, [...r.querySelectorAll('button')].map(b => b.textContent + (b.title ? '/' + b.title : '')).join(' ')]])));
  assert.deepEqual(rows, {
    '@notes': ['📝 Mes notes_- à toi-même', 'Tes notes : seulement sur cet appareil, rien ne part sur le serveur', ''],
    frank: ['Frank_(frank)AccepterRefuser⛔', '', 'Accepter Refuser ⛔/Bloquer ce compte'],
    alice: ['Alice - En vacances ', '', ''],
    bob: ['Bob (Occupé)', '', ''],
    carol: ['Carol (Absent) - pas là', '', ''],
    judy: ['Judy', '', ''],
    dave: ['dave', '', ''],
    eve: ['Ève', '', ''],
    gina: ['gina_(en attente)×', '', '×/Annuler l\'invitation'],
    hugo: ['Hugo_(hugo)', 'Bloqué : clic droit pour débloquer', ''],
    ivan: ['ivan_(ivan)', 'Bloqué : clic droit pour débloquer', ''],
  });
  const entries = await s.page.evaluate(() => ['alice', 'dave', 'eve', 'hugo'].map(id => {
    const c = byId(id);
    return [c.name, c.status, c.letter, c.c === colorFor(id), c.blocked, c.font, c.av];
  }));
  const plain = { family: 'Tahoma', color: '#000000', bold: false, italic: false };
  assert.deepEqual(entries, [
    ['Alice', 'online', 'A', true, false, plain, { type: 'preset', id: 'chat' }],
    ['dave', 'offline', 'D', true, false, plain, null],
    ['Ève', 'offline', 'È', true, false, plain, { type: 'preset', id: 'inconnu' }],
    ['Hugo', 'online', 'H', true, true, plain, null],
  ]);
  assert.deepEqual(await s.page.evaluate(() => [...document.querySelectorAll('#contacts [data-id="alice"] .emo')].map(e => e.title)), [':)']);
  await s.page.evaluate(() => incoming('carol', 'x'));
  assert.equal(await s.page.evaluate(() => document.querySelector('#contacts [data-id="carol"]').className), 'contact away unread');
  await s.done();
});

test('an empty account shows the notes, both presence groups at 0 and the hint; signed out, no notes row', async () => {
  const s = await signedIn(env, { people: { contacts: [], incoming: [], outgoing: [], blocked: undefined } });
  assert.deepEqual(await listShape(s.page), ['online.notes 📝 Mes notes', '# En ligne (0)', '# Hors ligne (0)', 'hint']);
  assert.equal(await s.page.evaluate(() => document.querySelector('#contacts .hint').innerHTML),
    'Pas encore de contacts.<br>Tape l\'<b>identifiant</b> d\'un ami dans la barre ci-dessus, puis clique sur <b>+</b> pour l\'inviter.');
  await s.page.evaluate(() => { loggedIn = false; renderContacts(); });
  assert.deepEqual(await listShape(s.page), ['# En ligne (0)', '# Hors ligne (0)', 'hint']);
  await s.done();
});

test('search filters contacts by pseudo or id in any case; invitations and blocked accounts stay; folds survive refreshes', async () => {
  const s = await signedIn(env);
  const cases = [
    ['  ALI ', ['online Alice']],
    ['ca', ['away Carol']],
    ['dav', [], ['offline dave']],
    ['zz', [], []],
  ];
  for (const [q, present, offline = []] of cases) {
    await s.page.fill('#search', q);
    const shape = await listShape(s.page);
    const between = (a, b) => shape.slice(shape.findIndex(l => l.startsWith(a)) + 1, shape.findIndex(l => l.startsWith(b)));
    assert.deepEqual(between('# En ligne', '# Hors ligne'), present, q);
    assert.deepEqual(between('# Hors ligne', '# Invitations envoyées'), offline, q);
    assert.ok(shape.includes('invite Frank') && shape.includes('offline gina') && shape.includes('offline.blk ivan'), q);
    assert.equal(shape.includes('offline.blk Hugo'), false, 'a blocked contact is searched like the others');
  }
  await s.page.fill('#search', '');
  await s.page.click('#contacts [data-g="off"]');
  await s.page.click('#contacts [data-g="inv"]');
  await s.page.evaluate(() => refreshContacts());
  const shape = await listShape(s.page);
  assert.deepEqual(shape.slice(0, 3), ['online.notes 📝 Mes notes', '# Invitations (1) (fermé)', '# En ligne (4)']);
  assert.deepEqual(shape.slice(7, 9), ['# Hors ligne (2) (fermé)', '# Invitations envoyées (1)']);
  await s.page.click('#contacts [data-g="off"]');
  assert.ok((await listShape(s.page)).includes('offline dave'));
  await s.done();
});

test('context menus: each kind of row has its own, kept 4 px inside the window, and no other menu opens', async () => {
  const s = await signedIn(env);
  const cases = [
    ['[data-inv="frank"]', ['Accepter', 'Refuser', '---', 'Bloquer…']],
    ['.notes', ['Ouvrir mes notes', '---', 'Effacer toutes mes notes…']],
    ['[data-id="alice"]', ['Envoyer un message', 'Rendre muet (plus de sons ni de notifications)', '---', 'Bloquer…', 'Retirer de mes contacts…']],
    ['[data-blk="hugo"]', ['Débloquer', 'Retirer de mes contacts…']],
    ['[data-blk="ivan"]', ['Débloquer']],
    ['[data-out="gina"]', []],
    ['[data-g="on"]', []],
  ];
  for (const [sel, want] of cases) {
    await s.page.keyboard.press('Escape');
    assert.deepEqual(await rightClick(s.page, '#contacts ' + sel), want, sel);
  }
  await s.page.evaluate(() => { muted.add('alice'); renderContacts(); });
  assert.deepEqual((await rightClick(s.page, '#contacts [data-id="alice"]'))[1], 'Réactiver les notifications');

  await s.page.setViewportSize({ width: 400, height: 300 });
  await s.page.evaluate(() => popupMenu(399, 299, [['un', () => {}], null, ['deux', () => {}]]));
  const r = await s.page.evaluate(() => document.querySelector('.ctxmenu').getBoundingClientRect().toJSON());
  assert.deepEqual([r.right, r.bottom], [396, 296]);
  await s.done();
});

test('a click on a menu line runs its action; opening a conversation takes a double click, or one click on a narrow screen', async () => {
  const s = await signedIn(env);
  await rightClick(s.page, '#contacts [data-id="bob"]');
  await s.page.click('.ctxmenu >> text=Envoyer un message');
  assert.deepEqual(await s.page.evaluate(() => [current, document.querySelectorAll('.ctxmenu').length]), ['bob', 0]);
  await s.page.click('#contacts [data-id="alice"]');
  assert.equal(await s.page.evaluate(() => current), 'bob', 'one click is not enough on a wide screen');
  await s.page.dblclick('#contacts [data-inv="frank"] .nm');
  await s.page.dblclick('#contacts [data-blk="ivan"]');
  assert.deepEqual(await s.page.evaluate(() => tabs), ['bob'], 'invitation and blocked rows open nothing');
  await s.page.evaluate(() => { current = null; renderTabs(); });
  await s.page.setViewportSize({ width: 600, height: 700 });
  await s.page.click('#contacts [data-id="alice"]');
  assert.deepEqual(await s.page.evaluate(() => [current, document.querySelector('.listcol').offsetWidth]), ['alice', 0],
    'on a narrow screen the conversation takes the list\'s place');
  await s.done();
});

test('blocking, unblocking and removing: confirmations, REST calls, refresh, toasts and closed tabs', async () => {
  const s = await signedIn(env);
  await s.page.evaluate(() => { openChat('bob'); openChat('alice'); });
  await takeCalls(s.page);
  s.answerDialogs(false, true);
  for (let i = 0; i < 2; i++) {
    await rightClick(s.page, '#contacts [data-id="alice"]');
    await s.page.click('.ctxmenu >> text=Bloquer…');
  }
  await s.page.waitForFunction(() => document.querySelector('.toast'));
  assert.deepEqual(s.dialogs.map(d => d.split('\n')), Array(2).fill(['confirm: Bloquer Alice ?', '',
    'Il ou elle ne pourra plus t\'écrire, t\'inviter, ni voir quand tu es en ligne. Il ou elle n\'en sera pas prévenu(e).',
    'Tu pourras le débloquer quand tu veux (clic droit dans « Bloqués »).']));
  assert.deepEqual(await restCalls(s.page), ['POST /api/blocks/alice', 'GET /api/contacts']);
  assert.deepEqual(await toasts(s.page), ['⛔ <b>Alice</b> est bloqué.']);
  assert.deepEqual(await s.page.evaluate(() => [tabs, current]), [['bob'], 'bob'], 'the blocked contact\'s tab closes');

  await s.page.evaluate(() => server.fail['DELETE /api/blocks/ivan'] = 'Compte <inconnu>');
  await rightClick(s.page, '#contacts [data-blk="ivan"]');
  await s.page.click('.ctxmenu >> text=Débloquer');
  await s.page.waitForFunction(() => document.querySelectorAll('.toast').length === 2);
  assert.deepEqual(await restCalls(s.page), ['DELETE /api/blocks/ivan'], 'a refused unblocking stops there');
  assert.equal((await toasts(s.page))[1], 'Compte &lt;inconnu&gt;');
  await rightClick(s.page, '#contacts [data-blk="hugo"]');
  await s.page.click('.ctxmenu >> text=Débloquer');
  await s.page.waitForFunction(() => document.querySelectorAll('.toast').length === 3);
  assert.deepEqual(await restCalls(s.page), ['DELETE /api/blocks/hugo', 'GET /api/contacts'], 'unblocking asks nothing');
  assert.equal((await toasts(s.page))[2], '<b>hugo</b> est débloqué.');

  s.answerDialogs(true);
  await rightClick(s.page, '#contacts [data-id="bob"]');
  await s.page.click('.ctxmenu >> text=Retirer de mes contacts…');
  await s.page.waitForFunction(() => server.calls.length === 2);
  assert.deepEqual(s.dialogs.at(-1).split('\n'), ['confirm: Retirer Bob de tes contacts ?', '',
    'Vous ne pourrez plus vous écrire. Pour reparler, il faudra se réinviter.']);
  const calls = await takeCalls(s.page);
  assert.deepEqual([calls.calls, calls.e2e], [[['DELETE', '/api/contacts/bob'], ['GET', '/api/contacts']], [['reset', { peer: 'bob' }]]]);
  assert.deepEqual(await s.page.evaluate(() => [tabs, current]), [[], null]);
  await s.done();
});

test('invitations: accept, refuse, block and cancel from the rows; invite from the search bar; the list follows every time', async () => {
  const s = await signedIn(env, { people: { incoming: [{ username: 'frank', display_name: 'Frank' }, { username: 'x/y', display_name: '' }] } });
  await takeCalls(s.page);
  const step = async (sel, toastCount) => {
    await s.page.click(sel);
    await s.page.waitForFunction(n => server.calls.at(-1)?.[1] === '/api/contacts' && document.querySelectorAll('.toast').length === n, toastCount);
    return restCalls(s.page);
  };
  assert.deepEqual(await step('[data-inv="frank"] [data-acc]', 0), ['POST /api/contacts/frank/accept', 'GET /api/contacts']);
  await s.page.evaluate(() => { server.fail['DELETE /api/contacts/x%2Fy'] = 'Invitation introuvable.'; });
  assert.deepEqual(await step('[data-inv="x/y"] [data-dec]', 1), ['DELETE /api/contacts/x%2Fy', 'GET /api/contacts'],
    'names are URL-encoded, and a failure still refreshes');
  assert.deepEqual(await step('[data-out="gina"] [data-cancel]', 1), ['DELETE /api/contacts/gina', 'GET /api/contacts']);
  s.answerDialogs(true);
  assert.deepEqual(await step('[data-inv="frank"] [data-blkinv]', 2), ['POST /api/blocks/frank', 'GET /api/contacts']);
  assert.match(s.dialogs[0], /^confirm: Bloquer frank \?/);

  await s.page.fill('#search', '   ');
  await s.page.click('#addBtn');
  assert.deepEqual(await restCalls(s.page), []);
  assert.equal((await toasts(s.page)).at(-1), 'Tape l\'identifiant de ton ami dans la barre de recherche, puis clique sur +.');
  assert.equal(await s.page.evaluate(() => document.activeElement.id), 'search');
  const invite = async (typed, answer) => {
    await s.page.evaluate(a => { server.answers['POST /api/contacts'] = a; }, answer);
    await s.page.fill('#search', typed);
    const before = (await toasts(s.page)).at(-1);
    await s.page.click('#addBtn');
    await s.page.waitForFunction(t => [...document.querySelectorAll('.toast:not(.out) .txt')].at(-1).innerHTML !== t &&
      server.calls.at(-1)?.[0] === 'GET', before);
    return [await restCalls(s.page), (await toasts(s.page)).at(-1), await s.page.inputValue('#search')];
  };
  assert.deepEqual(await invite(' Kevin93 ', { state: 'accepted' }), [['POST /api/contacts {"username":"kevin93"}', 'GET /api/contacts'],
    'Vous êtes maintenant en contact avec <b>kevin93</b> !', '']);
  assert.deepEqual(await invite('zoe', { state: 'pending' }), [['POST /api/contacts {"username":"zoe"}', 'GET /api/contacts'],
    'Invitation envoyée à <b>zoe</b>.<br>Il faut maintenant qu\'il ou elle accepte.', '']);
  await s.page.evaluate(() => { server.fail['POST /api/contacts'] = 'Identifiant <b>inconnu</b>.'; });
  assert.deepEqual(await invite('zoe', null), [['POST /api/contacts {"username":"zoe"}', 'GET /api/contacts'],
    'Identifiant &lt;b&gt;inconnu&lt;/b&gt;.', 'zoe']);
  await s.done();
});

test('muting: marked in the list, told in a toast, kept for this account across a reload', async () => {
  const s = await signedIn(env);
  await rightClick(s.page, '#contacts [data-id="alice"]');
  await s.page.click('.ctxmenu >> text=Rendre muet (plus de sons ni de notifications)');
  assert.deepEqual(await toasts(s.page), ['🔇 <b>Alice</b> est en sourdine : ses messages arrivent toujours, mais sans son ni notification.']);
  assert.equal(await s.page.evaluate(() => document.querySelector('#contacts [data-id="alice"]').classList.contains('muted')), true);
  assert.equal(await s.page.evaluate(() => localStorage.getItem('zopiru.muted.moi')), '["alice"]');
  await reloadSignedIn(s);
  assert.deepEqual(await s.page.evaluate(() => [isMuted('alice'), document.querySelector('#contacts .muted')?.dataset.id]), [true, 'alice']);
  await reloadSignedIn(s, { profile: { username: 'autre' } });
  assert.equal(await s.page.evaluate(() => isMuted('alice')), false, 'another account has its own set');
  await reloadSignedIn(s);
  await rightClick(s.page, '#contacts [data-id="alice"]');
  await s.page.click('.ctxmenu >> text=Réactiver les notifications');
  assert.deepEqual(await toasts(s.page), ['🔔 Notifications réactivées pour <b>Alice</b>.']);
  assert.equal(await s.page.evaluate(() => localStorage.getItem('zopiru.muted.moi')), '[]');
  await s.page.evaluate(() => { localStorage.setItem('zopiru.muted.moi', '{pas du json'); loadMuted(); });
  assert.equal(await s.page.evaluate(() => muted.size), 0);
  await s.done();
});

test('refreshing keeps fonts, unread marks and pictures; a failure keeps the list; pictures are fetched once per version', async () => {
  const s = await signedIn(env);
  await s.page.waitForFunction(() => byId('judy').av?.url);
  await s.page.evaluate(() => { incoming('alice', 'x', { family: 'Arial', color: '#ff0000', bold: true, italic: false }); });
  await takeCalls(s.page);
  await s.page.evaluate(() => refreshContacts());
  assert.deepEqual((await takeCalls(s.page)).calls.filter(c => c[0] === 'avatar'), [], 'a version already held is not fetched again');
  await s.page.evaluate(() => {
    server.contacts.find(c => c.username === 'alice').display_name = 'Alice 2';
    server.contacts.find(c => c.username === 'judy').avatar = 'img:v2';
    server.pictures['judy:v2'] = 'data:image/gif;base64,R0lGODlhAgACAAAAACw=';
    return refreshContacts();
  });
  await s.page.waitForFunction(() => byId('judy').av.ver === 'v2');
  assert.deepEqual(await s.page.evaluate(() => [byId('alice').name, byId('alice').font.family, byId('alice').unread, byId('alice').av]),
    ['Alice 2', 'Arial', true, { type: 'preset', id: 'chat' }]);
  assert.deepEqual((await takeCalls(s.page)).calls.filter(c => c[0] === 'avatar'), [['avatar', 'judy', 'v2']]);

  await s.page.evaluate(() => { server.fail['GET /api/contacts'] = 'Impossible de joindre le serveur (http://x). Est-il bien lancé ?'; return refreshContacts(); });
  assert.equal((await toasts(s.page)).at(-1), 'Impossible de joindre le serveur (http://x). Est-il bien lancé ?');
  assert.equal((await listShape(s.page)).length, 16, 'the list stays as it was');

  // The last answer to arrive is the one shown.
  await s.page.evaluate(() => {
    delete server.fail['GET /api/contacts'];
    let release;
    server.held = new Promise(ok => { release = ok; });
    window.first = refreshContacts();
    server.held = null;
    server.contacts = server.contacts.slice(0, 1);
    window.release = release;
    return refreshContacts();
  });
  assert.equal(await s.page.evaluate(() => contacts.length), 1);
  await s.page.evaluate(() => { release(); return first; });
  assert.equal(await s.page.evaluate(() => contacts.length), 7, 'the earlier answer arrived last');
  await s.done();
});

test('picture descriptors: only "preset:" or "img:" with 1 to 32 of a-z, 0-9 and "-"', async () => {
  const s = await open(env);
  const cases = [
    ['preset:chat', { type: 'preset', id: 'chat' }],
    ['img:3-ab9', { type: 'img', ver: '3-ab9' }],
    ['img:' + 'a'.repeat(32), { type: 'img', ver: 'a'.repeat(32) }],
    ['img:' + 'a'.repeat(33), null],
    ['img:V2', null],
    ['img:', null],
    ['preset:chat\n', null],
    [' preset:chat', null],
    ['gif:chat', null],
    ['img:javascript:alert(1)', null],
    [null, null],
    [undefined, null],
    [42, null],
  ];
  const got = await s.page.evaluate(list => list.map(d => parseAv(d)), cases.map(c => c[0]));
  assert.deepEqual(got, cases.map(c => c[1]));
  await s.done();
});

test('inline edits of the pseudo and the personal message: Enter or leaving saves, Escape restores, blanks keep the pseudo', async () => {
  const s = await signedIn(env);
  await takeCalls(s.page);
  const edit = async (sel, text, key) => {
    await s.page.click(sel);
    await s.page.click(sel + ' input');
    assert.equal(await s.page.locator(sel + ' input').count(), 1, 'a second click keeps the field');
    await s.page.fill(sel + ' input', text);
    if (key) await s.page.press(sel + ' input', key);
    else await s.page.click('#contacts');
    return [await s.page.evaluate(q => document.querySelector(q).textContent, sel), await restCalls(s.page)];
  };
  const field = await s.page.evaluate(() => {
    document.getElementById('meName').click();
    const f = document.querySelector('#meName input');
    const r = [f.value, f.maxLength, f.selectionStart, f.selectionEnd, document.activeElement === f];
    f.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    return r;
  });
  assert.deepEqual(field, ['Moi (h)', 130, 0, 7, true]);
  assert.deepEqual(await edit('#meName', '   ', 'Enter'), ['Moi ', []], 'a blank pseudo keeps the old one');
  assert.deepEqual(await edit('#meName', 'Moi (h)', 'Enter'), ['Moi ', []], 'an unchanged pseudo sends nothing');
  assert.deepEqual(await edit('#meName', ' Nouveau ', 'Escape'), ['Moi ', []]);
  assert.deepEqual(await edit('#meName', ' Nouveau ', 'Enter'), [' Nouveau ', ['PUT /api/me {"display_name":" Nouveau "}']]);
  assert.deepEqual(await edit('#meMsg', 'ailleurs', null), ['ailleurs', ['PUT /api/me {"personal_message":"ailleurs"}']], 'leaving saves');
  assert.deepEqual(await edit('#meMsg', '', 'Enter'), ['<Tape un message perso>', ['PUT /api/me {"personal_message":""}']]);
  await s.page.evaluate(() => { server.fail['PUT /api/me'] = 'Pseudo trop long <130>'; });
  assert.deepEqual(await edit('#meMsg', 'refusé', 'Enter'), ['refusé', ['PUT /api/me {"personal_message":"refusé"}']]);
  await s.page.waitForFunction(() => document.querySelector('.toast'));
  assert.deepEqual(await toasts(s.page), ['Pseudo trop long &lt;130&gt;']);
  assert.equal(await s.page.evaluate(() => me.msg), 'refusé', 'the local value stays');
  await s.done();
});

test('the own status, picture frames, tray icon and id line; copying the id', async () => {
  const s = await signedIn(env, { permissions: ['clipboard-read', 'clipboard-write'] });
  await takeCalls(s.page);
  await s.page.selectOption('#meStatus', 'busy');
  assert.deepEqual(await s.page.evaluate(() => [me.status, meFrame.className, meFrame2.className,
    document.querySelector('#trayIcon stop').getAttribute('stop-color')]), ['busy', 'frame busy', 'frame busy', '#ff9a8a']);
  await s.page.click('#mActions .mtitle');
  await s.page.click('#mActions [data-status="away"]');
  assert.deepEqual([await s.page.inputValue('#meStatus'), (await takeCalls(s.page)).frames],
    ['away', [{ type: 'presence', status: 'busy' }, { type: 'presence', status: 'away' }]]);

  assert.equal(await s.page.evaluate(() => meId.innerHTML), 'Identifiant : <b>moi</b> ❐');
  await s.page.click('#meId');
  await s.page.waitForFunction(() => document.querySelector('.toast'));
  assert.deepEqual([await s.page.evaluate(async () => [meId.className, await navigator.clipboard.readText()]), await toasts(s.page)],
    [['copied', 'moi'], ['Identifiant <b>moi</b> copié !<br>Envoie-le à un ami : il le tape dans sa barre de recherche, puis +.']]);
  await s.page.waitForFunction(() => meId.className === '', null, { timeout: 3000 });
  await s.page.evaluate(() => {
    Object.defineProperty(navigator, 'clipboard', { value: { writeText: () => Promise.reject(new Error('refusé')) } });
    document.execCommand = () => false;
  });
  await s.page.click('#mContacts .mtitle');
  await s.page.click('#mCopyId');
  await s.page.waitForFunction(() => document.querySelectorAll('.toast').length === 2);
  assert.equal((await toasts(s.page))[1], 'Ton identifiant : <b>moi</b>');

  await s.page.evaluate(() => { loggedIn = false; renderMe(); document.getElementById('meId').click(); });
  assert.equal(await s.page.evaluate(() => meId.innerHTML), '', 'before signing in the id line is empty and copies nothing');
  await s.done();
});

test('the own picture dialog: presets, a file up to 512 KiB, sent when signed in, kept locally', async () => {
  const s = await signedIn(env);
  await takeCalls(s.page);
  await s.page.click('#meFrame');
  const dialog = () => s.page.evaluate(() => [[...avGrid.querySelectorAll('.sel')].map(b => b.dataset.av), avPrevFrame.className,
    !!avPrev.querySelector('svg'), avPrev.querySelector('img')?.src.slice(0, 5) ?? null]);
  assert.deepEqual(await dialog(), [['m-orange'], 'frame bigframe online', true, null]);
  assert.equal(await s.page.evaluate(() => avGrid.children.length), 8);
  await s.page.click('#avGrid [data-av="plage"]');
  assert.deepEqual((await dialog())[0], ['plage']);
  await s.page.setInputFiles('#avFile', { name: 'lourde.png', mimeType: 'image/png', buffer: Buffer.alloc(600 * 1024) });
  assert.deepEqual(await toasts(s.page), ['Image trop lourde : 512 Ko maximum.']);
  assert.deepEqual((await dialog())[0], ['plage'], 'a heavy file changes nothing');
  await s.page.click('#avCancel');
  assert.deepEqual(await s.page.evaluate(() => [me.avatar, wAvatar.hidden]), [{ type: 'preset', id: 'm-orange' }, true]);

  await s.page.evaluate(() => openChat('alice'));
  await s.page.locator('#meFrame2').dispatchEvent('click'); // under the toasts' corner
  await s.page.dblclick('#avGrid [data-av="fleur"]');
  await s.page.waitForFunction(() => wAvatar.hidden);
  assert.deepEqual(await restCalls(s.page), ['PUT /api/me {"avatar_preset":"fleur"}']);
  await s.page.waitForFunction(() => localStorage.getItem('zopiru.myavatar'));
  assert.deepEqual(await s.page.evaluate(() => [me.avatar, JSON.parse(localStorage.getItem('zopiru.myavatar'))]),
    [{ type: 'preset', id: 'fleur' }, { type: 'preset', id: 'fleur' }]);

  // A GIF file (1×1) is uploaded, shown everywhere and cached inline.
  const gif = Buffer.from('R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==', 'base64');
  await s.page.evaluate(() => openAvatar());
  await s.page.setInputFiles('#avFile', { name: 'moi.gif', mimeType: 'image/gif', buffer: gif });
  assert.equal((await dialog())[3], 'blob:');
  await s.page.evaluate(() => { server.fail['PUT /api/me/avatar'] = 'Format refusé'; });
  await s.page.click('#avOk');
  await s.page.waitForFunction(() => document.querySelector('#toasts').textContent.includes('Format refusé'));
  assert.deepEqual(await s.page.evaluate(() => [wAvatar.hidden, me.avatar.id]), [false, 'fleur'],
    'a refused upload keeps the dialog open and the picture unchanged');
  await s.page.evaluate(() => { delete server.fail['PUT /api/me/avatar']; });
  await s.page.click('#avOk');
  await s.page.waitForFunction(() => JSON.parse(localStorage.getItem('zopiru.myavatar')).type === 'img');
  assert.deepEqual(await restCalls(s.page), Array(2).fill(`PUT /api/me/avatar {"bytes":${gif.length}}`));
  assert.deepEqual(await s.page.evaluate(() => [me.avatar.type, meAvatar.querySelector('img').src === me.avatar.url,
    JSON.parse(localStorage.getItem('zopiru.myavatar')).url]), ['img', true, 'data:image/gif;base64,' + gif.toString('base64')]);
  await s.page.evaluate(() => openAvatar());
  await s.page.click('#avOk');
  await s.page.waitForFunction(() => wAvatar.hidden);
  assert.deepEqual(await restCalls(s.page), [], 'an image already in use is not sent again');
  await s.done();
});

test('a picture chosen before signing in waits for the sign-in and shows on the sign-in screen at once', async () => {
  const s = await open(env);
  assert.deepEqual(await s.page.evaluate(() => [lgFrame.className, !!lgAvatar.querySelector('svg')]), ['frame bigframe online', true]);
  await s.page.selectOption('#lgStatus', 'away');
  await s.page.click('#lgFrame');
  await s.page.click('#avGrid [data-av="chat"]');
  await s.page.click('#avOk');
  assert.deepEqual(await s.page.evaluate(() => [pendingAvatar, me.avatar, lgFrame.className]),
    [{ type: 'preset', id: 'chat' }, { type: 'preset', id: 'chat' }, 'frame bigframe away']);
  assert.equal(await s.page.evaluate(() => lgAvatar.querySelectorAll('ellipse').length > 0), true, 'the cat shows');
  await s.reload();
  assert.deepEqual(await s.page.evaluate(() => me.avatar), { type: 'preset', id: 'chat' }, 'the local copy comes back at the next start');
  await s.done();
});

test('the local copy of the own picture is taken back only in its safe forms', async () => {
  const s = await open(env);
  const data = 'data:image/png;base64,iVBORw0KGgo=';
  const cases = [
    [{ type: 'preset', id: 'foot' }, { type: 'preset', id: 'foot' }],
    [{ type: 'preset', id: 'inconnu' }, null],
    [{ type: 'img', url: data }, { type: 'img', url: data }],
    [{ type: 'img', url: 'data:image/svg+xml;base64,PHN2Zz4=' }, null],
    [{ type: 'img', url: 'https://ailleurs.example/moi.png' }, null],
    [{ type: 'img', url: 'javascript:alert(1)' }, null],
    [{ type: 'img', url: data + '" onerror="alert(1)' }, null],
    ['pas un objet', null],
  ];
  const got = await s.page.evaluate(list => list.map(v => {
    me.avatar = { type: 'preset', id: 'm-orange' };
    localStorage.setItem('zopiru.myavatar', JSON.stringify(v));
    loadCachedAvatar();
    return me.avatar.id === 'm-orange' ? null : me.avatar;
  }), cases.map(c => c[0]));
  assert.deepEqual(got, cases.map(c => c[1]));
  await s.done();
});

test('the splitter: bounded to 200..640, stored at the end of a drag, 290 on a double click, applied at start', async () => {
  const s = await signedIn(env, { viewport: { width: 1400, height: 800 } });
  const drag = async dx => {
    const b = await s.page.locator('#splitter').boundingBox();
    await s.page.mouse.move(b.x + 2, b.y + 100);
    await s.page.mouse.down();
    await s.page.mouse.move(b.x + 2 + dx / 2, b.y + 100);
    await s.page.mouse.move(b.x + 2 + dx, b.y + 100);
    const dragging = await s.page.evaluate(() => splitter.classList.contains('drag'));
    await s.page.mouse.up();
    return [dragging, await s.page.evaluate(() => [document.querySelector('.listcol').offsetWidth, ui.listWidth,
      JSON.parse(localStorage.getItem('zopiru.ui')).listWidth, splitter.classList.contains('drag')])];
  };
  assert.deepEqual(await drag(60), [true, [350, 350, 350, false]]);
  assert.deepEqual(await drag(-1000), [true, [200, 200, 200, false]]);
  assert.deepEqual(await drag(2000), [true, [640, 640, 640, false]]);
  await s.page.setViewportSize({ width: 800, height: 800 });
  assert.deepEqual((await drag(10))[1], [480, 480, 480, false], 'the conversation keeps 320 px');
  await s.page.dblclick('#splitter');
  assert.deepEqual(await s.page.evaluate(() => [document.querySelector('.listcol').offsetWidth, ui.listWidth]), [290, 290]);
  assert.deepEqual(await s.page.evaluate(() => [setListWidth(10.4), setListWidth(333.6), setListWidth(9999), setListWidth(NaN)]), [200, 334, 640, 290]);
  await s.page.evaluate(() => { ui.listWidth = 420; saveUi(); });
  await reloadSignedIn(s);
  await s.page.setViewportSize({ width: 1400, height: 800 });
  assert.equal(await s.page.evaluate(() => document.querySelector('.listcol').offsetWidth), 420);
  await s.done();
});

test('menu items: conversation actions need one, the others open their dialog or toast', async () => {
  const s = await open(env, {
    init: () => { window.__SHELL_BRIDGE__ = { invoke: cmd => Promise.resolve(cmd === 'app_version' ? '9.8.7' : null) }; },
  });
  const choose = async (menuId, item) => {
    await s.page.click(`#${menuId} .mtitle`);
    await s.page.click(`#${menuId} ${item}`);
    return (await toasts(s.page)).at(-1);
  };
  const none = 'Ouvre d\'abord une conversation (double-clic sur un contact).';
  assert.equal(await choose('mActions', '#mWizz'), none);
  await choose('mActions', '#mWinkSend');
  assert.deepEqual([await toasts(s.page), await s.page.locator('#wWink').isHidden()], [[none], true]);
  assert.match(await choose('mHelp', '#mPrivacy'), /^<b>Le serveur garde :<\/b> ton identifiant, .*le serveur ne peut pas les lire\.$/);
  assert.match(await choose('mHelp', '#mAbout'), /^<b>Zopiru 9\.8\.7<\/b><br>/);
  await choose('mTools', '#mFont');
  await choose('mTools', '#mWink');
  await choose('mFile', '#mAvatar2');
  assert.deepEqual(await s.page.evaluate(() => ['wFont', 'wWink', 'wAvatar'].map(id => document.getElementById(id).hidden)), [false, false, false]);
  await s.page.evaluate(() => { listmain.hidden = false; });
  assert.equal(await choose('mContacts', '#mAddContact'), 'Tape l\'<b>identifiant</b> de ton ami dans la barre de recherche, puis clique sur <b>+</b>.');
  assert.equal(await s.page.evaluate(() => document.activeElement.id), 'search');
  // Items whose parts are not there yet, and signed-in items while signed out, do nothing.
  for (const [m, item] of [['mFile', '#mAccount'], ['mFile', '#mLogout'], ['mFile', '#mSignup'],
    ['mActions', '[data-status="busy"]'], ['mTools', '[data-layout="split"]']]) await choose(m, item);
  assert.equal(await s.page.evaluate(() => me.status), 'online');
  await s.done();
});
