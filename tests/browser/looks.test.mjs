// Looks and themes: root attributes, the custom properties they select, the stored display
// preferences, message colours in dark mode, and a screenshot of each look.
import test from 'node:test';
import assert from 'node:assert/strict';
import { suite, open, screenshot } from './lib/harness.mjs';

const env = suite(test);

const rootState = page => page.evaluate(() => {
  const root = document.documentElement;
  const css = getComputedStyle(root);
  const prop = n => css.getPropertyValue(n).trim();
  return {
    os: root.dataset.os, theme: root.dataset.theme, dark: root.hasAttribute('data-dark'),
    barh: prop('--barh'), frame: prop('--frame'), hdr1: prop('--hdr1'), hdr2: prop('--hdr2'), hdrline: prop('--hdrline'),
    grp: prop('--grp'), tb: prop('--tb'), scheme: css.colorScheme,
    on: [...document.querySelectorAll('.dropdown .on')].map(e => e.textContent),
    taskbar: getComputedStyle(document.getElementById('taskbar')).display,
  };
});

const setRoot = (page, attrs) => page.evaluate(a => {
  const root = document.documentElement;
  for (const [k, v] of Object.entries(a)) {
    if (v === null) root.removeAttribute(k);
    else root.setAttribute(k, v);
  }
}, attrs);

test('without stored preferences the page has the xp look in blue, light, in the native shell', async () => {
  const s = await open(env);
  const st = await rootState(s.page);
  assert.equal(st.os, 'xp');
  assert.equal(st.theme, 'blue');
  assert.equal(st.dark, false);
  assert.equal(st.barh, '0px');
  assert.equal(st.taskbar, 'none');
  assert.equal(st.frame, '#0a46e0');
  assert.deepEqual(st.on, ['Windows XP – Bleu', 'Fenêtre unique (regroupée)', 'Sons activés', 'Garder l\'historique sur cet ordinateur']);
  await s.done();
});

// Every theme property as the style sheet must declare it, blue, olive and silver in that order.
const THEME_PROPS = {
  '--tb': ['linear-gradient(180deg,#0997ff 0%,#0053ee 8%,#0050ee 40%,#0066ff 88%,#0066ff 93%,#005bff 95%,#003dd7 96%,#003dd7 100%)',
    'linear-gradient(180deg,#c6d79a 0%,#94ab65 8%,#8aa25b 40%,#9cb56b 88%,#86a056 95%,#6c8546 100%)',
    'linear-gradient(180deg,#ffffff 0%,#e3e3ec 8%,#cfd0de 40%,#dcdde8 88%,#c2c3d4 95%,#a3a4ba 100%)'],
  '--tbtext': ['#fff', '#fff', '#1e1e2a'],
  '--tbshadow': ['#0f1089', '#4b5e2a', '#fff'],
  '--frame': ['#0a46e0', '#7d9c56', '#aeb0c6'],
  '--btn': ['linear-gradient(180deg,#6ea6ff,#2763e6 55%,#3a78f5)', 'linear-gradient(180deg,#c3d69a,#8aa25b 55%,#9ab46a)',
    'linear-gradient(180deg,#ffffff,#d5d6e2 55%,#c3c4d6)'],
  '--hdr1': ['#eef4ff', '#f5f8ea', '#fbfbfd'],
  '--hdr2': ['#c4d8f7', '#d6e0b9', '#dddde8'],
  '--hdrline': ['#9cb3d9', '#a9ba85', '#b8b9cc'],
  '--bar': ['linear-gradient(180deg,#3d8cf5 0%,#245edb 10%,#2257d5 85%,#1941a5 100%)',
    'linear-gradient(180deg,#b9cb8f 0%,#8ea760 12%,#7f9852 85%,#5e7338 100%)',
    'linear-gradient(180deg,#f4f4f8 0%,#cfd0dc 12%,#c4c5d3 85%,#9d9eb3 100%)'],
  '--tray': ['linear-gradient(180deg,#14a0f0 0%,#0d8adf 15%,#0f7ad6 85%,#0d5cb7 100%)',
    'linear-gradient(180deg,#a3b97a 0%,#859e57 15%,#7a924d 85%,#5b6f36 100%)',
    'linear-gradient(180deg,#e9e9f0 0%,#d0d1dd 15%,#c7c8d6 85%,#a3a4b8 100%)'],
  '--tasktext': ['#fff', '#fff', '#1e1e2a'],
  '--grp': ['#1c3f94', '#4b6127', '#3a3c5c'],
  '--barh': ['30px', '30px', '30px'],
};

