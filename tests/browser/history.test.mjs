// Conversations kept on this computer, with real engines through the test server: one side's
// page and engine closed and started again on the same data folder show the conversation as it
// was drawn, with what arrived meanwhile once, a new key of the contact and the texts that never
// left in their places; older entries come as the user scrolls up, fewer to a page when they
// are long; clearing asks first, and a page on its way then is not put in; keeping can be
// turned off. A screenshot of the conversation after the restart.
import test from 'node:test';
import assert from 'node:assert/strict';
import { screenshot } from './lib/harness.mjs';
import { arrived, say, sideWithEngine } from './lib/engine.mjs';
import { account, befriend, eventually, liveSuite, lines, openLive, ready, signIn } from './lib/live.mjs';

const env = liveSuite(test);
const engines = [];
test.after(() => Promise.all(engines.map(e => e.stop())));

async function friends(x, y) {
  const display = name => name[0].toUpperCase() + name.slice(1);
  await account(env, x, { display_name: display(x) });
  await account(env, y, { display_name: display(y) });
  await befriend(env, x, y);
  const sides = [await sideWithEngine(env, engines, x), await sideWithEngine(env, engines, y)];
  for (const s of sides) await signIn(s, s.name);
  return sides;
}

// The page closed and its engine ended, then both started again on the same data folder.
async function restart(s) {
  const { engine } = s.slot;
  await s.done();
  await engine.stop({ wipe: false });
  engines.splice(engines.indexOf(engine), 1);
  const again = await sideWithEngine(env, engines, s.name, engine.dir);
  await signIn(again, s.name);
  return again;
}

const logHtml = s => s.page.evaluate(() => document.getElementById('log').innerHTML);
// The conversation is shown and its first kept page is in.
async function show(s, peer) {
  await s.page.evaluate(id => openChat(id), peer);
  await s.page.waitForFunction(id => historyFrom.get(id)?.started && !historyFrom.get(id).loading, peer);
}
const kept = (s, peer) => s.slot.engine.call('history_list', { peer, limit: 1000 });
// The log scrolled to its top, and what that asked for in.
async function scrollUp(s, peer) {
  await s.page.evaluate(() => { const log = document.getElementById('log'); log.scrollTop = 0; log.dispatchEvent(new Event('scroll')); });
  await s.page.waitForFunction(id => !historyFrom.get(id).loading, peer);
}

