// The page window system: skeleton, menus, focus and the taskbar, dragging and maximising,
// the application guard and the text-field menu, tray and tips, the shared helpers.
import test from 'node:test';
import assert from 'node:assert/strict';
import { isDeepStrictEqual } from 'node:util';
import { suite, open } from './lib/harness.mjs';

const env = suite(test);
const retro = page => page.evaluate(() => { document.documentElement.dataset.shell = 'retro'; });
// The sign-in screen takes the focus a moment after the load. A test that gives the focus to a
// field of its own waits for that first: coming later, it would carry the test's keys away, and
// a right-click in the field it left puts a caret where the selection was, so that the menu
// opens without Couper and Copier.
const startupFocus = page => page.waitForFunction(() => document.activeElement === document.getElementById('lgUser'));

test('the skeleton holds the windows, their title bars and buttons, the taskbar and the menus', async () => {
  const s = await open(env);
  const shape = await s.page.evaluate(() => [...document.querySelectorAll('.win')].map(w => ({
    id: w.id,
    title: w.querySelector('.ttext').textContent,
    place: w.parentElement.id || w.parentElement.tagName.toLowerCase(),
    dialog: w.classList.contains('dialog'),
    hidden: w.hidden,
    buttons: [...w.querySelectorAll('.tb')].map(b => b.title).join(' '),
    brand: !!w.querySelector('[data-brand] svg.mascot'),
  })));
  const all = 'Réduire Agrandir Fermer';
  assert.deepEqual(shape, [
    { id: 'wList', title: 'Zopiru', place: 'desktop', dialog: false, hidden: false, buttons: all, brand: true },
    { id: 'wChat', title: 'Conversation', place: 'desktop', dialog: false, hidden: true, buttons: all, brand: true },
    { id: 'wFont', title: 'Changer la police', place: 'desktop', dialog: true, hidden: true, buttons: 'Fermer', brand: false },
    { id: 'wAvatar', title: 'Image perso', place: 'desktop', dialog: true, hidden: true, buttons: 'Fermer', brand: false },
    { id: 'wWink', title: "Clins d'œil", place: 'desktop', dialog: true, hidden: true, buttons: 'Fermer', brand: false },
    { id: 'wSignup', title: 'Créer un compte Zopiru', place: 'body', dialog: true, hidden: true, buttons: 'Fermer', brand: false },
    { id: 'wForgot', title: 'Mot de passe oublié', place: 'body', dialog: true, hidden: true, buttons: 'Fermer', brand: false },
    { id: 'wAccount', title: 'Mon compte et sécurité', place: 'body', dialog: true, hidden: true, buttons: 'Fermer', brand: false },
  ]);
  const rest = await s.page.evaluate(() => ({
    menus: [...document.querySelectorAll('.menubar > .menu')].map(m => m.id + ':' + m.querySelector('.mtitle').textContent),
    sizes: ['wFont', 'wAvatar', 'wWink', 'wSignup', 'wForgot', 'wAccount'].map(id => {
      const w = document.getElementById(id);
      w.hidden = false;
      const width = w.offsetWidth;
      w.hidden = true;
      return width;
    }),
    title: document.title, lang: document.documentElement.lang, styles: document.querySelectorAll('style').length,
    sound: document.getElementById('sndBtn').title + ' ' + document.getElementById('sndBtn').textContent,
    empty: [document.querySelector('#chatEmpty > svg.mascot').getAttribute('width'), document.querySelector('#chatEmpty b').textContent,
      document.querySelector('#chatEmpty div').innerHTML],
  }));
  assert.deepEqual(rest.menus, ['mFile:Fichier', 'mContacts:Contacts', 'mActions:Actions', 'mTools:Outils', 'mHelp:Aide']);
  assert.deepEqual(rest.sizes, [320, 430, 470, 540, 390, 420]);
  assert.deepEqual([rest.title, rest.lang, rest.styles, rest.sound], ['Zopiru', 'fr', 1, 'Sons 🔊']);
  assert.deepEqual(rest.empty, ['96', 'Bienvenue sur Zopiru !',
    "Double-clique sur un contact pour commencer à zopirur.<br>Chaque conversation s'ouvre dans un onglet."]);
  await s.done();
});

