// The sign-in screen's controls used at once: what the page starts after its first paint is held
// back here as long as the test wants, and every control clicked meanwhile still does what it
// does on a wholly started page, without an error.
import test from 'node:test';
import assert from 'node:assert/strict';
import { suite, open, started } from './lib/harness.mjs';

const env = suite(test);

// Runs in the page before its script: the page's message to itself after its first rendering,
// which starts the rest of it, waits for `releaseLater()`.
function holdLater() {
  const Channel = MessageChannel;
  const held = [];
  let released = false;
  window.MessageChannel = class extends Channel {
    constructor() {
      super();
      const post = this.port2.postMessage.bind(this.port2);
      this.port2.postMessage = message => (released ? post(message) : held.push(() => post(message)));
    }
  };
  window.releaseLater = () => {
    released = true;
    for (const post of held.splice(0)) post();
  };
}

// A page whose rest has not started; clicks as a quick user would: on what shows, as soon as it
// shows. A control not shown yet (an item of a menu still closed) lets the page start first.
async function early(options = {}) {
  const s = await open(env, { ...options, init: holdLater, whole: false });
  await s.page.waitForSelector('#later', { state: 'attached' });
  let released = false;
  const release = async () => {
    if (released) return;
    released = true;
    await s.page.evaluate(() => releaseLater());
    await started(s.page);
  };
  s.clickSoon = async selector => {
    if (!released && !(await s.page.isVisible(selector))) await release();
    await s.page.click(selector);
  };
  s.release = release;
  return s;
}

const shown = id => `!document.getElementById('${id}').hidden`;
const toastSays = text => `[...document.querySelectorAll('#toasts .toast')].some(t => t.textContent.includes(${JSON.stringify(text)}))`;

test('every control of the sign-in screen clicked before the page has wholly started does its work once it has', async () => {
  const controls = [
    // [what, the clicks in order, what shows it worked, the stored look]
    ['the sign-up link', ['#lgSignup'], shown('wSignup')],
    ['the forgotten password link', ['#lgForgot'], shown('wForgot')],
    ['the picture', ['#lgFrame'], shown('wAvatar')],
    ['"Se connecter" with empty fields', ['#lgGo'], "lgErr.textContent === 'Entre ton identifiant et ton mot de passe.'"],
    ['the "stay signed in" tick', ['#lgStay'], 'lgStay.checked'],
    ['the "remember me" tick\'s label', ['.lgtick:has(#lgRemember)'], '!lgRemember.checked'],
    ['File, create an account', ['#mFile .mtitle', '#mSignup'], shown('wSignup')],
    ['File, picture', ['#mFile .mtitle', '#mAvatar2'], shown('wAvatar')],
    ['Contacts, add', ['#mContacts .mtitle', '#mAddContact'], toastSays('identifiant')],
    ['Actions, wizz', ['#mActions .mtitle', '#mWizz'], toastSays('Ouvre d\'abord une conversation')],
    ['Tools, a look', ['#mTools .mtitle', '#mTools [data-theme="olive"]'], "document.documentElement.dataset.theme === 'olive'"],
    ['Tools, split windows', ['#mTools .mtitle', '#mTools [data-layout="split"]'], "document.querySelector('#mTools [data-layout=\"split\"]').classList.contains('on')"],
    ['Tools, retro desktop', ['#mTools .mtitle', '#mShell'], "document.documentElement.dataset.shell === 'retro'"],
    ['Tools, dark mode', ['#mTools .mtitle', '#mDark'], "mDark.classList.contains('on')"],
    ['Tools, picture', ['#mTools .mtitle', '#mAvatar'], shown('wAvatar')],
    ['Tools, winks', ['#mTools .mtitle', '#mWink'], shown('wWink')],
    ['Tools, font', ['#mTools .mtitle', '#mFont'], shown('wFont')],
    ['Tools, sound', ['#mTools .mtitle', '#mSound'], "!mSound.classList.contains('on')"],
    ['Tools, keep the history', ['#mTools .mtitle', '#mHistoryKeep'], toastSays('historique est gardé')],
    ['Tools, clear the history', ['#mTools .mtitle', '#mHistoryClear'], toastSays('historique est gardé')],
    ['Help, updates', ['#mHelp .mtitle', '#mUpdate'], toastSays('mises à jour')],
    ['Help, what the server keeps', ['#mHelp .mtitle', '#mPrivacy'], toastSays('Le serveur garde')],
    ['Help, about', ['#mHelp .mtitle', '#mAbout'], toastSays('Messagerie instantanée')],
  ];
  for (const [what, clicks, worked] of controls) {
    const s = await early();
    for (const selector of clicks) await s.clickSoon(selector);
    await s.release();
    await s.page.waitForFunction(worked, null, { timeout: 5000 }).catch(() => assert.fail(what));
    await s.done();
  }
});

test('the retro taskbar\'s sound switch, before the page has wholly started', async () => {
  const s = await early({ ui: { retro: true } });
  await s.page.click('#sndBtn');
  await s.release();
  await s.page.waitForFunction(() => sndBtn.textContent === '🔇');
  await s.done();
});

// A sign-in that the server answers at once ends in the signed-in list, whose sounds, end-to-end
// set-up and socket are all in the part started after the first paint.
test('the Enter key of the sign-in fields, before the page has wholly started', async () => {
  const t = await early({ ui: { tutoSeen: true } });
  await t.page.evaluate(() => {
    window.calls = [];
    net.api = async (method, path) => {
      calls.push(method + ' ' + path);
      if (path === '/api/login') return { token: 't', username: 'nina' };
      if (path === '/api/contacts') return { contacts: [], incoming: [], outgoing: [], blocked: [] };
      return {};
    };
    net.connect = () => calls.push('socket');
  });
  await t.page.fill('#lgUser', 'nina');
  await t.page.fill('#lgPass', 'mot de passe');
  await t.page.press('#lgPass', 'Enter');
  await t.release();
  await t.page.waitForFunction(() => loggedIn && calls.includes('socket'));
  await t.done();
});

// What the sign-in screen shows and does without a click runs before the rest has started: its
// stored looks, its own picture and the status chosen there. Each reads the account's state
// (`me`, the shown conversation, the statuses), which must be there already.
test('the sign-in screen\'s looks, picture and status, before the page has wholly started', async () => {
  const s = await early({
    ui: { os: 'seven', theme: 'olive', dark: true, retro: true },
    storage: { 'zopiru.myavatar': '{"type":"preset","id":"chat"}' },
  });
  await s.page.selectOption('#lgStatus', 'busy');
  assert.deepEqual(await s.page.evaluate(() => [
    document.getElementById('later') !== null,
    lgFrame.className,
    lgAvatar.innerHTML.includes('<svg'),
    document.documentElement.hasAttribute('data-dark'),
    trayIcon.innerHTML.includes('<svg'),
  ]), [true, 'frame bigframe busy', true, true, true]);
  await s.release();
  await s.done();
});
