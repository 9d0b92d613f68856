// The account dialogs against the test server: the sign-up wizard (its steps, texts, checks,
// the recovery phrase and the registration), password recovery, and the account and security
// dialog (two-factor authentication with real codes, the fingerprint and its renewal, signing
// out everywhere, deleting the account). Outside texts show as text.
import test from 'node:test';
import assert from 'node:assert/strict';
import { createHmac } from 'node:crypto';
import { account, eventually, liveSuite, openLive, PASSWORD, rest, signIn } from './lib/live.mjs';
import { screenshot } from './lib/harness.mjs';

const env = liveSuite(test);
const PHRASE = 'abeille abricot acier aigle album ancre ange arbre argent avion bagage balcon';
const HOSTILE = '<img src=x onerror="window.__pwned=1"><b>gras</b>';

// The code an authenticator shows for a base32 key at `ms`: HMAC-SHA-1 over the 30-second step.
function totpCode(base32, ms = Date.now()) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = '';
  for (const c of base32.replace(/\s+/g, '')) bits += alphabet.indexOf(c).toString(2).padStart(5, '0');
  const key = Buffer.from(bits.match(/.{8}/g).map(b => parseInt(b, 2)));
  const step = Buffer.alloc(8);
  step.writeBigUInt64BE(BigInt(Math.floor(ms / 30000)));
  const mac = createHmac('sha1', key).update(step).digest();
  const n = mac.readUInt32BE(mac[19] & 15) & 0x7fffffff;
  return String(n % 1e6).padStart(6, '0');
}

const text = (page, sel) => page.evaluate(sel => document.querySelector(sel).textContent, sel);
const msgOf = (page, sel) => page.evaluate(sel => {
  const el = document.querySelector(sel);
  return [el.className, el.textContent];
}, sel);
const visible = (page, sel) => page.evaluate(sel => {
  const el = document.querySelector(sel);
  return !el.closest('[hidden]');
}, sel);
const bodies = (s, path) => s.requests.filter(r => r.path === path).map(r => JSON.parse(r.body ?? 'null'));
const login = async (name, password = PASSWORD, code) => rest(env, 'POST', '/api/login', { username: name, password, code });
const pwned = page => page.evaluate(() => window.__pwned ?? null);

// Step 1 filled and passed; waits for the phrase.
async function toStep2(page, { id = 'zoe', pseudo = '', password = 'Motdepasse1!' } = {}) {
  await page.fill('#suId', id);
  await page.fill('#suPseudo', pseudo);
  await page.fill('#suPass', password);
  await page.fill('#suPass2', password);
  await page.click('#wzNext');
  await page.waitForFunction(() => wz.step === 2 && !wz.busy);
  return page.evaluate(() => [...wz.phrase]);
}
async function toStep4(page) {
  await page.check('#suNoted');
  await page.click('#wzNext');
  const words = await page.evaluate(() => wz.check.map(i => wz.phrase[i]));
  await page.fill('#suW1', ' ' + words[0].toUpperCase() + ' ');
  await page.fill('#suW2', words[1]);
  await page.click('#wzNext');
  assert.equal(await page.evaluate(() => wz.step), 4);
}

