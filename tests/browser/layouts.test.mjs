// The layouts (unified, split) in the native shell and on the retro desktop, the real chat
// window that the split layout opens in the native shell, its close hook, and the fallback
// when window.open is refused.
import test from 'node:test';
import assert from 'node:assert/strict';
import { suite, screenshot } from './lib/harness.mjs';
import { signedIn, takeCalls } from './lib/session.mjs';

const env = suite(test);

// The shell's bridge, recording the window commands (not the update checks, which a slow run can
// reach); with `refuse`, window.open answers nothing.
function shellDouble(refused) {
  window.native_calls = [];
  window.__SHELL_BRIDGE__ = {
    invoke: (cmd, args) => {
      if (cmd !== 'update_check') native_calls.push([cmd, args]);
      return Promise.resolve(null);
    },
  };
  window.opened = 0;
  const open = window.open.bind(window);
  window.open = (...a) => { opened += 1; return refused ? null : open(...a); };
}
// Signed in, with what the start-up and the sign-in asked of the shell forgotten.
async function start({ refuse = false, ...options } = {}) {
  const s = await signedIn(env, { ...options, init: `(${shellDouble})(${refuse})` });
  await s.page.evaluate(() => { native_calls.length = 0; });
  return s;
}
const nativeCalls = page => page.evaluate(() => native_calls.splice(0));

// Where the conversation is and what shows, from the main page's side.
const where = page => page.evaluate(() => {
  const chat = document.getElementById('wChat') ? 'main' : popDoc()?.getElementById('wChat') ? 'popup' : 'lost';
  const pane = $('#chatPane').parentElement;
  const list = document.getElementById('wList');
  return {
    chat,
    pane: pane.classList.contains('dock') ? 'dock' : pane.closest('.win').id,
    list: ['fill', 'unified', 'max'].filter(c => list.classList.contains(c)).join(' '),
    chatHidden: $('#wChat').hidden,
    layout, tabs: [...tabs], current,
    menu: [...document.querySelectorAll('.dropdown [data-layout].on')].map(i => i.dataset.layout),
  };
});
// Resolves with the popup once the page has opened it.
const popupOf = async (s, act) => {
  const [popup] = await Promise.all([s.page.waitForEvent('popup'), act()]);
  return popup;
};
// Signed in, in the split layout, with these conversations open in the real window.
async function splitWith(...ids) {
  const s = await start();
  await s.page.evaluate(() => setLayout('split'));
  const popup = await popupOf(s, () => s.page.evaluate(list => { for (const id of list) openChat(id); }, ids));
  await nativeCalls(s.page);
  return { s, popup };
}
// Resolves once `act` has closed the popup.
const closing = (popup, act) => Promise.all([popup.waitForEvent('close'), act()]);
// Clicks `sel` in the popup, a click that closes it, and resolves once it is closed. The browser
// may drop the window before it has confirmed the click, which then fails as "target closed":
// the close is the state to wait for, not the confirmation.
async function clickToClose(popup, sel) {
  const closed = popup.waitForEvent('close');
  await popup.click(sel).catch(e => {
    if (!popup.isClosed()) throw e;
  });
  await closed;
}

