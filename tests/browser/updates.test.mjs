// Updates in the main page through a double of the shell's bridge: the automatic checks and their
// times, the manual check from the Help menu with each of its answers, the offer (escaped, its
// notes cut, its 60 seconds), and the installation started by a click on it. Every page runs on
// a stopped clock, so that every wait is the test's.
import test from 'node:test';
import assert from 'node:assert/strict';
import { suite, open } from './lib/harness.mjs';

const env = suite(test);
const T0 = new Date(2024, 4, 6, 9, 0, 0).getTime();
const HOUR = 3600000;

// Runs in the page before its script: the bridge records each call with its time and answers
// from `bridge.answers`, or rejects with the plain text of `bridge.fail` as the native side does.
function installBridge(version) {
  window.bridge = { calls: [], answers: { app_version: version }, fail: {} };
  window.__SHELL_BRIDGE__ = {
    invoke(cmd, args) {
      bridge.calls.push([cmd, args, Date.now()]);
      if (cmd in bridge.fail) return Promise.reject(bridge.fail[cmd]);
      return Promise.resolve(bridge.answers[cmd] ?? null);
    },
  };
}

async function start({ shell = true, version = '2.0.1' } = {}) {
  const s = await open(env, { clock: T0, paused: T0 + 5000, init: shell ? installBridge : undefined, initArg: version });
  return s;
}
const toasts = page => page.evaluate(() => [...document.querySelectorAll('#toasts .toast:not(.out) .txt')].map(t => t.innerHTML));
const answer = (page, cmd, value) => page.evaluate(([c, v]) => { bridge.answers[c] = v; }, [cmd, value]);
const fail = (page, cmd, text) => page.evaluate(([c, t]) => { bridge.fail[c] = t; }, [cmd, text]);
// The update commands asked since the last call, with their arguments.
const asked = page => page.evaluate(() => bridge.calls.splice(0).filter(c => c[0] !== 'app_version').map(c => c.slice(0, 2)));
async function menuCheck(page) {
  await page.click('#mHelp .mtitle');
  await page.click('#mHelp #mUpdate');
}
const offer = (version, notes = '') => `🎉 <b>Zopiru ${version}</b> est disponible !${notes}` +
  "<br><u>Clique ici pour l'installer</u> (Zopiru redémarre tout seul).";

test('automatic checks: 8 s after start, then every 6 hours; silent unless they find a version not offered yet', async () => {
  const s = await start();
  const startedAt = await s.page.evaluate(() => bridge.calls.find(c => c[0] === 'app_version')[2]);
  const checks = () => s.page.evaluate(() => bridge.calls.filter(c => c[0] === 'update_check').map(c => c[2]));
  // Runs the clock to `at` after the script's start: a jump over the quiet hours (which fires the
  // tray's own timers once, not thousands of times), then the last second timer by timer.
  const runTo = async at => {
    const gap = startedAt + at - await s.page.evaluate(() => Date.now());
    if (gap > 1000) await s.page.clock.fastForward(gap - 1000);
    await s.page.clock.runFor(Math.min(gap, 1000));
  };

  await runTo(7999);
  assert.deepEqual(await checks(), []);
  await answer(s.page, 'update_check', { version: '2.1.0', notes: null });
  await runTo(8000);
  assert.deepEqual(await toasts(s.page), [offer('2.1.0')]);
  await runTo(8000 + 60400);
  assert.deepEqual(await toasts(s.page), [], 'the offer is gone after its 60 seconds');

  // The same version again, a failure and nothing newer are all silent; a new version is offered.
  const later = [
    [() => {}, []],
    [() => fail(s.page, 'update_check', 'réseau injoignable'), []],
    [() => answer(s.page, 'update_check', null), []],
    [() => answer(s.page, 'update_check', { version: '2.2.0', notes: 'Corrections' }), [offer('2.2.0', '<br>Corrections')]],
  ];
  for (const [i, [arrange, want]] of later.entries()) {
    await s.page.evaluate(() => { delete bridge.fail.update_check; });
    await arrange();
    await runTo((i + 1) * 6 * HOUR);
    assert.deepEqual(await toasts(s.page), want, `check ${i + 2}`);
    await runTo((i + 1) * 6 * HOUR + 60400);
  }
  assert.deepEqual((await checks()).map(t => t - startedAt), [8000, 6 * HOUR, 12 * HOUR, 18 * HOUR, 24 * HOUR]);
  assert.deepEqual((await asked(s.page))[0], ['update_check', {}]);
  await s.done();
});

test('a manual check from the Help menu answers every outcome, with outside texts escaped', async () => {
  const s = await start();
  const cases = [
    ['nothing newer: the version the shell gave', () => {}, 'Zopiru 2.0.1 est à jour.'],
    ['nothing newer, an odd version', () => s.page.evaluate(() => { APP_VERSION = '2.0.1<i>&'; }), 'Zopiru 2.0.1&lt;i&gt;&amp; est à jour.'],
    ['the check fails', () => fail(s.page, 'update_check', 'réseau <injoignable>'),
      'Impossible de vérifier les mises à jour : réseau &lt;injoignable&gt;'],
    ['a newer version', () => answer(s.page, 'update_check', { version: '2.1.0', notes: 'Plus rapide' }), offer('2.1.0', '<br>Plus rapide')],
  ];
  for (const [name, arrange, want] of cases) {
    await s.page.evaluate(() => { delete bridge.fail.update_check; });
    await arrange();
    await menuCheck(s.page);
    assert.equal((await toasts(s.page)).at(-1), want, name);
    assert.deepEqual(await asked(s.page), [['update_check', {}]], name);
  }
  await s.done();
});