test('sign-up, step 1: the identifier line, the preview and the strength meter follow the fields', async () => {
  const s = await openLive(env);
  await s.page.click('#lgSignup');
  assert.ok(await visible(s.page, '#suId'));
  await s.page.waitForFunction(() => document.activeElement.id === 'suId');
  assert.deepEqual(await s.page.evaluate(() => [...document.querySelectorAll('#wzSteps li')].map(li => (li.classList.contains('on') ? '*' : '') + li.textContent)),
    ['*Identifiant', 'Phrase secrète', 'Vérification', 'Sécurité']);
  assert.deepEqual(await s.page.evaluate(() => [wzPrev.disabled, wzNext.disabled, wzNext.textContent, wzPow.hidden]), [true, false, 'Suivant >', true]);

  const FORMAT_OK = '✓ Format valide (la disponibilité est vérifiée à la fin). Conseil : n\'y mets pas ton vrai nom si tu veux rester anonyme.';
  const RULE = '3 à 20 caractères : lettres minuscules, chiffres, _ ou .';
  for (const [id, cls, said] of [
    ['', 'msg', ''],
    ['ab', 'msg bad', RULE],
    ['kévin', 'msg bad', RULE],
    ['kevin 93', 'msg bad', RULE],
    [' ADMIN ', 'msg bad', '✗ Identifiant réservé, essaie autre chose'],
    ['Equipe', 'msg bad', '✗ Identifiant réservé, essaie autre chose'],
    ['a..b', 'msg ok', FORMAT_OK],
    ['Kevin_93.x', 'msg ok', FORMAT_OK],
  ]) {
    await s.page.fill('#suId', id);
    assert.deepEqual(await msgOf(s.page, '#suIdMsg'), [cls, said], JSON.stringify(id));
  }

  // The preview: the pseudo, else the identifier, else a placeholder; emoticons drawn, markup not.
  await s.page.fill('#suId', '');
  assert.deepEqual(await s.page.evaluate(() => [suPreview.textContent, suPreview.children.length]), ['Ton pseudo ici ', 1], 'with its smiley drawn');
  await s.page.fill('#suId', 'Zorro');
  assert.equal(await text(s.page, '#suPreview'), 'zorro');
  await s.page.fill('#suPseudo', HOSTILE + ' bisou');
  assert.deepEqual(await s.page.evaluate(() => [[...suPreview.querySelectorAll('img')].map(i => i.className), suPreview.querySelectorAll('b').length, suPreview.textContent]),
    [['emo'], 0, HOSTILE + ' ']);

  // Score, bar and text: every password of the allowed length can read as weak, and the bar's
  // colour says what the text says.
  for (const [password, width, color, said] of [
    ['', '0px', '', ''],
    ['a', '14%', 'rgb(229, 57, 53)', 'Trop court (10 caractères minimum)'],
    ['abc', '23%', 'rgb(229, 57, 53)', 'Trop court (10 caractères minimum)'],
    ['Ab1!', '57%', 'rgb(229, 57, 53)', 'Trop court (10 caractères minimum)'],
    ['Abcdef1!x', '79%', 'rgb(229, 57, 53)', 'Trop court (10 caractères minimum)'],
    ['abcdefghij', '53%', 'rgb(229, 57, 53)', 'Faible'],
    ['abcdefghij12', '71%', 'rgb(251, 140, 0)', 'Moyen'],
    ['Abcdefgh1!x', '87%', 'rgb(67, 160, 71)', 'Solide !'],
  ]) {
    await s.page.fill('#suPass', password);
    const got = await s.page.evaluate(() => [suBar.style.width, suBar.style.backgroundColor, suStrength.textContent]);
    assert.deepEqual(got, [width, color, said], JSON.stringify(password));
  }
  assert.deepEqual(await s.page.evaluate(() => [passScore('abcdefghij'), passScore('Abcdefgh1!x'), passScore('abc'), passScore('x'.repeat(40) + 'A1!')]), [53, 87, 23, 100]);

  // The checks of "Suivant >", in order.
  for (const [id, password, again, said] of [
    ['ab', 'Motdepasse1!', 'Motdepasse1!', 'Choisis un identifiant valide.'],
    ['admin', 'Motdepasse1!', 'Motdepasse1!', 'Choisis un identifiant valide.'],
    ['zoe', 'court', 'court', 'Mot de passe : 10 caractères minimum.'],
    ['zoe', 'Motdepasse1!', 'Motdepasse2!', 'Les deux mots de passe ne sont pas identiques.'],
  ]) {
    await s.page.fill('#suId', id);
    await s.page.fill('#suPass', password);
    await s.page.fill('#suPass2', again);
    await s.page.click('#wzNext');
    assert.deepEqual(await s.page.evaluate(() => [wz.step, wz.busy, wzErr.textContent]), [1, false, said]);
  }
  assert.equal(await pwned(s.page), null);
  await s.done();
});