test('native shell: split opens the real window for a current conversation, unified brings it home', async () => {
  const s = await start();
  await s.page.evaluate(() => { openChat('alice'); openChat('bob'); });
  assert.deepEqual(await where(s.page), {
    chat: 'main', pane: 'dock', list: 'fill unified', chatHidden: true,
    layout: 'unified', tabs: ['alice', 'bob'], current: 'bob', menu: ['unified'],
  });
  await nativeCalls(s.page);

  const popup = await popupOf(s, () => s.page.click('#ctabs [data-layout="split"]'));
  assert.deepEqual(await nativeCalls(s.page), [['main_size', { width: 340, height: 680 }]]);
  assert.deepEqual(await where(s.page), {
    chat: 'popup', pane: 'wChat', list: 'fill', chatHidden: false,
    layout: 'split', tabs: ['alice', 'bob'], current: 'bob', menu: ['split'],
  });
  const doc = await popup.evaluate(() => ({
    lang: document.documentElement.lang,
    charset: document.characterSet,
    title: document.title,
    body: [document.body.className, document.body.dataset.zopiru],
    root: ['os', 'theme', 'shell'].map(k => document.documentElement.dataset[k]),
    styles: document.querySelectorAll('style').length,
    chat: [...document.getElementById('wChat').classList].join(' '),
    shown: [...document.querySelectorAll('#ctabs .ctab')].map(t => t.textContent),
    log: document.getElementById('log').textContent,
    covers: (r => [r.x, r.y, r.width, r.height])(document.getElementById('wChat').getBoundingClientRect()),
    size: [innerWidth, innerHeight],
    titlebar: getComputedStyle(document.querySelector('#wChat > .titlebar')).display,
  }));
  assert.deepEqual({ ...doc, covers: undefined, size: undefined }, {
    lang: 'fr', charset: 'UTF-8', title: 'Bob - Conversation', body: ['popup', '1'],
    root: ['xp', 'blue', 'native'], styles: 1, chat: 'win fill active', shown: ['Alice×', 'Bob×'],
    log: '', titlebar: 'none', covers: undefined, size: undefined,
  });
  assert.deepEqual(doc.covers, [0, 0, ...doc.size], 'the conversation covers the real window');
  assert.equal(await s.page.evaluate(() => document.getElementById('chatTitle') === null && $('#chatTitle').textContent),
    'Bob - Conversation');

  // The conversation works where it now lives: the tabs, the input and its keys, the guard.
  await popup.click('#ctabs .ctab[data-id="alice"]');
  assert.equal(await popup.title(), 'Alice - Conversation');
  await popup.fill('#input', 'depuis la fenêtre');
  await popup.press('#input', 'Enter');
  assert.deepEqual((await takeCalls(s.page)).payloads, [['alice', { kind: 'typing' }], ['alice', { kind: 'text', text: 'depuis la fenêtre', font: { family: 'Tahoma', color: '#000080', bold: false, italic: false } }]]);
  assert.match(await popup.locator('#log').textContent(), /dit :depuis la fenêtre/);
  const blocked = await popup.evaluate(() => {
    const e = new KeyboardEvent('keydown', { key: 'F5', bubbles: true, cancelable: true });
    document.getElementById('input').dispatchEvent(e);
    return e.defaultPrevented;
  });
  assert.equal(blocked, true, 'the guard holds in the real window');
  await popup.click('#emoBtn');
  assert.equal(await popup.locator('#emoPanel').isVisible(), true);
  await popup.click('#log');
  assert.equal(await popup.locator('#emoPanel').isVisible(), false, 'a press elsewhere closes the panel');
  await screenshot(popup, 'layout-split-chat-window');
  await screenshot(s.page, 'layout-split-list');

  // Unified: the window closes, the conversation comes back with its tabs, the program window grows.
  await clickToClose(popup, '#ctabs [data-layout="unified"]');
  assert.deepEqual(await nativeCalls(s.page), [['main_size', { width: 1150, height: 760 }]]);
  assert.deepEqual(await where(s.page), {
    chat: 'main', pane: 'dock', list: 'fill unified', chatHidden: true,
    layout: 'unified', tabs: ['alice', 'bob'], current: 'alice', menu: ['unified'],
  });
  assert.match(await s.page.locator('#log').textContent(), /depuis la fenêtre/);
  await screenshot(s.page, 'layout-unified');
  await s.done();
});