test('menus open on their title, close on a second click, an item or a press elsewhere; headings do nothing', async () => {
  const s = await open(env);
  const openMenus = () => s.page.evaluate(() => [...document.querySelectorAll('.menu.open')].map(m => m.id));
  await s.page.click('#mFile .mtitle');
  assert.deepEqual(await openMenus(), ['mFile']);
  await s.page.click('#mHelp .mtitle');
  assert.deepEqual(await openMenus(), ['mHelp'], 'opening one closes the other');
  await s.page.click('#mHelp .mtitle');
  assert.deepEqual(await openMenus(), []);
  await s.page.click('#mContacts .mtitle');
  await s.page.click('#mContacts .lbl');
  assert.deepEqual(await openMenus(), ['mContacts'], 'a heading leaves the menu open');
  await s.page.mouse.click(900, 700);
  assert.deepEqual(await openMenus(), []);
  await s.page.click('#mTools .mtitle');
  const box = await s.page.evaluate(() => {
    const r = document.querySelector('#mTools .dropdown').getBoundingClientRect();
    return { right: r.right, win: document.querySelector('#wList .wbody').getBoundingClientRect().right };
  });
  assert.ok(box.right <= box.win, 'a drop-down stays inside its window');
  await s.page.click('#mSound');
  assert.deepEqual(await openMenus(), []);
  await s.done();
});

test('the sound switch flips from the tray and from the Tools menu, and is not stored', async () => {
  const s = await open(env);
  const state = () => s.page.evaluate(() => [soundOn, document.getElementById('sndBtn').textContent,
    document.getElementById('mSound').classList.contains('on')]);
  await retro(s.page);
  await s.page.click('#sndBtn');
  assert.deepEqual(await state(), [false, '🔇', false]);
  await s.page.click('#mTools .mtitle');
  await s.page.click('#mSound');
  assert.deepEqual(await state(), [true, '🔊', true]);
  await s.page.click('#sndBtn');
  await s.reload();
  assert.deepEqual(await state(), [true, '🔊', true]);
  await s.done();
});

test('focus stacks the last focused window on top and the taskbar follows', async () => {
  const s = await open(env);
  await retro(s.page);
  const tasks = () => s.page.evaluate(() => [...document.querySelectorAll('#tasks .task')].map(t => t.textContent + (t.classList.contains('on') ? '*' : '')));
  assert.deepEqual(await tasks(), ['Zopiru*']);
  await s.page.evaluate(() => showWin(document.getElementById('wFont')));
  const z = await s.page.evaluate(() => ['wList', 'wFont'].map(id => +document.getElementById(id).style.zIndex || 0));
  assert.ok(z[1] > z[0]);
  assert.deepEqual(await tasks(), ['Zopiru'], 'dialogs have no task button; the list is no longer active');
  await s.page.click('#tasks .task');
  assert.equal(await s.page.evaluate(() => document.querySelector('.win.active').id), 'wList', 'a visible inactive window is focused');
  await s.page.click('#tasks .task');
  assert.equal(await s.page.locator('#wList').isHidden(), true, 'the active window is minimised');
  assert.deepEqual(await tasks(), ['Zopiru']);
  await s.page.click('#tasks .task');
  assert.equal(await s.page.locator('#wList').isVisible(), true, 'a hidden window is shown');
  assert.deepEqual(await tasks(), ['Zopiru*']);
  await s.page.evaluate(() => showWin(document.getElementById('wFont')));
  await s.page.click('#wList .menubar', { position: { x: 200, y: 5 } });
  assert.equal(await s.page.evaluate(() => document.querySelector('.win.active').id), 'wList', 'a press in a window focuses it');
  await s.done();
});