test('each colour theme declares every theme property; silver draws the title-bar glyphs and the clock dark', async () => {
  const s = await open(env);
  for (const [i, theme] of ['blue', 'olive', 'silver'].entries()) {
    await setRoot(s.page, { 'data-theme': theme, 'data-shell': 'retro' });
    const got = await s.page.evaluate(names => {
      const css = getComputedStyle(document.documentElement);
      return {
        props: Object.fromEntries(names.map(n => [n, css.getPropertyValue(n).trim()])),
        glyph: getComputedStyle(document.querySelector('#wList .tb.max')).color,
        clock: getComputedStyle(document.getElementById('clock')).color,
      };
    }, Object.keys(THEME_PROPS));
    assert.deepEqual(got.props, Object.fromEntries(Object.entries(THEME_PROPS).map(([n, v]) => [n, v[i]])), theme);
    assert.equal(got.glyph, theme === 'silver' ? 'rgb(51, 51, 51)' : 'rgb(255, 255, 255)', theme);
    assert.equal(got.clock, theme === 'silver' ? 'rgb(30, 30, 42)' : 'rgb(255, 255, 255)', theme);
  }
  await s.done();
});

test('each look sets its custom properties, with the seven look, the shell and dark mode overriding in that order', async () => {
  const s = await open(env);
  const cases = [
    { attrs: { 'data-theme': 'olive', 'data-shell': 'retro' }, expect: { frame: '#7d9c56', hdr1: '#f5f8ea', grp: '#4b6127', barh: '30px', taskbar: 'flex' } },
    { attrs: { 'data-theme': 'silver', 'data-shell': 'retro' }, expect: { frame: '#aeb0c6', hdr1: '#fbfbfd', grp: '#3a3c5c', barh: '30px' } },
    { attrs: { 'data-os': 'seven', 'data-shell': 'retro' }, expect: { frame: '#5b8fc7', hdr1: '#fdfeff', hdr2: '#dcebf8', hdrline: '#c5d7ea', grp: '#1e4e8c', barh: '40px' } },
    // The seven look overrides the theme's frame whatever the theme.
    { attrs: { 'data-os': 'seven', 'data-theme': 'olive', 'data-shell': 'retro' }, expect: { frame: '#5b8fc7', barh: '40px' } },
    { attrs: { 'data-os': 'seven', 'data-shell': 'native' }, expect: { barh: '0px', taskbar: 'none' } },
    { attrs: { 'data-dark': '', 'data-shell': 'retro' }, expect: { hdr1: '#2b3140', hdr2: '#222733', hdrline: '#3c4456', grp: '#8fb4ff', frame: '#0a46e0', barh: '30px', scheme: 'dark' } },
    { attrs: { 'data-dark': '', 'data-os': 'seven', 'data-shell': 'retro' }, expect: { hdr1: '#2b3140', grp: '#8fb4ff', frame: '#5b8fc7', barh: '40px' } },
  ];
  for (const { attrs, expect } of cases) {
    await setRoot(s.page, { 'data-os': 'xp', 'data-theme': 'blue', 'data-dark': null, 'data-shell': null, ...attrs });
    const st = await rootState(s.page);
    for (const [k, v] of Object.entries(expect)) assert.equal(st[k], v, `${JSON.stringify(attrs)}: ${k}`);
  }
  await s.done();
});