test('sign-up from start to end: proof bar, phrase, check, registration with the exact body; the account then works', async () => {
  const s = await openLive(env);
  await s.page.click('#lgSignup');
  await s.page.fill('#suId', '  Zoe.Dupont ');
  await s.page.fill('#suPseudo', '  ~*~ Zoé ~*~  ');
  await s.page.fill('#suPass', 'Motdepasse1!');
  await s.page.fill('#suPass2', 'Motdepasse1!');
  await s.page.click('#wzNext');
  // Busy: the proof bar runs and both step buttons wait.
  assert.deepEqual(await s.page.evaluate(() => [wz.busy, wzPow.hidden, wzPrev.disabled, wzNext.disabled, wzPow.textContent]),
    [true, false, true, true, 'Ton PC prouve qu\'il n\'est pas un robot…']);
  await s.page.waitForFunction(() => wz.step === 2);
  assert.deepEqual(await s.page.evaluate(() => [wz.busy, wzPow.hidden, wzPrev.disabled, wzNext.disabled, suNoted.checked]), [false, true, false, false, false]);

  // Step 2: twelve words of the list, numbered in bold.
  const phrase = await s.page.evaluate(() => [...wz.phrase]);
  assert.equal(phrase.length, 12);
  assert.ok(await s.page.evaluate(p => p.every(w => WORDS.includes(w)), phrase));
  assert.deepEqual(await s.page.evaluate(() => [...suWords.children].map(el => el.querySelector('b').textContent + '|' + el.textContent)),
    phrase.map((w, i) => `${i + 1}.|${i + 1}. ${w}`));
  await s.page.click('#wzNext');
  assert.equal(await text(s.page, '#wzErr'), 'Coche la case pour confirmer que tu as noté ta phrase.');

  // Back to step 1 and forward again: a new phrase. Back from step 3: the same one.
  await s.page.click('#wzPrev');
  assert.equal(await s.page.evaluate(() => wz.step), 1);
  await s.page.click('#wzNext');
  await s.page.waitForFunction(() => wz.step === 2 && !wz.busy);
  const second = await s.page.evaluate(() => [...wz.phrase]);
  assert.notDeepEqual(second, phrase);
  await s.page.check('#suNoted');
  await s.page.click('#wzNext');
  const check = await s.page.evaluate(() => wz.check);
  assert.ok(check[0] < check[1] && check[0] >= 0 && check[1] < 12, String(check));
  assert.deepEqual([await text(s.page, '#suL1'), await text(s.page, '#suL2')], check.map(i => `Mot n°${i + 1} :`));
  assert.equal(await s.page.evaluate(() => document.activeElement.id), 'suW1');
  await s.page.click('#wzPrev');
  assert.deepEqual(await s.page.evaluate(() => [wz.step, [...wz.phrase]]), [2, second]);
  await s.page.click('#wzNext');
  const [w1, w2] = (await s.page.evaluate(() => wz.check)).map(i => second[i]);
  await s.page.fill('#suW1', w1);
  await s.page.fill('#suW2', w2 + 'x');
  await s.page.click('#wzNext');
  assert.deepEqual(await s.page.evaluate(() => [wz.step, wzErr.textContent]), [3, 'Ce n\'est pas ça. Vérifie ta phrase (tu peux revenir en arrière).']);
  await s.page.fill('#suW2', ' ' + w2.toUpperCase());
  await s.page.click('#wzNext');

  // Step 4: options shown but never usable.
  assert.deepEqual(await s.page.evaluate(() => [wz.step, wzNext.textContent, su2fa.disabled, suMail.disabled, suMail.placeholder]),
    [4, 'Terminer', true, true, 'laisse vide pour rester 100 % anonyme']);
  await s.page.click('#wzNext');
  await s.page.waitForFunction(() => document.getElementById('wSignup').hidden);

  assert.deepEqual(bodies(s, '/api/register'), [{ username: 'zoe.dupont', password: 'Motdepasse1!', recovery_phrase: second.join(' '), display_name: '~*~ Zoé ~*~' }]);
  assert.deepEqual(await s.page.evaluate(() => [lgUser.value, lgPass.value, document.activeElement.id, loggedIn, net.token, toastLog.at(-1)[0]]),
    ['zoe.dupont', '', 'lgPass', false, null, '<b>Compte créé !</b><br>Bienvenue sur Zopiru, zoe.dupont. Connecte-toi avec ton mot de passe.']);
  // The notice, once risen into place, leaves the server field of that sign-in in view.
  await s.page.waitForFunction(() => toastBoxes.at(-1).el.getAnimations().length === 0);
  assert.equal(await s.page.evaluate(() => {
    const [a, b] = [toastBoxes.at(-1).el, lgServer].map(el => el.getBoundingClientRect());
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
  }), false, 'the notice covers the server field');
  await screenshot(s.page, 'signed-up');
  // The server holds what the wizard sent: the password signs in, the phrase recovers.
  assert.equal((await login('zoe.dupont', 'Motdepasse1!')).body.display_name, '~*~ Zoé ~*~');
  assert.equal((await rest(env, 'POST', '/api/recover', { username: 'zoe.dupont', recovery_phrase: second.join(' '), new_password: PASSWORD })).status, 204);

  // Opening again starts over with empty fields.
  await s.page.click('#lgSignup');
  assert.deepEqual(await s.page.evaluate(() => [wz.step, suId.value, suPseudo.value, suPass.value, suPass2.value, suNoted.checked, wzErr.textContent]),
    [1, '', '', '', '', false, '']);
  await s.done();
});

test('sign-up refused: a taken identifier goes back to step 1 with the server\'s text; an empty pseudo is left out', async () => {
  await account(env, 'pris');
  const s = await openLive(env);
  await s.page.click('#lgSignup');
  await toStep2(s.page, { id: 'pris' });
  await toStep4(s.page);
  await s.page.click('#wzNext');
  await s.page.waitForFunction(() => !wz.busy);
  assert.deepEqual(await s.page.evaluate(() => [wz.step, wzErr.textContent, wSignup.hidden]), [1, 'Cet identifiant est déjà pris.', false]);
  assert.deepEqual(Object.keys(bodies(s, '/api/register')[0]), ['username', 'password', 'recovery_phrase']);

  // Any other refusal stays on step 4, its text shown as text.
  await s.page.route(env.url + '/api/register', route => route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify({ error: HOSTILE }) }));
  await toStep2(s.page, { id: 'libre' });
  await toStep4(s.page);
  await s.page.click('#wzNext');
  await s.page.waitForFunction(() => !wz.busy);
  assert.deepEqual(await s.page.evaluate(() => [wz.step, wzErr.textContent, wzErr.children.length]), [4, HOSTILE, 0]);
  assert.equal(await pwned(s.page), null);
  await s.done();
});

