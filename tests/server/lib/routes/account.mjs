// Accounts and sessions: sign-up with a recovery phrase, sign-in (with a two-factor code once
// it is on), recovery, two-factor set-up and removal, sign-out of one or of every session, and
// deletion of the account.
import { fail } from '../http.mjs';
import { profileRecord } from '../people.mjs';
import { qrSvg } from '../qr.mjs';
import {
  RESERVED, normalizePhrase, normalizeUsername, passwordProblem, phraseProblem, textProblem, usernameProblem,
} from '../rules.mjs';
import { hashSecret, verifyNothing, verifySecret } from '../secrets.mjs';
import { matchStep, newTotpKey, otpauthUri } from '../totp.mjs';

const ISSUER = 'Zopiru';
const BAD_LOGIN = 'Identifiant ou mot de passe incorrect.';
const BAD_PASSWORD = 'Mot de passe incorrect.';
const BAD_CODE = 'Code de double authentification incorrect.';
const BAD_RECOVERY = 'Identifiant ou phrase de récupération incorrect.';
// Six digits fall to guessing without a brake: after this many wrong codes in a row, the
// account takes no code for a while. Only someone who has the password gets this far.
const CODE_TRIES = 5;
const CODE_PAUSE_MS = 5 * 60_000;

const cleanCode = value => (typeof value === 'string' ? value.replace(/\s+/g, '') : '');

// Checks a password against the account that is named, costing the same time when there is no
// such account. The account is looked up again afterwards: it may have gone meanwhile.
async function passwordMatches({ store, hashCost }, name, password) {
  const user = store.user(name);
  if (typeof password !== 'string') return false;
  const ok = user ? await verifySecret(password, user.password) : await verifyNothing(password, hashCost);
  return ok && store.user(name) === user;
}

// A code is good once: its time step is remembered, and it and the steps before it are refused.
function codeMatches({ store }, user, code) {
  const totp = user.totp;
  if ((totp.pausedUntil ?? 0) > store.now()) fail(429, 'Trop de codes faux : réessaie dans quelques minutes.');
  const step = matchStep(totp.key, cleanCode(code), store.now(), totp.used);
  totp.failures = step === null ? (totp.failures ?? 0) + 1 : 0;
  if (totp.failures >= CODE_TRIES) {
    totp.failures = 0;
    totp.pausedUntil = store.now() + CODE_PAUSE_MS;
  }
  if (step !== null) totp.used = step;
  store.changed();
  return step !== null;
}

async function requirePassword(c, password) {
  if (!(await passwordMatches(c, c.user.username, password))) fail(403, BAD_PASSWORD);
}