test('task buttons follow the layout and the shown conversation, with names as text; closing the conversation window ends it', async () => {
  const s = await open(env);
  await retro(s.page);
  // Stand-ins for the conversation's state and the layout.
  await s.page.evaluate(() => {
    byId = id => (id === 'kevin93' ? { id, name: '<b>Kév</b>' } : null);
    window.redrawn = [];
    renderTabs = () => redrawn.push('tabs');
    renderContacts = () => redrawn.push('contacts');
  });
  const cases = [
    ['unified', [], null, ['Zopiru']],
    ['unified', ['kevin93'], 'kevin93', ['Zopiru - <b>Kév</b>']],
    ['split', [], null, ['Zopiru']],
    ['split', ['kevin93'], null, ['Zopiru']],
    ['split', ['kevin93'], 'kevin93', ['Zopiru', '<b>Kév</b> - Conversation']],
  ];
  for (const [mode, open, cur, want] of cases) {
    const got = await s.page.evaluate(([m, t, c]) => {
      layout = m;
      tabs = t;
      current = c;
      renderTasks();
      return [...document.querySelectorAll('#tasks .task')].map(b => [b.textContent, b.querySelector('span b') === null]);
    }, [mode, open, cur]);
    assert.deepEqual(got, want.map(label => [label, true]), `${mode} ${open} ${cur}`);
  }
  const closed = await s.page.evaluate(() => {
    const chat = document.getElementById('wChat');
    showWin(chat);
    document.getElementById('emoPanel').hidden = false;
    chat.querySelector('.tb.close').click();
    return [tabs, current, document.getElementById('emoPanel').hidden, chat.hidden, redrawn,
      [...document.querySelectorAll('#tasks .task')].map(b => b.textContent)];
  });
  assert.deepEqual(closed, [[], null, true, true, ['tabs', 'contacts'], ['Zopiru']]);
  await s.done();
});

test('title-bar buttons minimise, maximise and close; the native shell hides minimise and the list close', async () => {
  const s = await open(env);
  const visible = sel => s.page.locator(sel).isVisible();
  // Drawn inside the native shell, as after a refused real chat window.
  await s.page.evaluate(() => document.getElementById('wList').classList.remove('fill'));
  assert.deepEqual([await visible('#wList .tb.min'), await visible('#wList .tb.max'), await visible('#wList .tb.close')], [false, true, false]);
  await retro(s.page);
  await s.page.click('#wList .tb.max');
  assert.deepEqual(await s.page.locator('#wList').boundingBox(), { x: 0, y: 0, width: 1280, height: 770 });
  await s.page.click('#wList .tb.max');
  assert.deepEqual(await s.page.locator('#wList').boundingBox(), { x: 40, y: 28, width: 310, height: 590 });
  await s.page.click('#wList .tb.min');
  assert.equal(await visible('#wList'), false);
  await s.page.evaluate(() => showWin(document.getElementById('wList')));
  await s.page.click('#wList .tb.close');
  assert.equal(await visible('#wList'), false);
  await s.done();
});

test('dragging moves by the pointer, never above the top, and not when maximised, a dialog, on a button or narrow', async () => {
  const s = await open(env);
  await retro(s.page);
  const drag = async (sel, from, dx, dy) => {
    const b = await s.page.locator(sel + ' > .titlebar').boundingBox();
    const x = b.x + (from === 'button' ? b.width - 10 : 60), y = b.y + 10;
    await s.page.mouse.move(x, y);
    await s.page.mouse.down();
    await s.page.mouse.move(x + dx / 2, y + dy / 2);
    await s.page.mouse.move(x + dx, y + dy);
    await s.page.mouse.up();
    return s.page.evaluate(q => { const w = document.querySelector(q); return [w.offsetLeft, w.offsetTop]; }, sel);
  };
  assert.deepEqual(await drag('#wList', 'title', 100, 50), [140, 78]);
  assert.deepEqual(await drag('#wList', 'title', -200, -300), [-60, 0], 'left has no bound; top stops at 0');
  assert.deepEqual(await drag('#wList', 'button', 100, 100), [-60, 0]);
  await s.page.evaluate(() => document.getElementById('wList').classList.add('max'));
  assert.deepEqual(await drag('#wList', 'title', 100, 100), [0, 0]);
  assert.equal(await s.page.evaluate(() => document.getElementById('wList').style.left), '-60px', 'a maximised window does not drag');
  await s.page.evaluate(() => {
    document.getElementById('wList').classList.remove('max');
    showWin(document.getElementById('wFont'));
  });
  const before = await s.page.evaluate(() => document.getElementById('wFont').getBoundingClientRect().x);
  await drag('#wFont', 'title', 80, 80);
  assert.equal(await s.page.evaluate(() => document.getElementById('wFont').getBoundingClientRect().x), before);
  await s.page.setViewportSize({ width: 600, height: 700 });
  assert.deepEqual(await drag('#wList', 'title', 50, 50), [0, 0], 'a narrow screen pins the window');
  assert.equal(await s.page.evaluate(() => document.getElementById('wList').style.left), '-60px', 'and does not drag it');
  await s.done();
});