test('sign-up while signed in signs out first, then fills the sign-in screen', async () => {
  await account(env, 'yann');
  const s = await openLive(env);
  await signIn(s, 'yann');
  await s.page.evaluate(() => openSignup());
  await toStep2(s.page, { id: 'yann2' });
  await toStep4(s.page);
  await s.page.click('#wzNext');
  await s.page.waitForFunction(() => !loggedIn && lgUser.value === 'yann2');
  await eventually(() => s.requests.some(r => r.path === '/api/logout'), 'the sign-out call');
  assert.deepEqual(await s.page.evaluate(() => [shown(), net.token, toastLog.slice(-2).map(t => t[0].slice(0, 21))]),
    ['loginView', null, ['Tu es déconnecté. À p', '<b>Compte créé !</b><']]);
  assert.equal((await login('yann2', 'Motdepasse1!')).status, 200);
  await s.done();
});

test('the wizard closed keeps neither phrase nor password; closed during the proof bar, it stays on step 1 when opened again', async () => {
  const s = await openLive(env);
  await s.page.click('#lgSignup');
  await toStep2(s.page, { id: 'oubli' });
  await s.page.click('#wSignup .tb.close');
  assert.deepEqual(await s.page.evaluate(() => [wSignup.hidden, wz.phrase.length, suWords.textContent, suPass.value, suPass2.value, suId.value]),
    [true, 0, '', '', '', '']);

  await s.page.click('#lgSignup');
  await s.page.fill('#suId', 'lent');
  await s.page.fill('#suPass', 'Motdepasse1!');
  await s.page.fill('#suPass2', 'Motdepasse1!');
  await s.page.click('#wzNext');
  await s.page.click('#wzCancel');
  assert.equal(await s.page.evaluate(() => wSignup.hidden), true);
  await s.page.click('#lgSignup');
  await s.page.waitForTimeout(2800); // longer than the slowest proof bar
  assert.deepEqual(await s.page.evaluate(() => [wz.step, wz.busy, wzPow.hidden, wzPrev.disabled]), [1, false, true, true]);
  await s.done();
});

test('the recovery phrase: words from the cryptographic source, the top of its range drawn again rather than folded', async () => {
  const s = await openLive(env);
  const got = await s.page.evaluate(() => {
    const real = crypto.getRandomValues.bind(crypto);
    const asked = [];
    let round = 0;
    // First all from the range that 109 does not divide evenly, then 0 to 10 and 109 + 5.
    crypto.getRandomValues = a => {
      asked.push(a.length);
      const r = round++;
      a.forEach((_, i) => { a[i] = r === 0 ? 0xffffffff - i : r === 1 ? (i < 11 ? i : 109 + 5) : 0; });
      return a;
    };
    const words = randomWords(12);
    crypto.getRandomValues = real;
    const plenty = randomWords(12 * 400);
    const counts = new Map();
    for (const w of plenty) counts.set(w, (counts.get(w) ?? 0) + 1);
    return { words, asked, distinct: counts.size, limit: Math.floor(2 ** 32 / WORDS.length) * WORDS.length };
  });
  assert.deepEqual(got.words, ['abeille', 'abricot', 'acier', 'aigle', 'album', 'ancre', 'ange', 'arbre', 'argent', 'avion', 'bagage', 'ancre']);
  assert.deepEqual(got.asked, [12, 12]);
  assert.ok(0xffffffff - 11 >= got.limit, 'the first round was all out of range');
  assert.equal(got.distinct, 109, 'every word can come out');
  assert.deepEqual(await s.page.evaluate(() => [WORDS.length, new Set(WORDS).size, WORDS.every(w => /^[a-z]{4,9}$/.test(w)), [...WORDS].sort().join() === WORDS.join()]),
    [109, 109, true, true]);
  await s.done();
});