test('a shell that gives no version leaves the one the page was built with', async () => {
  assert.ok(process.env.ZOPIRU_VERSION, 'the build gives the version');
  const s = await start({ version: null });
  await menuCheck(s.page);
  assert.deepEqual(await toasts(s.page), [`Zopiru ${process.env.ZOPIRU_VERSION} est à jour.`]);
  await s.done();
});

test('outside the program window a manual check says where updates happen; automatic ones do nothing', async () => {
  const s = await start({ shell: false });
  await s.page.clock.runFor(9000);
  await s.page.clock.fastForward(6 * HOUR);
  assert.deepEqual(await toasts(s.page), []);
  await menuCheck(s.page);
  assert.deepEqual(await toasts(s.page), ["Les mises à jour se font dans l'appli Zopiru."]);
  await s.done();
});

test('the offer: version and notes as text, notes cut to 200 characters, no notes line without notes', async () => {
  const s = await start();
  const long = '<&'.repeat(100) + 'x'.repeat(50);
  const cases = [
    [{ version: '3.0.0', notes: null }, offer('3.0.0')],
    [{ version: '3.0.1', notes: '' }, offer('3.0.1')],
    [{ version: '3.0.2', notes: 'Une ligne' }, offer('3.0.2', '<br>Une ligne')],
    [{ version: '3.0.3', notes: long }, offer('3.0.3', '<br>' + '&lt;&amp;'.repeat(100))],
    // The 200th character is an emoji of two UTF-16 units: kept whole.
    [{ version: '3.0.4', notes: 'a'.repeat(199) + '😀' + 'b' }, offer('3.0.4', '<br>' + 'a'.repeat(199) + '😀')],
    [{ version: '<img src=x onerror="window.__pwned=1">', notes: '<script>window.__pwned=2</script>' },
      offer('&lt;img src=x onerror="window.__pwned=1"&gt;', '<br>&lt;script&gt;window.__pwned=2&lt;/script&gt;')],
  ];
  // Read back through innerHTML, where a quote in text needs no entity.
  for (const [found, want] of cases) {
    await answer(s.page, 'update_check', found);
    await s.page.evaluate(() => checkUpdate(true));
    assert.equal((await toasts(s.page)).at(-1), want, found.version);
    // Each box arrives before the next, which may push it out.
    await s.page.clock.runFor(450);
  }
  assert.deepEqual(await s.page.evaluate(() => [window.__pwned ?? null, document.querySelectorAll('#toasts img, #toasts script').length]),
    [null, 0]);
  await s.done();
});

test('the offer stays 60 s; a manual check of the same version keeps one box and restarts its time, an automatic one does not', async () => {
  const s = await start();
  await answer(s.page, 'update_check', { version: '2.1.0', notes: 'Corrections' });
  const shown = () => s.page.evaluate(() => document.querySelectorAll('#toasts .toast:not(.out)').length);
  await menuCheck(s.page);
  await s.page.clock.runFor(50000);
  await menuCheck(s.page);
  assert.equal(await shown(), 1, 'one box for one offer');
  await s.page.clock.runFor(50000);
  assert.equal(await shown(), 1, 'still there 100 s after it first showed');
  await s.page.evaluate(() => checkUpdate(false));
  await s.page.clock.runFor(10000);
  assert.equal(await shown(), 0, 'an automatic check of the same version neither showed it again nor kept it');
  await s.done();
});

test('a click on the offer installs: the restart notice, nothing more on success, the native error on failure', async () => {
  const cases = [
    ['success', null, ['Téléchargement de la mise à jour… Zopiru va redémarrer.']],
    ['failure', 'aucune mise à jour en attente',
      ['Téléchargement de la mise à jour… Zopiru va redémarrer.', 'Mise à jour impossible : aucune mise à jour en attente']],
    ['failure with markup', 'signature <invalide> & rejetée',
      ['Téléchargement de la mise à jour… Zopiru va redémarrer.', 'Mise à jour impossible : signature &lt;invalide&gt; &amp; rejetée']],
  ];
  for (const [name, error, want] of cases) {
    const s = await start();
    await answer(s.page, 'update_check', { version: '2.1.0', notes: null });
    if (error) await fail(s.page, 'update_install', error);
    await menuCheck(s.page);
    await s.page.click('#toasts .toast');
    assert.deepEqual(await toasts(s.page), want, name);
    assert.deepEqual(await asked(s.page), [['update_check', {}], ['update_install', {}]], name);
    if (error) {
      // The native side dropped what it had found: the menu's check offers it again.
      await menuCheck(s.page);
      assert.equal((await toasts(s.page)).at(-1), offer('2.1.0'), name);
    }
    await s.done();
  }
});