test('a double click on a title bar toggles maximising, except on dialogs and buttons', async () => {
  const s = await open(env);
  await retro(s.page);
  const isMax = id => s.page.evaluate(i => document.getElementById(i).classList.contains('max'), id);
  await s.page.dblclick('#wList .ttext');
  assert.equal(await isMax('wList'), true);
  await s.page.dblclick('#wList .ttext');
  assert.equal(await isMax('wList'), false);
  await s.page.evaluate(() => document.querySelector('#wList .tb.max').dispatchEvent(new MouseEvent('dblclick', { bubbles: true })));
  assert.equal(await isMax('wList'), false, 'a double click on a title-bar button is left to the button');
  await s.page.evaluate(() => showWin(document.getElementById('wFont')));
  await s.page.dblclick('#wFont .ttext');
  assert.equal(await isMax('wFont'), false);
  await s.done();
});

test('attention blinks the task button until the window is focused, and asks the shell when unfocused', async () => {
  const s = await open(env, {
    init: () => {
      window.calls = [];
      window.__SHELL_BRIDGE__ = { invoke: (cmd, args) => { if (cmd !== 'update_check') calls.push([cmd, args]); return Promise.resolve(null); } };
    },
  });
  await s.page.evaluate(() => { calls.length = 0; document.hasFocus = () => true; flashChat(); });
  assert.deepEqual(await s.page.evaluate(() => calls), [], 'a focused program needs no flashing');
  await s.page.evaluate(() => { document.hasFocus = () => false; });
  await s.page.evaluate(() => flashChat());
  assert.deepEqual(await s.page.evaluate(() => calls), [['flash', { chat: false }]], 'the native shell flashes the program window');
  assert.equal(await s.page.evaluate(() => chatFlash), false, 'the active window needs no drawn blinking');
  await retro(s.page);
  await s.page.evaluate(() => { calls.length = 0; showWin(document.getElementById('wFont')); flashChat(); });
  assert.deepEqual(await s.page.evaluate(() => calls), [], 'the retro desktop blinks its own task button');
  assert.equal(await s.page.locator('#tasks .task').getAttribute('class'), 'task flash');
  await s.page.evaluate(() => focusWin(document.getElementById('wList')));
  assert.equal(await s.page.locator('#tasks .task').getAttribute('class'), 'task on');
  await s.done();
});

test('while the real chat window is in use, the conversation is shown, hidden and flashed there', async () => {
  const s = await open(env, {
    init: () => {
      window.calls = [];
      window.__SHELL_BRIDGE__ = { invoke: (cmd, args) => { if (cmd !== 'update_check') calls.push([cmd, args]); return Promise.resolve(null); } };
    },
  });
  await retro(s.page);
  // Stand-ins for the layouts: an iframe plays the real chat window.
  await s.page.evaluate(() => {
    const frame = document.createElement('iframe');
    document.body.append(frame);
    window.pop = null;
    window.popOk = false;
    nativeSplit = () => true;
    popDoc = () => pop;
    ensureChatPopup = () => { if (popOk) pop = frame.contentDocument; return popOk; };
    reclaimChat = keep => calls.push(['reclaim', keep]);
    renderLog = () => calls.push(['log']);
    updateStatus = () => calls.push(['status']);
    current = 'kevin93';
  });
  const step = fn => s.page.evaluate(f => {
    calls.length = 0;
    const chat = document.getElementById('wChat');
    const z = chat.style.zIndex;
    new Function(f)();
    return { calls, hidden: chat.hidden, active: chat.classList.contains('active'), restacked: chat.style.zIndex !== z, flash: chatFlash };
  }, fn);
  const idle = { hidden: true, active: false, restacked: false, flash: false };
  assert.deepEqual(await step('showWin(document.getElementById("wChat"))'), { calls: [], ...idle }, 'no real window, nothing shown');
  assert.deepEqual(await step('popOk = true; showWin(document.getElementById("wChat"))'),
    { calls: [['log'], ['status']], ...idle, hidden: false }, 'shown in the real window, without stacking');
  assert.deepEqual(await step('hideWin(document.getElementById("wChat"))'),
    { calls: [['reclaim', false]], ...idle, hidden: false }, 'hiding closes the real window instead');
  assert.deepEqual(await step('pop.hasFocus = () => false; flashChat()'),
    { calls: [['flash', { chat: true }]], ...idle, hidden: false }, 'an unfocused real window flashes');
  assert.deepEqual(await step('pop.hasFocus = () => true; flashChat()'),
    { calls: [], ...idle, hidden: false }, 'a focused one does not');
  await s.done();
});