export default [
  ['POST', '/api/register', { auth: false }, async c => {
    const b = await c.json();
    const username = normalizeUsername(b.username);
    const phrase = normalizePhrase(b.recovery_phrase);
    const displayName = b.display_name ?? '';
    const problem = usernameProblem(username) ?? passwordProblem(b.password) ?? phraseProblem(phrase) ??
      textProblem(displayName, 'Pseudo');
    if (problem) fail(400, problem);
    if (RESERVED.includes(username)) fail(409, 'Identifiant réservé, essaie autre chose.');
    const refuseTaken = () => {
      if (c.store.isTaken(username)) fail(409, 'Cet identifiant est déjà pris.');
    };
    refuseTaken();
    c.rates.check(['signUpAddress', c.address]);
    c.rates.count(['signUpAddress', c.address]);
    const [password, recovery] = await Promise.all([hashSecret(b.password, c.hashCost), hashSecret(phrase, c.hashCost)]);
    refuseTaken(); // another sign-up may have taken it while the secrets were hashed
    c.store.addUser(username, password, recovery, displayName);
    c.status = 201;
    return { username };
  }],

  ['POST', '/api/login', { auth: false }, async c => {
    const b = await c.json();
    const username = normalizeUsername(b.username);
    const guesses = [['signInAccount', username], ['signInAddress', c.address]];
    c.rates.check(...guesses);
    if (!(await passwordMatches(c, username, b.password))) {
      c.rates.count(...guesses);
      fail(401, BAD_LOGIN);
    }
    const user = c.store.user(username);
    if (user.totp?.enabled) {
      if (!cleanCode(b.code)) fail(401, 'Code de double authentification requis.', { two_factor: true });
      if (!codeMatches(c, user, b.code)) fail(401, BAD_CODE);
    }
    return { ...profileRecord(user), token: c.store.openSession(username) };
  }],

  ['GET', '/api/me', {}, c => profileRecord(c.user)],

  ['POST', '/api/logout', {}, c => {
    c.store.closeSession(c.digest);
    c.hub.endSession(c.user.username, c.digest);
  }],

  ['POST', '/api/logout_all', {}, c => {
    c.store.closeSessionsOf(c.user.username);
    c.hub.signOut(c.user.username, c.digest);
  }],

  // A recovery also turns two-factor authentication off: the phrase is the way back in for
  // someone who lost the telephone as well as the password. Every session is closed.
  ['POST', '/api/recover', { auth: false }, async c => {
    const b = await c.json();
    const username = normalizeUsername(b.username);
    const problem = passwordProblem(b.new_password);
    if (problem) fail(400, problem);
    const guesses = [['recoveryAccount', username], ['recoveryAddress', c.address]];
    c.rates.check(...guesses);
    const user = c.store.user(username);
    const phrase = normalizePhrase(b.recovery_phrase);
    const ok = user ? await verifySecret(phrase, user.recovery) : await verifyNothing(phrase, c.hashCost);
    if (!ok || c.store.user(username) !== user) {
      c.rates.count(...guesses);
      fail(403, BAD_RECOVERY);
    }
    user.password = await hashSecret(b.new_password, c.hashCost);
    user.totp = null;
    c.store.closeSessionsOf(username);
    c.hub.signOut(username);
  }],

  ['GET', '/api/2fa', {}, c => ({ enabled: Boolean(c.user.totp?.enabled) })],

  // The key waits, not yet in force, until a code made from it is confirmed.
  ['POST', '/api/2fa/setup', {}, async c => {
    const b = await c.json();
    await requirePassword(c, b.password);
    if (c.user.totp?.enabled) fail(409, 'La double authentification est déjà activée.');
    const key = newTotpKey();
    c.user.totp = { key, enabled: false, used: -1 };
    c.store.changed();
    return { secret: key, qr_svg: qrSvg(otpauthUri(ISSUER, c.user.username, key)) };
  }],

  ['POST', '/api/2fa/confirm', {}, async c => {
    const b = await c.json();
    const totp = c.user.totp;
    if (!totp) fail(409, 'Aucune activation en cours : recommence depuis le début.');
    if (totp.enabled) fail(409, 'La double authentification est déjà activée.');
    if (!codeMatches(c, c.user, b.code)) fail(400, BAD_CODE);
    totp.enabled = true;
    c.store.changed();
  }],

  ['POST', '/api/2fa/disable', {}, async c => {
    const b = await c.json();
    if (!c.user.totp?.enabled) fail(409, 'La double authentification n\'est pas activée.');
    await requirePassword(c, b.password);
    if (!codeMatches(c, c.user, b.code)) fail(403, BAD_CODE);
    c.user.totp = null;
    c.store.changed();
  }],

  // Everything of the account goes; its name stays taken so nobody can pass for it later.
  ['DELETE', '/api/me', {}, async c => {
    const b = await c.json();
    const user = c.user;
    await requirePassword(c, b.password);
    if (user.totp?.enabled && !codeMatches(c, user, b.code)) fail(403, BAD_CODE);
    const others = new Set([...user.contacts, ...user.incoming, ...user.outgoing]);
    c.hub.signOut(user.username, c.digest);
    c.store.removeUser(user.username);
    for (const name of others) c.hub.push(name, { type: 'contact_removed', user: user.username });
  }],
];