test('in the seven look, dark mode still paints window bodies, menus and push buttons dark', async () => {
  const s = await open(env);
  await s.page.evaluate(() => {
    const root = document.documentElement;
    root.dataset.os = 'seven';
    root.setAttribute('data-dark', '');
    document.getElementById('wFont').hidden = false;
  });
  const looks = await s.page.evaluate(() => {
    const bg = sel => getComputedStyle(document.querySelector(sel)).backgroundColor;
    const img = sel => getComputedStyle(document.querySelector(sel)).backgroundImage;
    return { body: bg('#wList .wbody'), menubar: bg('#wList .menubar'), dropdown: bg('#mTools .dropdown'), button: img('#fOk') };
  });
  assert.equal(looks.body, 'rgb(35, 38, 46)');
  assert.equal(looks.menubar, 'rgb(35, 38, 46)');
  assert.equal(looks.dropdown, 'rgb(43, 47, 56)');
  assert.match(looks.button, /rgb\(58, 64, 77\).*rgb\(45, 50, 60\)/);
  await s.done();
});

test('the Tools menu applies a look, marks it and stores it for the next start', async () => {
  const s = await open(env);
  await s.page.click('#mTools .mtitle');
  await s.page.click('.dropdown [data-os="seven"]');
  let st = await rootState(s.page);
  assert.equal(st.os, 'seven');
  assert.equal(st.theme, 'blue');
  assert.deepEqual(st.on.filter(t => t.startsWith('Windows')), ['Windows 7 – Aero']);
  assert.equal(await s.page.locator('#mTools').getAttribute('class'), 'menu', 'the menu closes after the choice');

  await s.page.click('#mTools .mtitle');
  await s.page.click('#mDark');
  await s.page.click('#mTools .mtitle');
  await s.page.click('#mShell');
  assert.deepEqual(JSON.parse(await s.page.evaluate(() => localStorage.getItem('zopiru.ui'))), { os: 'seven', theme: 'blue', dark: true, retro: true });

  await s.reload();
  st = await rootState(s.page);
  assert.equal(st.os, 'seven');
  assert.equal(st.dark, true);
  assert.ok(st.on.includes('Windows 7 – Aero') && st.on.includes('Mode sombre'));

  await s.page.click('#mTools .mtitle');
  await s.page.click('#mDark');
  assert.equal((await rootState(s.page)).dark, false);
  await s.done();
});

test('a bad "zopiru.ui" is ignored and replaced by the next save', async () => {
  const bad = ['not json', 'null', '[1,2]', '42', '"seven"', '{"os":"seven"}', '{"theme":"olive"}',
    '{"os":"mac","theme":"blue"}', '{"os":"xp","theme":"<b>"}', '{"dark":"yes"}'];
  const s = await open(env);
  for (const raw of bad) {
    await s.page.evaluate(v => localStorage.setItem('zopiru.ui', v), raw);
    await s.reload();
    const st = await rootState(s.page);
    assert.deepEqual([st.os, st.theme, st.dark], ['xp', 'blue', false], raw);
    await s.page.evaluate(() => document.querySelector('.dropdown [data-theme="olive"]').click());
    const saved = JSON.parse(await s.page.evaluate(() => localStorage.getItem('zopiru.ui')));
    assert.equal(saved.os, 'xp', raw);
    assert.equal(saved.theme, 'olive', raw);
  }
  await s.done();
});

test('a refused storage write keeps the chosen look for this run', async () => {
  const s = await open(env, {
    init: () => { Storage.prototype.setItem = () => { throw new DOMException('full', 'QuotaExceededError'); }; },
  });
  await s.page.click('#mTools .mtitle');
  await s.page.click('.dropdown [data-theme="silver"]');
  assert.equal((await rootState(s.page)).theme, 'silver');
  await s.done();
});

test('readable lightens only dark colours, and only in dark mode; fontCss uses it', async () => {
  const s = await open(env);
  const cases = [
    ['#000080', '#adadd6'], ['#000000', '#b3b3b3'], ['#FF0000', '#ff8d8d'], ['#008000', '#64b264'],
    ['#808080', '#808080'], ['#ffffff', '#ffffff'], ['#abc', '#abc'], ['navy', 'navy'], ['#00008', '#00008'],
    ['#0000800', '#0000800'],
  ];
  const light = await s.page.evaluate(c => c.map(([v]) => readable(v)), cases);
  assert.deepEqual(light, cases.map(([v]) => v), 'outside dark mode every colour stays');
  await s.page.evaluate(() => applyDark(true));
  const dark = await s.page.evaluate(c => c.map(([v]) => readable(v)), cases);
  assert.deepEqual(dark, cases.map(([, want]) => want));
  const css = await s.page.evaluate(() => [
    fontCss({ family: 'Comic Sans MS', color: '#000080', bold: true, italic: false }),
    fontCss({ family: 'Tahoma', color: '#808080', bold: false, italic: true }),
  ]);
  assert.deepEqual(css, [
    "font-family:'Comic Sans MS',Tahoma,sans-serif;color:#adadd6;font-weight:bold;font-style:normal",
    "font-family:'Tahoma',Tahoma,sans-serif;color:#808080;font-weight:normal;font-style:italic",
  ]);
  await s.done();
});