test('the key guard blocks browser shortcuts and lets editing keys through', async () => {
  const s = await open(env, {
    init: () => {
      window.seen = [];
      addEventListener('keydown', e => seen.push(e.defaultPrevented));
    },
  });
  await startupFocus(s.page);
  await s.page.evaluate(() => {
    const f = document.createElement('textarea');
    f.id = 'fixture';
    document.body.append(f);
  });
  await s.page.focus('#fixture');
  const cases = [
    ['F5', true], ['F7', true], ['F12', true], ['Shift+F5', true],
    ['Control+r', true], ['Control+p', true], ['Control+f', true], ['Control+=', true], ['Control+-', true],
    ['Control+0', true], ['Control+u', true], ['Meta+s', true], ['Control+Shift+I', true], ['Control+Shift+C', true],
    ['Control+Shift+Delete', true], ['Alt+ArrowLeft', true], ['Alt+ArrowRight', true],
    ['Control+c', false], ['Control+v', false], ['Control+x', false], ['Control+a', false], ['Control+z', false],
    ['Control+Shift+Z', false], ['Control+Shift+P', false], ['Alt+ArrowUp', false], ['F1', false], ['a', false], ['Enter', false],
  ];
  for (const [key, blocked] of cases) {
    await s.page.evaluate(() => { seen.length = 0; });
    await s.page.keyboard.press(key);
    assert.equal((await s.page.evaluate(() => seen)).at(-1), blocked, key);
  }
  // Keys a keyboard driver cannot type, as the engine would deliver them.
  const media = await s.page.evaluate(() => ['BrowserBack', 'BrowserForward', 'BrowserRefresh', 'MediaPlayPause'].map(key => {
    const e = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true });
    document.getElementById('fixture').dispatchEvent(e);
    return e.defaultPrevented;
  }));
  assert.deepEqual(media, [true, true, true, false]);
  const wheel = await s.page.evaluate(() => [true, false].map(ctrlKey => {
    const e = new WheelEvent('wheel', { ctrlKey, deltaY: 100, cancelable: true, bubbles: true });
    document.body.dispatchEvent(e);
    return e.defaultPrevented;
  }));
  assert.deepEqual(wheel, [true, false], 'Ctrl with the wheel does not zoom');
  await s.done();
});

// Fixture fields for the text-field menu.
const FIELDS = () => {
  const fields = ['<input id="plain" value="bonjour tout le monde">', '<input id="ro" readonly value="lecture seule">',
    '<input id="box" type="checkbox">', '<textarea id="area">ligne</textarea>', '<input id="off" disabled value="x">',
    '<input id="pw" type="password" value="secret123">'];
  fields.forEach((html, i) => {
    document.body.insertAdjacentHTML('beforeend', html);
    Object.assign(document.body.lastElementChild.style, { position: 'fixed', left: '500px', top: 100 + 60 * i + 'px', zIndex: 99 });
  });
};
const menuState = page => page.evaluate(() => [...document.querySelectorAll('.ctxmenu > div')].map(d => d.textContent + (d.classList.contains('dis') ? '-' : '+')));