test('recovery: the phrase normalised and counted, the checks in order, the server\'s refusal, then success', async () => {
  await account(env, 'remi');
  const s = await openLive(env);
  await s.page.fill('#lgUser', 'Remi');
  await s.page.click('#lgForgot');
  assert.deepEqual(await s.page.evaluate(() => [fgId.value, fgPhrase.rows, fgMsg.textContent]), ['Remi', 3, '']);

  const NEED = 'Entre ton identifiant et les 12 mots de ta phrase.';
  const words = PHRASE.split(' ');
  for (const [id, phrase, pass, again, said] of [
    ['', PHRASE, 'Nouveau-mot-1', 'Nouveau-mot-1', NEED],
    ['remi', words.slice(0, 11).join(' '), 'Nouveau-mot-1', 'Nouveau-mot-1', NEED],
    ['remi', PHRASE + ' zebre', 'Nouveau-mot-1', 'Nouveau-mot-1', NEED],
    ['remi', PHRASE, 'court', 'court', 'Nouveau mot de passe : 10 caractères minimum.'],
    ['remi', PHRASE, 'Nouveau-mot-1', 'Nouveau-mot-2', 'Les deux mots de passe ne sont pas identiques.'],
  ]) {
    await s.page.fill('#fgId', id);
    await s.page.fill('#fgPhrase', phrase);
    await s.page.fill('#fgPass', pass);
    await s.page.fill('#fgPass2', again);
    await s.page.click('#fgGo');
    assert.deepEqual(await msgOf(s.page, '#fgMsg'), ['msg bad', said]);
  }
  assert.deepEqual(bodies(s, '/api/recover'), [], 'no call for a check that fails');

  // A wrong phrase: the server's text, as a failure.
  await s.page.fill('#fgId', ' REMI ');
  await s.page.fill('#fgPhrase', PHRASE.replace('balcon', 'zebre'));
  await s.page.fill('#fgPass2', 'Nouveau-mot-1');
  await s.page.click('#fgGo');
  await s.page.waitForFunction(() => fgMsg.textContent !== 'Les deux mots de passe ne sont pas identiques.');
  assert.deepEqual(await msgOf(s.page, '#fgMsg'), ['msg bad', 'Identifiant ou phrase de récupération incorrect.']);

  // Blanks, line breaks and capitals between the words: exactly twelve words go, one space apart.
  await s.page.fill('#fgPhrase', '  ' + words.slice(0, 4).join('   ').toUpperCase() + '\n' + words.slice(4, 8).join('\t') + ' \n\n ' + words.slice(8).join(' ') + '\n');
  await s.page.click('#fgGo');
  await s.page.waitForFunction(() => fgMsg.classList.contains('ok'));
  assert.deepEqual(bodies(s, '/api/recover').at(-1), { username: 'remi', recovery_phrase: PHRASE, new_password: 'Nouveau-mot-1' });
  assert.deepEqual(await s.page.evaluate(() => [fgMsg.textContent, lgUser.value, lgPass.value, wForgot.hidden]),
    ['✓ Mot de passe changé ! Tu peux te connecter.', 'remi', '', false]);
  await s.page.waitForFunction(() => wForgot.hidden);
  assert.equal((await login('remi', 'Nouveau-mot-1')).status, 200);

  // A refusal that carries markup shows it as text.
  await s.page.route(env.url + '/api/recover', route => route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify({ error: HOSTILE }) }));
  await s.page.click('#lgForgot');
  assert.deepEqual(await s.page.evaluate(() => [fgId.value, fgPhrase.value, fgPass.value]), ['remi', '', '']);
  await s.page.fill('#fgPhrase', PHRASE);
  await s.page.fill('#fgPass', 'Nouveau-mot-2');
  await s.page.fill('#fgPass2', 'Nouveau-mot-2');
  await s.page.click('#fgGo');
  await s.page.waitForFunction(() => fgMsg.textContent !== '');
  assert.deepEqual(await s.page.evaluate(() => [fgMsg.textContent, fgMsg.children.length]), [HOSTILE, 0]);
  assert.equal(await pwned(s.page), null);
  await s.done();
});

// A signed-in page with the account dialog open.
async function dialogOpen(name, { registered = false, ...options } = {}) {
  if (!registered) await account(env, name);
  const s = await openLive(env, options);
  await signIn(s, name);
  await s.page.click('#mFile .mtitle');
  await s.page.click('#mAccount');
  await s.page.waitForFunction(() => ac2faState.textContent !== '');
  return s;
}