test('started again on the same data: the conversation shows as it was drawn, and what arrives meanwhile once', async () => {
  const [lea, max] = await friends('lea', 'max');
  await say(lea, 'max', 'Salut <b>Max</b> :) (h)');
  await arrived(max, 'lea', 'Salut <b>Max</b> :) (h)');
  await max.page.evaluate(() => { me.font = { family: 'Comic Sans MS', color: '#aa0000', bold: true, italic: false }; });
  await say(max, 'lea', 'Coucou Léa\nça va ? :D');
  await arrived(lea, 'max', 'Coucou Léa\nça va ? :D');
  await max.page.type('#input', 'x');
  await lea.page.click('#wizzBtn');
  await arrived(max, 'lea', 'Lea vous a envoyé un Wizz !');
  const wink = await max.page.evaluate(() => { sendWink(WINKS[2]); return WINKS[2].name; });
  await arrived(lea, 'max', `Max vous a envoyé un clin d'œil : « ${wink} »`);
  const before = await lines(lea, 'max');
  assert.deepEqual(before, ['me: Salut <b>Max</b> :) (h)', 'them: Coucou Léa\nça va ? :D', '[wizz] Vous avez envoyé un Wizz !',
    `[wink] Max vous a envoyé un clin d'œil : « ${wink} »`]);
  await lea.page.evaluate(() => openChat('max'));
  const drawn = await logHtml(lea);

  const again = await restart(lea);
  await say(max, 'lea', 'Tu es revenue ?');
  await arrived(again, 'max', 'Tu es revenue ?');
  await show(again, 'max');
  assert.deepEqual(await lines(again, 'max'), [...before, 'them: Tu es revenue ?']);
  await say(again, 'max', 'Oui, et tout est là');
  await arrived(max, 'lea', 'Oui, et tout est là');
  assert.deepEqual(await lines(again, 'max'), [...before, 'them: Tu es revenue ?', 'me: Oui, et tout est là']);
  const html = await logHtml(again);
  assert.ok(html.startsWith(drawn), 'kept lines are drawn as the live ones were');
  assert.match(html, /Salut &lt;b&gt;Max&lt;\/b&gt; <span class="emo f-smile" title=":\)"><\/span> <span class="emo f-cool"/);
  assert.match(html, /font-family:'Comic Sans MS',Tahoma,sans-serif;color:#aa0000;font-weight:bold/);
  assert.equal((await kept(again, 'max')).length, 6, 'each entry kept once');
  await again.page.evaluate(() => { for (const t of toastBoxes.slice()) dismissToast(t); });
  await again.page.waitForFunction(() => toastBoxes.length === 0);
  await screenshot(again.page, 'history-after-restart');
  await again.done();
  await max.done();
});

test('a new key of the contact, and texts that never left, show again after a restart in their places', async () => {
  const [ugo, vera] = await friends('ugo', 'vera');
  await say(ugo, 'vera', 'avant');
  await arrived(vera, 'ugo', 'avant');
  // Vera makes a new key: Ugo's engine sees it as her next session opens.
  vera.answerDialogs(true);
  await vera.page.evaluate(() => rotateIdentity(() => {}, () => {}));
  await say(vera, 'ugo', 'nouvelle clé');
  await arrived(ugo, 'vera', 'nouvelle clé');
  // The socket closes while the engine seals the text: its frame cannot leave.
  await ugo.page.evaluate(() => {
    document.getElementById('input').value = 'jamais parti';
    send();
    net.ws.close();
  });
  await arrived(ugo, 'vera', 'Message non envoyé : connexion au serveur perdue.');
  await ready(ugo);
  // Sealed, but more than the server carries.
  const long = 'trop long '.repeat(4900);
  await say(ugo, 'vera', long);
  await arrived(ugo, 'vera', 'Message non remis : il est trop long.');
  const before = await lines(ugo, 'vera');
  assert.deepEqual(before.map(l => l.replace(/ a changé\..*/s, ' a changé.')), ['me: avant',
    '[info] ⚠️ La clé de sécurité de Vera a changé.', 'them: nouvelle clé', 'me: jamais parti',
    '[info] Message non envoyé : connexion au serveur perdue.', `me: ${long}`, '[info] Message non remis : il est trop long.']);

  const again = await restart(ugo);
  await show(again, 'vera');
  assert.deepEqual(await lines(again, 'vera'), before);
  await again.done();
  await vera.done();
});

// A held `history_list` of the engine double, answered with `page` when `release` is called.
function holdHistory(s, page) {
  return s.page.evaluate(page => {
    engine.answers.history_list = [page];
    engine.hold.history_list = new Promise(ok => { window.release = ok; });
  }, page);
}
const keptText = (id, text) => ({ id, kind: 'text', mine: false, text, font: null, at: 1700000000000 + id });
// What shows: the current conversation, the one the header names, the log's lines.
function showing() {
  return [current, document.getElementById('chatTo').textContent.match(/<(\w+)@/)?.[1] ?? null,
    [...document.querySelectorAll('#log > div')].map(d => d.textContent)];
}
const shown = s => s.page.evaluate(showing);

test('a conversation shown for the first time switches with its kept lines; a slow engine holds it briefly; a later choice wins', async () => {
  for (const name of ['rita', 'sam', 'tom']) await account(env, name);
  await befriend(env, 'rita', 'sam');
  await befriend(env, 'rita', 'tom');
  const s = await openLive(env);
  await s.page.evaluate(() => { engine.answers.history_state = [{ keep: true, last: 9 }]; });
  await signIn(s, 'rita');
  const offline = name => `${name} est hors ligne. Vos messages lui seront remis à sa prochaine connexion.`;

  // Nothing changes until the page is in, then all of it at once, the notice below the kept lines.
  await holdHistory(s, [keptText(2, 'deux'), keptText(1, 'un')]);
  await s.page.evaluate(`window.showing = ${showing}`);
  // Once in the call's own turn, and again after a painted frame if that frame came within the
  // bound after which the switch happens anyway (a loaded machine can take longer).
  const meanwhile = await s.page.evaluate(async () => {
    const from = performance.now();
    openChat('sam');
    const atOnce = showing();
    await new Promise(ok => requestAnimationFrame(() => setTimeout(ok)));
    return [atOnce, performance.now() - from < KEPT_WAIT_MS ? showing() : atOnce];
  });
  assert.deepEqual(meanwhile, [[null, null, []], [null, null, []]]);
  await s.page.evaluate(() => release());
  await s.page.waitForFunction(() => current === 'sam');
  assert.deepEqual(await shown(s), ['sam', 'sam', ['sam dit :un', 'sam dit :deux', offline('sam')]]);

  // An engine that does not answer: the switch comes anyway, the lines when they come, once.
  await holdHistory(s, [keptText(4, 'quatre')]);
  await s.page.evaluate(() => openChat('tom'));
  await s.page.waitForFunction(() => current === 'tom');
  assert.deepEqual(await shown(s), ['tom', 'tom', [offline('tom')]]);
  await s.page.evaluate(() => release());
  await s.page.waitForFunction(() => !historyFrom.get('tom').loading);
  assert.deepEqual((await shown(s))[2], ['tom dit :quatre', offline('tom')]);

  // Another conversation chosen meanwhile, from the list or its tab, stays in front when the
  // first one's page comes.
  for (const choose of ['openChat', 'selectChat']) {
    await s.page.evaluate(() => { historyFrom.delete('tom'); convs.delete('tom'); });
    await holdHistory(s, [keptText(4, 'quatre')]);
    await s.page.evaluate(choose => { openChat('tom'); window[choose]('sam'); }, choose);
    await s.page.evaluate(() => release());
    await s.page.waitForFunction(() => !historyFrom.get('tom').loading);
    await s.page.waitForTimeout(150);
    assert.deepEqual((await shown(s)).slice(0, 2), ['sam', 'sam'], choose);
    assert.deepEqual(await lines(s, 'tom'), ['them: quatre', `[info] ${offline('tom')}`]);
  }
  await s.done();
});

test('a kept page that comes after the conversation was cleared, or after another sign-in, is not put in', async () => {
  for (const name of ['wanda', 'xavi']) await account(env, name);
  await befriend(env, 'wanda', 'xavi');
  const s = await openLive(env);
  const signInKeeping = async () => {
    await s.page.evaluate(() => { engine.answers.history_state = [{ keep: true, last: 9 }]; });
    await signIn(s, 'wanda');
  };
  // Opens xavi's conversation with its kept page held; `then` runs in the page while the page
  // is on its way, and the page comes once `then` is done. Answers the texts then in memory.
  const heldThen = async (text, then) => {
    await holdHistory(s, [keptText(3, text)]);
    await s.page.evaluate(() => openChat('xavi'));
    await s.page.evaluate(() => { window.onTheWay = historyFrom.get('xavi').loading; });
    await then();
    return s.page.evaluate(async () => {
      release();
      await onTheWay;
      return (convs.get('xavi') ?? []).map(e => e.text);
    });
  };

  await signInKeeping();
  s.answerDialogs(true);
  const cleared = await heldThen('effacée', () => s.page.evaluate(() => clearHistory('xavi')));
  assert.ok(!cleared.includes('effacée'), cleared.join(' | '));
  assert.doesNotMatch(await s.page.evaluate(() => document.getElementById('log').textContent), /effacée/);

  await s.page.evaluate(() => logout());
  await signInKeeping();
  const other = await heldThen('d\'avant', async () => {
    await s.page.evaluate(() => logout());
    await signInKeeping();
  });
  assert.ok(!other.includes('d\'avant'), other.join(' | '));
  await s.done();
});

test('kept entries read as the live lines they were; what the page cannot draw is left out', async () => {
  const s = await openLive(env);
  const font = { family: 'Georgia', color: '#123456', bold: true, italic: false };
  const got = await s.page.evaluate(([font, wink]) => [
    { kind: 'text', mine: true, text: 'à moi', font },
    { kind: 'text', mine: 'oui', text: 42, font: { family: 'Wingdings', color: 'red' } },
    { kind: 'wizz', mine: false },
    { kind: 'wizz', mine: true },
    { kind: 'wink', mine: false, wink },
    { kind: 'wink', mine: true, wink: 'inconnu' },
    { kind: 'typing' },
    null,
  ].map(k => keptLine(k, 'Rose')), [font, 'coucou']);
  assert.deepEqual(got, [
    { kind: 'msg', who: 'me', text: 'à moi', font },
    { kind: 'msg', who: 'them', text: '42', font: { family: 'Tahoma', color: '#000000', bold: false, italic: false } },
    { kind: 'sys', cls: 'wizz', text: 'Rose vous a envoyé un Wizz !' },
    { kind: 'sys', cls: 'wizz', text: 'Vous avez envoyé un Wizz !' },
    { kind: 'sys', cls: 'wink', text: 'Rose vous a envoyé un clin d\'œil : « Coucou ! »' },
    null, null, null,
  ]);
  await s.done();
});

test('a kept new key shows as its line and is no text received; a text that never left has its line after it', async () => {
  for (const name of ['abel', 'bea']) await account(env, name);
  await befriend(env, 'abel', 'bea');
  const s = await openLive(env);
  const at = 1700000000000;
  await s.page.evaluate(at => {
    engine.answers.history_state = [{ keep: true, last: 9 }];
    engine.answers.history_list = [[
      { id: 6, kind: 'key', mine: false, at: at + 6 },
      { id: 5, kind: 'text', mine: true, text: 'perdu', font: null, at: at + 5, undelivered: 'Message non remis : il est trop long.' },
      { id: 4, kind: 'text', mine: false, text: 'reçu', font: null, at: at + 4 },
    ]];
  }, at);
  await signIn(s, 'abel');
  await s.page.evaluate(() => openChat('bea'));
  await s.page.waitForFunction(() => current === 'bea' && historyFrom.get('bea')?.started && !historyFrom.get('bea').loading);
  const shownLines = await lines(s, 'bea');
  assert.deepEqual(shownLines.slice(0, 4).map(l => l.replace(/ a changé\..*/s, ' a changé.')), ['them: reçu', 'me: perdu',
    '[info] Message non remis : il est trop long.', '[info] ⚠️ La clé de sécurité de bea a changé.']);
  assert.equal(await s.page.evaluate(() => lastRecv.get('bea')), at + 4);
  await s.done();
});

test('scrolling up brings older entries a page at a time, each once, in order', async () => {
  const [nora, otto] = await friends('nora', 'otto');
  await say(nora, 'otto', 'premier');
  await arrived(otto, 'nora', 'premier');
  // 450 older texts, kept as sent ones.
  for (let i = 0; i < 450; i++) {
    await nora.slot.engine.call('encrypt', { peer: 'otto', plaintext: JSON.stringify({ kind: 'text', text: `ancien ${i}`, font: null }) });
  }
  const again = await restart(nora);
  await show(again, 'otto');
  const count = () => again.page.evaluate(() => [convs.get('otto').length, document.querySelectorAll('#log > div').length]);
  assert.deepEqual(await count(), [200, 200]);
  for (const want of [400, 451]) {
    await again.page.evaluate(() => { const log = document.getElementById('log'); log.scrollTop = 0; log.dispatchEvent(new Event('scroll')); });
    await again.page.waitForFunction(n => convs.get('otto').length === n && !historyFrom.get('otto').loading, want);
    assert.equal((await count())[1], want, 'drawn above');
  }
  const texts = await again.page.evaluate(() => convs.get('otto').map(e => e.text));
  assert.deepEqual(texts, ['premier', ...Array.from({ length: 450 }, (_, i) => `ancien ${i}`)]);
  // A page shorter than asked may have been cut for its bytes: the next one, empty, says the end.
  const listed = () => again.slot.engine.calls.filter(c => c === 'history_list').length;
  const asked = listed();
  await scrollUp(again, 'otto');
  assert.equal(listed(), asked + 1);
  assert.equal(await again.page.evaluate(() => historyFrom.get('otto').done), true);
  await scrollUp(again, 'otto');
  assert.equal(listed(), asked + 1, 'nothing older is asked for');
  await again.done();
  await otto.done();
});

test('long texts come fewer to a page, and scrolling up still reaches the first', async () => {
  const [yann, zoe] = await friends('yann', 'zoe');
  await say(yann, 'zoe', 'premier');
  await arrived(zoe, 'yann', 'premier');
  // Twelve texts near the longest the engine takes, five of which fill the engine's page.
  for (let i = 0; i < 12; i++) {
    const text = `long ${String(i).padStart(2, '0')} ` + 'mot '.repeat(12000);
    await yann.slot.engine.call('encrypt', { peer: 'zoe', plaintext: JSON.stringify({ kind: 'text', text, font: null }) });
  }
  const again = await restart(yann);
  await show(again, 'zoe');
  const shownTexts = () => again.page.evaluate(() => convs.get('zoe').map(e => e.text.slice(0, 7)));
  const longs = from => Array.from({ length: 12 - from }, (_, i) => `long ${String(from + i).padStart(2, '0')}`);
  assert.deepEqual(await shownTexts(), longs(7));
  for (let i = 0; i < 5 && !(await again.page.evaluate(() => historyFrom.get('zoe').done)); i++) await scrollUp(again, 'zoe');
  assert.deepEqual(await shownTexts(), ['premier', ...longs(0)]);
  assert.equal(again.slot.engine.calls.filter(c => c === 'history_list').length, 4, 'pages of 5, 5 and 3, then none');
  assert.equal(await again.page.evaluate(() => document.querySelectorAll('#log > div').length), 13, 'each drawn once');
  await again.done();
  await zoe.done();
});

test('clearing asks first; keeping off keeps nothing new, and stays off at the next sign-in', async () => {
  const [pia, quentin] = await friends('pia', 'quentin');
  await say(pia, 'quentin', 'un');
  await arrived(quentin, 'pia', 'un');

  const clearOne = async answer => {
    pia.answerDialogs(answer);
    await pia.page.click('#chatTo .lockbtn');
    await pia.page.click('.ctxmenu >> text=Effacer l\'historique…');
    await eventually(() => pia.dialogs.length > 0, 'the confirmation');
  };
  await clearOne(false);
  assert.equal(pia.dialogs.pop(), 'confirm: Effacer l\'historique de ta conversation avec Quentin ?\n\nIl n\'est gardé que sur cet ordinateur : c\'est définitif.');
  assert.equal((await kept(pia, 'quentin')).length, 1);
  await clearOne(true);
  await pia.page.waitForFunction(() => !convs.has('quentin'));
  assert.deepEqual(await kept(pia, 'quentin'), []);

  const tools = async item => {
    await pia.page.click('#mTools .mtitle');
    await pia.page.click(item);
  };
  await tools('#mHistoryKeep');
  await pia.page.waitForFunction(() => !document.getElementById('mHistoryKeep').classList.contains('on'));
  await say(pia, 'quentin', 'deux');
  await arrived(quentin, 'pia', 'deux');
  await say(quentin, 'pia', 'trois');
  await arrived(pia, 'quentin', 'trois');
  assert.deepEqual(await kept(pia, 'quentin'), []);
  assert.equal((await kept(quentin, 'pia')).length, 3, 'the contact keeps as they chose');

  await pia.page.evaluate(() => logout());
  await signIn(pia, 'pia');
  assert.equal(await pia.page.evaluate(() => document.getElementById('mHistoryKeep').classList.contains('on')), false);
  await tools('#mHistoryKeep');
  await pia.page.waitForFunction(() => document.getElementById('mHistoryKeep').classList.contains('on'));
  await say(pia, 'quentin', 'quatre');
  await arrived(quentin, 'pia', 'quatre');
  assert.equal((await kept(pia, 'quentin')).length, 1);

  pia.answerDialogs(true);
  await tools('#mHistoryClear');
  await eventually(async () => (await kept(pia, 'quentin')).length === 0, 'everything cleared');
  assert.equal(pia.dialogs.pop(), 'confirm: Effacer l\'historique de toutes tes conversations ?\n\nIl n\'est gardé que sur cet ordinateur : c\'est définitif. Tes notes restent.');
  await pia.page.waitForFunction(() => !convs.has('quentin'));
  await pia.done();
  await quentin.done();
});