test('the text-field menu enables what the field allows; no menu outside text fields', async () => {
  const s = await open(env);
  await startupFocus(s.page);
  await s.page.evaluate(FIELDS);
  const rightClick = async (sel, select) => {
    await s.page.keyboard.press('Escape');
    await s.page.evaluate(([q, range]) => {
      const f = document.querySelector(q);
      f.focus?.();
      if (range) f.setSelectionRange(...range);
    }, [sel, select]);
    // Pressed inside the selection, which a press elsewhere would collapse.
    await s.page.click(sel, { button: 'right', position: { x: 6, y: 6 } });
    return menuState(s.page);
  };
  assert.deepEqual(await rightClick('#plain'), ['Couper-', 'Copier-', 'Coller+', 'Tout sélectionner+']);
  assert.deepEqual(await rightClick('#plain', [0, 7]), ['Couper+', 'Copier+', 'Coller+', 'Tout sélectionner+']);
  assert.deepEqual(await rightClick('#ro', [0, 7]), ['Couper-', 'Copier+', 'Coller-', 'Tout sélectionner+']);
  assert.deepEqual(await rightClick('#area', [0, 3]), ['Couper+', 'Copier+', 'Coller+', 'Tout sélectionner+']);
  assert.deepEqual(await rightClick('#pw', [0, 6]), ['Couper-', 'Copier-', 'Coller+', 'Tout sélectionner+'], 'a password is never copied');
  await s.page.evaluate(() => { closeMenus(document); fieldMenu(document.getElementById('off'), 10, 10); });
  assert.deepEqual(await menuState(s.page), ['Couper-', 'Copier-', 'Coller-', 'Tout sélectionner+'], 'a disabled field');
  assert.deepEqual(await rightClick('#box'), [], 'a checkbox opens no menu');
  assert.deepEqual(await rightClick('#wList .menubar'), [], 'outside fields no menu opens');
  const flagged = await s.page.evaluate(() => {
    const f = document.getElementById('plain');
    f.addEventListener('contextmenu', e => { e.zopiruMenu = true; }, { once: true });
    const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 5, clientY: 5 });
    f.dispatchEvent(e);
    return [e.defaultPrevented, document.querySelectorAll('.ctxmenu').length];
  });
  assert.deepEqual(flagged, [true, 0], 'a menu opened by the page itself is left alone, the engine menu still cancelled');
  await s.page.click('#plain', { button: 'right' });
  await s.page.keyboard.press('Escape');
  assert.deepEqual(await menuState(s.page), [], 'Escape closes the menu');
  await s.done();
});

test('a field moved into another guarded document keeps its text-field menu there', async () => {
  const s = await open(env);
  await s.page.evaluate(() => {
    // As the conversation block does when it moves into the real chat window.
    const frame = document.createElement('iframe');
    frame.id = 'fixframe';
    frame.style.cssText = 'position:fixed;left:0;top:0;width:400px;height:300px;z-index:200000;border:0';
    document.body.append(frame);
    const input = document.getElementById('input');
    input.value = 'bonjour';
    input.style.cssText = 'position:fixed;left:20px;top:20px;width:200px;height:60px';
    frame.contentDocument.body.append(input);
    guardDoc(frame.contentDocument);
  });
  await s.page.mouse.click(60, 40, { button: 'right' });
  const inner = s.page.frameLocator('#fixframe');
  assert.deepEqual(await inner.locator('.ctxmenu > div').allTextContents(), ['Couper', 'Copier', 'Coller', 'Tout sélectionner']);
  await inner.locator('.ctxmenu >> text=Tout sélectionner').click();
  assert.deepEqual(await inner.locator('#input').evaluate(f => [f.selectionStart, f.selectionEnd]), [0, 7]);
  assert.equal(await inner.locator('.ctxmenu').count(), 0);
  await s.done();
});

test('the text-field menu stays 4 px inside the viewport', async () => {
  const s = await open(env, { viewport: { width: 800, height: 600 } });
  await s.page.evaluate(FIELDS);
  await s.page.evaluate(() => fieldMenu(document.getElementById('plain'), 799, 599));
  const r = await s.page.evaluate(() => document.querySelector('.ctxmenu').getBoundingClientRect().toJSON());
  assert.equal(r.right, 796);
  assert.equal(r.bottom, 596);
  await s.page.evaluate(() => { closeMenus(document); fieldMenu(document.getElementById('plain'), 30, 40); });
  const r2 = await s.page.evaluate(() => document.querySelector('.ctxmenu').getBoundingClientRect().toJSON());
  assert.deepEqual([r2.left, r2.top], [30, 40]);
  await s.done();
});