test('the account dialog: identifier, fingerprint, and two-factor authentication set up, used and turned off with real codes', async () => {
  const s = await dialogOpen('tina', { permissions: ['clipboard-read', 'clipboard-write'] });
  const fp = await s.page.evaluate(() => me.fingerprint);
  assert.match(fp, /^(\d{4} ){11}\d{4}$/);
  assert.deepEqual(await s.page.evaluate(() => [acUser.textContent, acFp.textContent, acConfirm.hidden, ac2faSetup.hidden, acLine.textContent,
    ac2faState.textContent, [...ac2faBtns.children].map(b => b.textContent)]),
  ['tina', fp, true, true, '',
    'Désactivée. Active-la : même si quelqu\'un devine ton mot de passe, il ne pourra pas se connecter sans ton téléphone.', ['Activer…']]);
  await s.page.click('#acCopy');
  await s.page.waitForFunction(() => toastLog.some(t => t[0].startsWith('Identifiant <b>tina</b>')));

  // "Activer…": the password alone; a wrong one is refused by the server.
  await s.page.click('#ac2faBtns >> text=Activer…');
  assert.deepEqual(await s.page.evaluate(() => [acConfirm.hidden, acConfirmTitle.textContent, acCodeRow.hidden, acNameRow.hidden]),
    [false, 'Activer la double authentification', true, true]);
  await s.page.waitForFunction(() => document.activeElement.id === 'acPass');
  await s.page.fill('#acPass', 'pas le bon');
  await s.page.press('#acPass', 'Enter');
  await s.page.waitForFunction(() => acLine.textContent !== '');
  assert.deepEqual(await msgOf(s.page, '#acLine'), ['msg bad', 'Mot de passe incorrect.']);
  assert.equal(await s.page.evaluate(() => acOk.disabled), false);
  await s.page.fill('#acPass', PASSWORD);
  await s.page.click('#acOk');
  await s.page.waitForFunction(() => !ac2faSetup.hidden);

  // The set-up block: the server's picture as an image, the key in groups of four.
  const [setup] = s.requests.filter(r => r.path === '/api/2fa/setup').slice(-1);
  assert.deepEqual(JSON.parse(setup.body), { password: PASSWORD });
  const { src, secret } = await s.page.evaluate(() => ({ src: acQr.getAttribute('src'), secret: acSecret.textContent }));
  assert.ok(src.startsWith('data:image/svg+xml;charset=utf-8,'));
  assert.match(decodeURIComponent(src.slice(src.indexOf(',') + 1)), /^<svg[\s\S]*<\/svg>\s*$/);
  assert.match(secret, /^([A-Z2-7]{4} )+[A-Z2-7]{1,4}$/);
  assert.deepEqual(await s.page.evaluate(() => [acConfirm.hidden, ac2faBtns.children.length, acQr.alt, acQr.width, acSetupCode.placeholder, acLine.textContent]),
    [true, 0, 'QR code de double authentification', 160, '123456', ''], 'the refused password is no longer said');
  await s.page.waitForFunction(() => document.activeElement.id === 'acSetupCode');

  await s.page.fill('#acSetupCode', '000000');
  await s.page.click('#acSetupGo');
  await s.page.waitForFunction(() => acLine.textContent !== '');
  assert.deepEqual(await msgOf(s.page, '#acLine'), ['msg bad', 'Code de double authentification incorrect.']);
  // The code as an authenticator shows it, with a space, pasted with blanks around.
  const code = totpCode(secret);
  await s.page.fill('#acSetupCode', ` ${code.slice(0, 3)} ${code.slice(3)} `);
  await s.page.press('#acSetupCode', 'Enter');
  await s.page.waitForFunction(() => ac2fa);
  assert.deepEqual(bodies(s, '/api/2fa/confirm').at(-1), { code });
  assert.deepEqual(await s.page.evaluate(() => [ac2faSetup.hidden, acQr.hasAttribute('src'), acSecret.textContent, ac2faState.innerHTML,
    [...ac2faBtns.children].map(b => b.textContent), acLine.className, acLine.textContent]),
  [true, false, '', '✅ <b>Activée</b> : à chaque connexion, Zopiru te demande aussi le code de ton appli.', ['Désactiver…'],
    'msg ok', '✓ Double authentification activée ! Garde ta phrase de récupération : elle reste ta roue de secours.']);
  assert.equal((await login('tina')).body.two_factor, true, 'the server now asks for the code');

  // Opened again, the state comes from the server.
  await s.page.evaluate(() => { ac2fa = false; });
  await s.page.click('#acClose');
  await s.page.evaluate(() => openAccount());
  await s.page.waitForFunction(() => ac2fa === true);

  // "Désactiver…": password and code; the code goes without its spaces.
  await s.page.click('#ac2faBtns >> text=Désactiver…');
  assert.deepEqual(await s.page.evaluate(() => [acConfirmTitle.textContent, acCodeRow.hidden, acNameRow.hidden]),
    ['Désactiver la double authentification', false, true]);
  const next = totpCode(secret.replace(/ /g, ''), Date.now() + 30000); // the code already used is refused
  await s.page.fill('#acPass', PASSWORD);
  await s.page.fill('#acCode', `${next.slice(0, 2)} ${next.slice(2, 4)} ${next.slice(4)}`);
  await s.page.click('#acOk');
  await s.page.waitForFunction(() => !ac2fa);
  assert.deepEqual(bodies(s, '/api/2fa/disable').at(-1), { password: PASSWORD, code: next });
  assert.deepEqual(await s.page.evaluate(() => [acConfirm.hidden, [...ac2faBtns.children].map(b => b.textContent), acLine.className, acLine.textContent]),
    [true, ['Activer…'], 'msg ok', 'Double authentification désactivée.']);
  assert.equal((await login('tina')).status, 200);

  // "Annuler" forgets the waiting action.
  await s.page.click('#ac2faBtns >> text=Activer…');
  await s.page.click('#acNo');
  assert.deepEqual(await s.page.evaluate(() => [acConfirm.hidden, acAction]), [true, null]);
  await s.done();
});