test('native split: no window without a conversation, one for the first conversation, gone with the last tab', async () => {
  const s = await start();
  await s.page.evaluate(() => setLayout('split'));
  assert.deepEqual(await s.page.evaluate(() => [opened, popDoc()]), [0, null]);
  assert.deepEqual(await nativeCalls(s.page), [['main_size', { width: 340, height: 680 }]]);

  const popup = await popupOf(s, () => s.page.evaluate(() => openChat('carol')));
  assert.equal(await popup.title(), 'Carol - Conversation');
  await s.page.evaluate(() => openChat('alice'));
  assert.equal(await s.page.evaluate(() => opened), 1, 'a second conversation joins the same window');
  await popup.click('#ctabs .ctab[data-id="alice"] [data-close]');
  assert.equal(popup.isClosed(), false);
  await clickToClose(popup, '#ctabs .ctab[data-id="carol"] [data-close]');
  assert.deepEqual(await where(s.page), {
    chat: 'main', pane: 'wChat', list: 'fill', chatHidden: true,
    layout: 'split', tabs: [], current: null, menu: ['split'],
  });
  assert.deepEqual(await nativeCalls(s.page), [], 'no close of its own asked of the shell');
  await s.done();
});

test('the close hook closes every conversation and the chat windows; the next conversation opens a new window', async () => {
  const { s, popup } = await splitWith('alice', 'bob');
  // As the native side calls it when the real window's close button is pressed.
  await closing(popup, () => s.page.evaluate(() => window.__zopiruCloseChat && window.__zopiruCloseChat()));
  assert.deepEqual(await nativeCalls(s.page), [['close_chat_windows', {}]]);
  assert.deepEqual(await where(s.page), {
    chat: 'main', pane: 'wChat', list: 'fill', chatHidden: true,
    layout: 'split', tabs: [], current: null, menu: ['split'],
  });

  // Without a window (its own closing asks again), and when taking the conversation back fails.
  await s.page.evaluate(() => window.__zopiruCloseChat());
  assert.deepEqual(await nativeCalls(s.page), [['close_chat_windows', {}]]);
  const again = await popupOf(s, () => s.page.evaluate(() => openChat('bob')));
  assert.equal(await again.title(), 'Bob - Conversation');
  const threw = await s.page.evaluate(() => {
    const real = closeConversations;
    closeConversations = () => { throw new Error('panne'); };
    try {
      window.__zopiruCloseChat();
      return false;
    } catch {
      return true;
    } finally {
      closeConversations = real;
    }
  });
  assert.equal(threw, false, 'the hook never throws');
  assert.deepEqual(await nativeCalls(s.page), [['close_chat_windows', {}]]);
  await s.done();
});

test('the real window closed or unloaded behind the page\'s back gives the conversation back; a rewritten document is mounted again', async () => {
  const opened = await splitWith('alice');
  const s = opened.s;
  let popup = opened.popup;

  // The blank page loaded again over the written one: the watch writes and mounts it again.
  await popup.evaluate(() => { document.open(); document.write('<!doctype html><title>vide</title>'); document.close(); });
  await popup.waitForFunction(() => document.body?.dataset.zopiru === '1' && !!document.getElementById('wChat'));
  assert.equal(await popup.title(), 'Alice - Conversation');
  assert.deepEqual((await where(s.page)).tabs, ['alice']);
  await popup.fill('#input', 'encore là');
  await popup.press('#input', 'Enter');
  assert.deepEqual((await takeCalls(s.page)).payloads.map(([, p]) => p.kind), ['typing', 'text'], 'the controls are wired in the new document');

  // Closed by something else than the page: every conversation ends, the layout stays split.
  await popup.close();
  await s.page.waitForFunction(() => chatPop === null && document.getElementById('wChat') !== null);
  assert.deepEqual(await where(s.page), {
    chat: 'main', pane: 'wChat', list: 'fill', chatHidden: true,
    layout: 'split', tabs: [], current: null, menu: ['split'],
  });
  popup = await popupOf(s, () => s.page.evaluate(() => openChat('bob')));
  await closing(popup, () => s.page.evaluate(() => reclaimChat(false)));
  assert.equal(await s.page.evaluate(() => popDoc()), null);
  await s.done();
});