// The menu's actions end when the clipboard answers: `read` is taken again until it gives
// `expected` or two seconds have passed, and its last value is what the test checks.
async function settled(read, expected) {
  const until = Date.now() + 2000;
  let got = await read();
  while (!isDeepStrictEqual(got, expected) && Date.now() < until) {
    await new Promise(ok => setTimeout(ok, 20));
    got = await read();
  }
  return got;
}

test('the text-field menu copies, cuts, pastes and selects all', async () => {
  const s = await open(env, { permissions: ['clipboard-read', 'clipboard-write'] });
  await startupFocus(s.page);
  await s.page.evaluate(FIELDS);
  await s.page.evaluate(() => {
    window.inputs = 0;
    document.addEventListener('input', () => inputs++);
  });
  // Chooses `label` over the selection `select`, then reads `pick` of the field and clipboard.
  const choose = async (label, select, pick, expected) => {
    await s.page.evaluate(sel => {
      const f = document.getElementById('plain');
      f.focus();
      f.setSelectionRange(...sel);
    }, select);
    await s.page.click('#plain', { button: 'right', position: { x: 6, y: 6 } });
    await s.page.click(`.ctxmenu >> text=${label}`);
    return settled(async () => pick(await s.page.evaluate(async () => {
      const f = document.getElementById('plain');
      return { value: f.value, sel: [f.selectionStart, f.selectionEnd], clip: await navigator.clipboard.readText(), inputs, focused: document.activeElement === f };
    })), expected);
  };
  const cases = [
    ['Copier', [0, 7], r => [r.clip, r.value, r.inputs, r.focused], ['bonjour', 'bonjour tout le monde', 0, true]],
    ['Couper', [0, 8], r => [r.clip, r.value, r.inputs], ['bonjour ', 'tout le monde', 1]],
    ['Coller', [0, 4], r => [r.value, r.sel, r.inputs], ['bonjour  le monde', [8, 8], 2]],
    ['Tout sélectionner', [0, 0], r => r.sel, [0, 17]],
  ];
  for (const [label, select, pick, expected] of cases) {
    assert.deepEqual(await choose(label, select, pick, expected), expected, label);
  }
  await s.done();
});

test('without clipboard access, pasting tells the user to use Ctrl+V and cutting needs the copy command', async () => {
  const s = await open(env);
  await startupFocus(s.page);
  await s.page.evaluate(() => {
    window.toasts = [];
    toast = html => toasts.push(html);
  });
  await s.page.evaluate(FIELDS);
  await s.page.evaluate(() => {
    Object.defineProperty(navigator, 'clipboard', {
      value: { readText: () => Promise.reject(new Error('refusé')), writeText: () => Promise.reject(new Error('refusé')) },
    });
  });
  await s.page.click('#plain', { button: 'right' });
  await s.page.click('.ctxmenu >> text=Coller');
  await s.page.waitForFunction(() => toasts.length);
  assert.deepEqual(await s.page.evaluate(() => [toasts, document.getElementById('plain').value]),
    [['Pour coller, utilise <b>Ctrl+V</b>.'], 'bonjour tout le monde']);
  // The engine's copy command as the fallback, refused then accepted.
  for (const [copies, value] of [[false, 'bonjour tout le monde'], [true, 'tout le monde']]) {
    await s.page.evaluate(ok => {
      document.execCommand = () => ok;
      const f = document.getElementById('plain');
      f.focus();
      f.setSelectionRange(0, 8);
    }, copies);
    await s.page.click('#plain', { button: 'right', position: { x: 6, y: 6 } });
    await s.page.click('.ctxmenu >> text=Couper');
    assert.equal(await settled(() => s.page.evaluate(() => document.getElementById('plain').value), value), value, `copy command ${copies}`);
  }
  await s.done();
});

test('the clock shows hours and minutes every 15 s; tips turn every 9 s and start over', async () => {
  const s = await open(env, { clock: new Date(2024, 4, 6, 9, 5, 40), paused: new Date(2024, 4, 6, 9, 5, 50) });
  const read = () => s.page.evaluate(() => [document.getElementById('clock').textContent, document.getElementById('tip').textContent]);
  const tips = await s.page.evaluate(() => TIPS);
  assert.equal(tips.length, 10);
  assert.deepEqual(await read(), ['09:05', 'Astuce : double-clique sur un contact pour discuter.']);
  await s.page.clock.runFor(9000);
  assert.deepEqual(await read(), ['09:05', tips[1]]);
  await s.page.clock.runFor(9000);
  assert.deepEqual(await read(), ['09:06', tips[2]]);
  await s.page.clock.runFor(8 * 9000);
  assert.deepEqual(await read(), ['09:07', tips[0]], 'after the last tip the first comes back');
  await s.done();
});