test('the two-factor state against servers that do not know it, cannot be reached, or refuse with their own text', async () => {
  const NOTICE = '⚠️ Ton serveur Zopiru ne connaît pas encore la double authentification : <b>il faut le mettre à jour</b>. ' +
    '(La déconnexion de tous les appareils et la suppression du compte en dépendent aussi.)';
  await account(env, 'ugo');
  const s = await openLive(env);
  await signIn(s, 'ugo');
  for (const [answer, html] of [
    [route => route.fulfill({ status: 404, contentType: 'text/html', body: '<h1>Not Found</h1>' }), NOTICE],
    [route => route.abort('connectionrefused'), NOTICE],
    [route => route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ error: HOSTILE }) }), '⚠️ ' + HOSTILE.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')],
    [route => route.fulfill({ status: 502, contentType: 'text/html', body: '<b>gateway</b>' }), '⚠️ Erreur du serveur (502).'],
  ]) {
    await s.page.unroute(env.url + '/api/2fa');
    await s.page.route(env.url + '/api/2fa', answer);
    await s.page.evaluate(() => { ac2faState.textContent = ''; openAccount(); });
    await s.page.waitForFunction(() => ac2faState.textContent !== '');
    assert.deepEqual(await s.page.evaluate(() => [ac2faState.innerHTML, ac2faBtns.children.length]), [html, 0]);
  }
  // The rest of the dialog stays usable.
  assert.deepEqual(await s.page.evaluate(() => [acLogoutAll.disabled, acDelete.disabled, acRotate.disabled]), [false, false, false]);
  assert.equal(await pwned(s.page), null);
  await s.done();
});

test('signing out closes the account dialog with the two-factor key on show and a typed password', async () => {
  const s = await dialogOpen('uma');
  await s.page.click('#ac2faBtns >> text=Activer…');
  await s.page.fill('#acPass', PASSWORD);
  await s.page.click('#acOk');
  await s.page.waitForFunction(() => acSecret.textContent !== '');
  await s.page.click('#acDelete');
  await s.page.fill('#acPass', PASSWORD);
  const left = () => s.page.evaluate(() => [wAccount.hidden, ac2faSetup.hidden, acSecret.textContent, acQr.hasAttribute('src'), acConfirm.hidden, acPass.value]);
  const closed = [true, true, '', false, true, ''];

  // Forced out by the server: nothing of the account waits for the next person at the screen.
  await s.page.evaluate(() => forceLogout('Session expirée.'));
  assert.deepEqual(await left(), closed);
  await signIn(s, 'uma');
  assert.deepEqual(await left(), closed, 'and it is not back after the next sign-in');

  // The close button does the same.
  await s.page.click('#mFile .mtitle');
  await s.page.click('#mAccount');
  await s.page.click('#ac2faBtns >> text=Activer…');
  await s.page.fill('#acPass', PASSWORD);
  await s.page.click('#acOk');
  await s.page.waitForFunction(() => acSecret.textContent !== '');
  await s.page.click('#acClose');
  assert.deepEqual(await left(), closed);
  await s.done();
});

test('signing out everywhere: asked first, then every session of the account is closed and the kept token goes', async () => {
  await account(env, 'vera');
  const elsewhere = (await login('vera')).body.token;
  const s = await dialogOpen('vera', { registered: true });
  await s.page.evaluate(() => { auth.stay = true; auth.token = net.token; saveAuth(); lgError('vieux message'); });
  const mine = await s.page.evaluate(() => net.token);

  s.answerDialogs(false);
  await s.page.click('#acLogoutAll');
  assert.deepEqual(s.dialogs, ['confirm: Fermer toutes tes sessions, y compris celle-ci ?']);
  assert.deepEqual(bodies(s, '/api/logout_all'), [], 'refused: no call');

  // A refusal stays in the dialog.
  await s.page.route(env.url + '/api/logout_all', route => route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ error: HOSTILE }) }));
  s.answerDialogs(true);
  await s.page.click('#acLogoutAll');
  await s.page.waitForFunction(() => acLine.textContent !== '');
  assert.deepEqual(await s.page.evaluate(() => [acLine.className, acLine.textContent, loggedIn]), ['msg bad', HOSTILE, true]);
  await s.page.unroute(env.url + '/api/logout_all');

  s.answerDialogs(true);
  await s.page.click('#acLogoutAll');
  await s.page.waitForFunction(() => !loggedIn);
  assert.deepEqual(await s.page.evaluate(() => [shown(), wAccount.hidden, lgErr.hidden, JSON.parse(localStorage.getItem('zopiru.auth')).token ?? null,
    toastLog.at(-1)[0]]), ['loginView', true, true, null, 'Toutes tes sessions sont fermées. Reconnecte-toi ici quand tu veux.']);
  for (const token of [mine, elsewhere]) assert.equal((await rest(env, 'GET', '/api/me', undefined, token)).status, 401);
  assert.equal(await pwned(s.page), null);
  await s.done();
});