test('looks and dark mode follow into the real window at once', async () => {
  const { s, popup } = await splitWith('alice');
  const root = () => popup.evaluate(() => {
    const r = document.documentElement;
    return [r.dataset.os, r.dataset.theme, r.dataset.shell, r.hasAttribute('data-dark'), getComputedStyle(document.getElementById('log')).backgroundColor];
  });
  await s.page.evaluate(() => { applyTheme('seven', 'blue'); applyDark(true); });
  assert.deepEqual(await root(), ['seven', 'blue', 'native', true, 'rgb(27, 30, 37)']);
  await s.page.evaluate(() => { applyTheme('xp', 'olive'); applyDark(false); });
  assert.deepEqual(await root(), ['xp', 'olive', 'native', false, 'rgb(255, 255, 255)']);
  await s.done();
});

test('the retro desktop: the real window comes home with its tabs, the drawn one shows again; back to native reopens it', async () => {
  const { s, popup } = await splitWith('alice', 'bob');
  await s.page.click('#mTools .mtitle');
  await closing(popup, () => s.page.click('#mShell'));
  assert.deepEqual(await where(s.page), {
    chat: 'main', pane: 'wChat', list: '', chatHidden: true,
    layout: 'split', tabs: ['alice', 'bob'], current: 'bob', menu: ['split'],
  });
  assert.deepEqual(await s.page.evaluate(() => [document.documentElement.dataset.shell,
    document.getElementById('mShell').classList.contains('on'),
    [...document.querySelectorAll('#tasks .task')].map(t => t.textContent + (t.classList.contains('on') ? '*' : ''))]),
  ['retro', true, ['Zopiru*', 'Bob - Conversation']]);
  assert.deepEqual(await nativeCalls(s.page), [], 'no size asked of the program window');

  // The task button shows the drawn conversation window, whose buttons are wired once.
  await s.page.click('#tasks .task:nth-child(2)');
  assert.equal(await s.page.locator('#wChat').isVisible(), true);
  await s.page.click('#wChat .tb.max');
  assert.equal(await s.page.evaluate(() => document.getElementById('wChat').classList.contains('max')), true);
  await s.page.click('#wChat .tb.max');
  await screenshot(s.page, 'layout-retro-split');

  const reopened = await popupOf(s, async () => {
    await s.page.click('#mTools .mtitle');
    await s.page.click('#mShell');
  });
  assert.deepEqual(await nativeCalls(s.page), [['main_size', { width: 340, height: 680 }]]);
  assert.equal(await reopened.title(), 'Bob - Conversation');
  assert.deepEqual((await where(s.page)).tabs, ['alice', 'bob']);
  await s.done();
});