test('shared helpers: esc, escRe, pick, rnd, narrow, $ and native', async () => {
  const s = await open(env);
  const r = await s.page.evaluate(async () => {
    const escRes = [esc(`<a href="x">Tom & 'Jo'</a>`), esc(42), escRe('a.b*c+d?e^f$g{h}i(j)k|l[m]n\\o-p')];
    const re = new RegExp(escRe(':-) (*) [x]'));
    const picks = new Set(Array.from({ length: 200 }, () => pick(['a', 'b', 'c'])));
    const rnds = Array.from({ length: 500 }, () => rnd(2, 3));
    const nothing = native('flash', { chat: true });
    window.__SHELL_BRIDGE__ = { invoke: (c, a) => (c === 'boom' ? (() => { throw new Error('x'); })() : c === 'no' ? Promise.reject('refusé') : Promise.resolve({ c, a })) };
    return {
      escRes, matched: re.test('ok :-) (*) [x]'), picks: [...picks].sort(), rndOk: rnds.every(v => v >= 2 && v < 3),
      nothing: nothing === undefined, thrown: native('boom') === undefined,
      ok: await native('main_size', { width: 1 }), refused: await native('no').catch(e => 'rejected: ' + e),
      found: $('#wList')?.id, missing: $('#nowhere'), narrow: narrow(),
    };
  });
  assert.deepEqual(r.escRes, ['&lt;a href=&quot;x&quot;&gt;Tom &amp; &#39;Jo&#39;&lt;/a&gt;', '42',
    'a\\.b\\*c\\+d\\?e\\^f\\$g\\{h\\}i\\(j\\)k\\|l\\[m\\]n\\\\o-p']);
  assert.equal(r.matched, true);
  assert.deepEqual(r.picks, ['a', 'b', 'c']);
  assert.equal(r.rndOk, true);
  assert.deepEqual([r.nothing, r.thrown], [true, true], 'without a bridge, or when it throws, nothing comes back');
  assert.deepEqual(r.ok, { c: 'main_size', a: { width: 1 } });
  assert.equal(r.refused, 'rejected: refusé');
  assert.deepEqual([r.found, r.missing, r.narrow], ['wList', null, false]);
  await s.page.setViewportSize({ width: 700, height: 600 });
  assert.equal(await s.page.evaluate(() => narrow()), true);
  await s.done();
});

test('delegated chat handlers run in order on any document they are bound to', async () => {
  const s = await open(env);
  const r = await s.page.evaluate(() => {
    const log = [];
    onChat('click', '.fixbtn', (e, el) => log.push('first ' + el.id));
    onChat('click', '#fixwrap', (e, el) => log.push('wrap ' + el.id));
    onChat('input', '.fixbtn', () => log.push('never'));
    const frame = document.createElement('iframe');
    document.body.append(frame);
    const other = frame.contentDocument;
    other.body.innerHTML = '<div id="fixwrap"><button class="fixbtn" id="b2"><span>x</span></button></div>';
    bindChatEvents(other);
    other.querySelector('span').click();
    other.body.firstChild.dispatchEvent(new Event('click', { bubbles: true }));
    let refused = false;
    try { onChat('mouseover', 'x', () => {}); } catch { refused = true; }
    return { log, refused };
  });
  assert.deepEqual(r.log, ['first b2', 'wrap fixwrap', 'wrap fixwrap']);
  assert.equal(r.refused, true);
  await s.done();
});

test('a window answers the liveness probe', async () => {
  const s = await open(env);
  const ok = await s.page.evaluate(() => {
    const detail = { ok: false };
    document.getElementById('wChat').dispatchEvent(new CustomEvent('zopiru-alive', { detail }));
    return detail.ok;
  });
  assert.equal(ok, true);
  await s.done();
});