test('deleting the account: the identifier typed again, the password (and the code when asked); the engine wipes the store', async () => {
  const s = await dialogOpen('wendy');
  await s.page.evaluate(() => { auth.stay = true; auth.token = net.token; saveAuth(); localStorage.setItem('zopiru.myavatar', '{"type":"preset","id":"chat"}'); });
  await s.page.click('#acDelete');
  assert.deepEqual(await s.page.evaluate(() => [acConfirmTitle.textContent, acCodeRow.hidden, acNameRow.hidden]),
    ['Supprimer définitivement mon compte', true, false]);

  // A mistyped identifier: no call at all.
  await s.page.fill('#acPass', PASSWORD);
  await s.page.fill('#acName', 'wendi');
  await s.page.click('#acOk');
  await s.page.waitForFunction(() => acLine.textContent !== '');
  assert.deepEqual(await msgOf(s.page, '#acLine'), ['msg bad', 'L\'identifiant tapé ne correspond pas.']);
  assert.deepEqual(bodies(s, '/api/me'), []);
  // A wrong password: the server refuses.
  await s.page.fill('#acPass', 'pas le bon');
  await s.page.fill('#acName', ' Wendy ');
  await s.page.click('#acOk');
  await s.page.waitForFunction(() => acLine.textContent === 'Mot de passe incorrect.');

  // The wipe fails: ignored, the deletion goes on.
  await s.page.evaluate(() => { engine.fail.wipe = 'base de données locale : disque plein'; engine.calls = []; });
  await s.page.fill('#acPass', PASSWORD);
  await s.page.press('#acPass', 'Enter');
  await s.page.waitForFunction(() => !loggedIn);
  assert.deepEqual(s.requests.filter(r => r.path === '/api/me' && r.method === 'DELETE').map(r => JSON.parse(r.body)),
    [{ password: 'pas le bon', code: '' }, { password: PASSWORD, code: '' }]);
  assert.deepEqual((await s.page.evaluate(() => engine.calls)).slice(0, 2), [['wipe', { username: 'wendy' }], ['close', {}]]);
  assert.deepEqual(await s.page.evaluate(() => [shown(), wAccount.hidden, lgUser.value, lgErr.hidden, localStorage.getItem('zopiru.myavatar'),
    JSON.parse(localStorage.getItem('zopiru.auth')), toastLog.at(-1)[0]]),
  ['loginView', true, '', true, null, { remember: true, stay: true, server: env.url, status: 'online' },
    'Le compte <b>wendy</b> a été supprimé. Bye bye ;)']);
  assert.equal((await login('wendy')).status, 401);
  await s.done();
});

test('deleting an account with two-factor authentication sends its code', async () => {
  await account(env, 'xena');
  const token = (await login('xena')).body.token;
  const { secret } = (await rest(env, 'POST', '/api/2fa/setup', { password: PASSWORD }, token)).body;
  // Each code is good once and for a step either side: set-up, sign-in and deletion take three
  // steps in a row.
  assert.equal((await rest(env, 'POST', '/api/2fa/confirm', { code: totpCode(secret, Date.now() - 30000) }, token)).status, 204);
  const s = await openLive(env);
  await s.page.fill('#lgUser', 'xena');
  await s.page.fill('#lgPass', PASSWORD);
  await s.page.click('#lgGo');
  await s.page.waitForFunction(() => !lg2fa.hidden);
  await s.page.fill('#lg2faCode', totpCode(secret));
  await s.page.click('#lgGo');
  await s.page.waitForFunction(() => loggedIn);
  await s.page.evaluate(() => openAccount());
  await s.page.waitForFunction(() => ac2fa === true);
  await s.page.click('#acDelete');
  assert.equal(await s.page.evaluate(() => acCodeRow.hidden), false);
  const code = totpCode(secret, Date.now() + 30000);
  await s.page.fill('#acPass', PASSWORD);
  await s.page.fill('#acCode', code.slice(0, 3) + ' ' + code.slice(3));
  await s.page.fill('#acName', 'xena');
  await s.page.click('#acOk');
  await s.page.waitForFunction(() => !loggedIn);
  assert.deepEqual(bodies(s, '/api/me').at(-1), { password: PASSWORD, code });
  await s.done();
});

test('the fingerprint button renews the identity key and shows the new fingerprint; without the engine it says why', async () => {
  const s = await dialogOpen('yoko');
  const before = await text(s.page, '#acFp');
  s.answerDialogs(false, true);
  await s.page.click('#acRotate');
  assert.deepEqual(await s.page.evaluate(() => engine.calls.filter(([c]) => c === 'rotate')), []);
  await s.page.click('#acRotate');
  await s.page.waitForFunction(() => acLine.textContent !== '');
  const after = await s.page.evaluate(() => me.fingerprint);
  assert.notEqual(after, before);
  assert.deepEqual(await s.page.evaluate(() => [acFp.textContent, acLine.className, acLine.textContent]), [after, 'msg ok', '✓ Nouvelle empreinte générée : ' + after]);
  assert.match(s.dialogs[1], /^confirm: Générer une nouvelle empreinte \?\n\nToutes tes connexions/);
  assert.equal(bodies(s, '/api/keypackages').at(-1).replace, true);
  await s.done();

  // No engine in the page: the fingerprint field and the button say so.
  const bare = await openLive(env, { engine: false });
  await signIn(bare, 'yoko');
  await bare.page.evaluate(() => openAccount());
  assert.equal(await text(bare.page, '#acFp'), '(chiffrement disponible dans l\'appli)');
  await bare.page.click('#acRotate');
  assert.deepEqual(await msgOf(bare.page, '#acLine'), ['msg bad', 'Le chiffrement n\'est disponible que dans l\'appli Zopiru.']);
  await bare.done();
});