test('the layouts on the retro desktop: unified widens a small list window, split draws both windows', async () => {
  const s = await start({ ui: { retro: true }, viewport: { width: 1280, height: 800 } });
  const box = sel => s.page.evaluate(q => { const w = document.querySelector(q); return [w.offsetLeft, w.offsetTop, w.offsetWidth, w.offsetHeight]; }, sel);
  assert.deepEqual(await box('#wList'), [40, 28, 940, 620], 'widened to min(940, 1220) × min(620, 710)');
  await s.page.evaluate(() => { document.getElementById('wList').style.width = '800px'; setLayout('unified'); });
  assert.equal((await box('#wList'))[2], 800, 'a list window 700 px or wider keeps its size');

  await s.page.evaluate(() => setLayout('split'));
  assert.deepEqual(await box('#wList'), [40, 28, 310, 590]);
  assert.deepEqual(await s.page.evaluate(() => [document.querySelector('.win.active').id, document.getElementById('wChat').hidden]), ['wList', true]);
  await s.page.evaluate(() => openChat('alice'));
  await s.page.evaluate(() => { const l = document.getElementById('wList'); l.style.left = '100px'; l.style.top = '50px'; setLayout('split'); });
  assert.deepEqual(await box('#wChat'), [435, 80, 560, 500], '335 px right of and 30 px below the list');
  assert.deepEqual(await s.page.evaluate(() => [opened, document.querySelector('.win.active').id]), [0, 'wChat']);
  assert.deepEqual(await nativeCalls(s.page), [], 'the retro desktop asks no size of the program window');

  await s.page.setViewportSize({ width: 600, height: 500 });
  await s.page.evaluate(() => { document.getElementById('wList').classList.add('max'); setLayout('unified'); });
  assert.deepEqual(await s.page.evaluate(() => document.getElementById('wList').style.width), '310px', 'a maximised list window keeps its size');
  await s.page.evaluate(() => { document.getElementById('wList').classList.remove('max'); setLayout('unified'); });
  assert.deepEqual(await s.page.evaluate(() => [document.getElementById('wList').style.width, document.getElementById('wList').style.height]), ['540px', '410px']);
  await s.page.evaluate(() => { document.getElementById('wList').style.width = '200px'; setLayout('unified'); });
  await s.page.setViewportSize({ width: 300, height: 300 });
  await s.page.evaluate(() => { document.getElementById('wList').style.width = '200px'; setLayout('unified'); });
  assert.deepEqual(await s.page.evaluate(() => [document.getElementById('wList').style.width, document.getElementById('wList').style.height]), ['310px', '400px'], 'never below 310 × 400');
  await s.done();
});

test('a refused window.open: one notice, then drawn windows inside the program window without trying again', async () => {
  const s = await start({ refuse: true });
  await s.page.evaluate(() => { openChat('alice'); setLayout('split'); });
  assert.deepEqual(await s.page.evaluate(() => [opened, popupsOk, [...document.querySelectorAll('#toasts .toast .txt')].map(t => t.textContent)]),
    [1, false, ['Impossible d\'ouvrir une fenêtre séparée : la conversation reste ici.']]);
  assert.deepEqual(await nativeCalls(s.page), [['main_size', { width: 340, height: 680 }]], 'the size asked before the refusal stays asked');
  const drawn = () => s.page.evaluate(() => {
    const box = w => [w.offsetLeft, w.offsetTop, w.offsetWidth, w.offsetHeight];
    const list = document.getElementById('wList'), chat = document.getElementById('wChat');
    return { list: box(list), fill: list.classList.contains('fill'), chat: chat.hidden ? null : box(chat),
      titlebar: getComputedStyle(list.querySelector('.titlebar')).display, taskbar: getComputedStyle(document.getElementById('taskbar')).display };
  });
  assert.deepEqual(await drawn(), { list: [40, 28, 310, 590], fill: false, chat: [375, 58, 560, 500], titlebar: 'flex', taskbar: 'none' });
  await screenshot(s.page, 'layout-split-refused');

  await s.page.evaluate(() => setLayout('unified'));
  assert.equal(await s.page.evaluate(() => document.getElementById('wList').classList.contains('fill')), true, 'unified fills again');
  await s.page.evaluate(() => { setLayout('split'); closeTab('alice'); openChat('bob'); });
  assert.deepEqual(await s.page.evaluate(() => [opened, document.querySelectorAll('#toasts .toast').length]), [1, 1]);
  assert.equal((await drawn()).chat !== null, true);
  await s.done();
});

test('the shell at start follows the stored preference, native when none', async () => {
  for (const [ui, shell, on, fill] of [[undefined, 'native', false, true], [{ retro: false }, 'native', false, true], [{ retro: true }, 'retro', true, false]]) {
    const s = await start({ ui });
    assert.deepEqual(await s.page.evaluate(() => [document.documentElement.dataset.shell,
      document.getElementById('mShell').classList.contains('on'), document.getElementById('wList').classList.contains('fill')]),
    [shell, on, fill], JSON.stringify(ui));
    await s.done();
  }
});