test('switching dark mode recolours the input box at once and redraws only a shown conversation', async () => {
  const s = await open(env);
  const step = (dark, shown) => s.page.evaluate(([d, c]) => {
    // The log's redraws are counted instead of drawn.
    me.font = { family: 'Tahoma', color: '#000080', bold: true, italic: false };
    current = c;
    window.redraws ??= 0;
    renderLog = () => redraws++;
    applyDark(d);
    const input = document.getElementById('input');
    return [input.style.color, input.style.fontWeight, redraws];
  }, [dark, shown]);
  assert.deepEqual(await step(true, 'kevin93'), ['rgb(173, 173, 214)', 'bold', 1]);
  assert.deepEqual(await step(false, 'kevin93'), ['rgb(0, 0, 128)', 'bold', 2]);
  assert.deepEqual(await step(true, null), ['rgb(173, 173, 214)', 'bold', 2]);
  await s.done();
});

// A desktop that shows what each look changes: both drawn windows, a dialog with push buttons
// and fields, the open Tools menu, the taskbar.
async function stageDesktop(page) {
  await page.evaluate(() => {
    showWin(document.getElementById('wChat'));
    document.getElementById('chatEmpty').hidden = true;
    document.getElementById('chatInner').hidden = false;
    showWin(document.getElementById('wList'));
    const font = document.getElementById('wFont');
    font.style.cssText = 'left:700px;top:420px;transform:none';
    fillFontFamilies();
    showWin(font);
  });
}
async function openTools(page) {
  await page.evaluate(() => closeMenubar());
  await page.click('#mTools .mtitle');
  await page.mouse.move(0, 0);
}

test('screenshots of each look', async () => {
  const s = await open(env);
  await stageDesktop(s.page);
  await setRoot(s.page, { 'data-shell': 'retro' });
  const looks = [
    ['xp-blue', 'xp', 'blue', false], ['xp-olive', 'xp', 'olive', false], ['xp-silver', 'xp', 'silver', false],
    ['seven', 'seven', 'blue', false], ['dark', 'xp', 'blue', true], ['seven-dark', 'seven', 'blue', true],
  ];
  for (const [name, os, theme, dark] of looks) {
    await s.page.evaluate(([o, t, d]) => { applyTheme(o, t); applyDark(d); }, [os, theme, dark]);
    await openTools(s.page);
    await screenshot(s.page, 'look-' + name);
  }

  await s.page.evaluate(() => { applyTheme('xp', 'blue'); applyDark(false); });
  await s.page.setViewportSize({ width: 420, height: 760 });
  await openTools(s.page);
  await screenshot(s.page, 'look-narrow');
  const box = await s.page.locator('#wList').boundingBox();
  assert.deepEqual([box.x, box.y, box.width], [0, 0, 420], 'a narrow screen gives the window the whole desktop');

  // The native shell: the list window fills the program's window, without a drawn frame.
  await s.page.setViewportSize({ width: 1280, height: 800 });
  await setRoot(s.page, { 'data-shell': 'native' });
  await s.page.evaluate(() => {
    for (const id of ['wChat', 'wFont']) hideWin(document.getElementById(id));
    document.getElementById('wList').classList.add('fill');
  });
  assert.deepEqual(await s.page.locator('#wList').boundingBox(), { x: 0, y: 0, width: 1280, height: 800 });
  assert.equal(await s.page.locator('#wList > .titlebar').isHidden(), true);
  await openTools(s.page);
  await screenshot(s.page, 'look-native');
  await s.done();
});
