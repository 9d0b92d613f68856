// End-to-end messaging: every text, typing notice, Wizz and wink travels inside an MLS message
// that the engine makes and reads; the page never sees a key. The server only ever relays an
// envelope { v: 2, t, d?, g?, why? }, and nothing else is accepted from it: a message in clear
// could have been forged by anyone on the way.

const KEY_PACKAGE_COUNT = 30;
const KEY_PACKAGES_ENOUGH = 10;
const RESYNC_EVERY_MS = 60000;
const FINGERPRINTS_MS = 20000;
const GROUP_ID = /^[0-9a-f]{2,128}$/;
// What `encrypt` answers, and only then, when the engine holds no session with the contact.
const NO_SESSION = 'pas de session';
const NO_BRIDGE = 'Le chiffrement n\'est disponible que dans l\'appli Zopiru.';

const lastResync = new Map(); // "user:group" or "user:*" → time of the last request sent
let e2eTopUp = null;          // the key-package publication under way

// A test bench's own engine comes first, then the shell's.
function e2eAvailable() {
  return window.__ZOPIRU_E2E_BRIDGE__ != null || window.__SHELL_BRIDGE__ != null;
}

// Resolves with the sub-command's result; rejects with the engine's own text.
function e2e(cmd, args = {}) {
  const bench = window.__ZOPIRU_E2E_BRIDGE__;
  if (bench != null) return new Promise(ok => ok(bench(cmd, args)));
  const answer = native('e2e', { cmd, args });
  if (answer === undefined) return Promise.reject(new Error('chiffrement indisponible en dehors de l\'appli Zopiru.'));
  return Promise.resolve(answer);
}

// The name shown in the system lines: the pseudo of a contact, else the user name.
function peerName(peer) {
  return contactOf(peer)?.name ?? peer;
}
// Lines about a conversation only while its session lasts: an answer that comes back after a
// sign-out has no conversation to go to.
function e2eLine(peer, text, cls = 'info') {
  if (loggedIn) add(peer, { kind: 'sys', cls, text });
}

// Publishing key packages, one run at a time: a call made during a run gets that run.
function e2eReplenish(replace) {
  if (e2eTopUp) return e2eTopUp;
  e2eTopUp = (async () => {
    let lastResort = true;
    if (!replace) {
      const held = await net.api('GET', '/api/keypackages');
      if (held?.count >= KEY_PACKAGES_ENOUGH && held?.last_resort === true) return;
      lastResort = held?.last_resort !== true;
    }
    const made = await e2e('key_packages', { count: KEY_PACKAGE_COUNT, last_resort: lastResort });
    await net.api('POST', '/api/keypackages', { key_packages: made?.key_packages, last_resort: made?.last_resort, replace: !!replace });
  })().finally(() => {
    e2eTopUp = null;
  });
  return e2eTopUp;
}

// Every sign-in replaces the published key packages: only one device is signed in at a time,
// so a contact never claims a package that another device made and this one cannot read.
// Never rejects: the session goes on without encryption.
async function e2eLogin() {
  if (!e2eAvailable()) {
    toast('⚠️ Tu utilises Zopiru dans un navigateur : le chiffrement de bout en bout n\'est disponible que dans l\'appli. ' +
      'Tu peux lire ta liste de contacts, pas envoyer de messages.');
    return;
  }
  try {
    const opened = await e2e('open', { username: me.username });
    me.fingerprint = opened?.fingerprint;
    await e2eReplenish(true);
  } catch (err) {
    toast('Chiffrement : ' + esc(errorText(err)));
  }
}

// One queued send. Encrypting comes first, so a text in a session already open costs one
// engine call; only the engine's own "no session" answer opens one. A typing notice never
// opens a session; a session whose Welcome could not leave is forgotten at once, since the
// contact could never read it.
net.sendSecure = async function (to, p, typing) {
  const plaintext = JSON.stringify(p);
  let sealed = await sealFor(to, plaintext);
  if (sealed === null) {
    if (typing) return;
    await openSession(to);
    sealed = await e2e('encrypt', { peer: to, plaintext });
  }
  // The entry the engine kept of it goes with the frame, so that a failure is kept with it.
  const kept = sealed?.kept;
  try {
    net.frame(to, { t: 'm', d: sealed?.data }, typing ? { ephemeral: true } : { track: true, kept });
  } catch (err) {
    throw Object.assign(err, { kept });
  }
};

// The engine's answer to `encrypt`, or null when it has no session with `to`.
async function sealFor(to, plaintext) {
  try {
    return await e2e('encrypt', { peer: to, plaintext });
  } catch (err) {
    if (errorText(err) === NO_SESSION) return null;
    throw err;
  }
}

// A new session with `to`, its Welcome sent before anything else is.
async function openSession(to) {
  const claimed = await net.api('POST', '/api/keypackages/' + encodeURIComponent(to) + '/claim');
  const started = await e2e('start', { peer: to, key_package: claimed?.key_package });
  if (started?.key_changed === true) keyChanged(to);
  try {
    net.frame(to, { t: 'w', d: started?.welcome });
  } catch (err) {
    await e2e('reset', { peer: to }).catch(() => {});
    throw err;
  }
}

// The envelope of a server `message` frame, or null when it is not one.
function envelopeOf(payload) {
  let env;
  try {
    env = JSON.parse(payload);
  } catch {
    return null;
  }
  if (!env || typeof env !== 'object' || Array.isArray(env)) return null;
  if (env.v !== 2 || !['w', 'm', 'r'].includes(env.t)) return null;
  return env;
}

// The contact forgets the group named (or every session with us), so that its next message
// opens or picks a session that both sides can read. Anyone on the way can send this envelope
// in a contact's name, so what it claims about keys is not shown: a new key of the contact is
// told when the engine sees it, as the next session opens (`keyChanged`).
async function onResetAsked(from, env) {
  if (typeof env.g === 'string' && GROUP_ID.test(env.g)) await e2e('reset_group', { peer: from, group: env.g });
  else await e2e('reset', { peer: from });
  const name = peerName(from);
  if (env.why === 'renew') {
    e2eLine(from, `🔄 ${name} a renouvelé la connexion sécurisée. Le prochain message ouvrira une session toute neuve.`);
  } else if (!env.why) {
    e2eLine(from, `🔒 ${name} n'a pas pu lire ton dernier message (changement d'appareil ?). La connexion sécurisée est relancée : renvoie-le si besoin.`);
  }
}

// The envelope of a frame that passes every rule before the engine, or null to drop it.
function acceptedEnvelope(v) {
  const c = contactOf(v?.from);
  if (!c || c.blocked) return null;
  const env = envelopeOf(v.payload);
  if (!env || !e2eAvailable()) return null;
  return env;
}

function receiveArgs(v, env) {
  return { peer: v.from, t: env.t, data: env.d == null ? '' : String(env.d) };
}

async function receiveSecure(v) {
  const env = acceptedEnvelope(v);
  if (!env) return;
  if (env.t === 'r') await onResetAsked(v.from, env);
  else await receiveOne(v, receiveArgs(v, env));
}

async function receiveOne(v, args) {
  let r;
  try {
    r = await e2e('receive', args);
  } catch (err) {
    console.warn('message refusé', err);
    return;
  }
  onReceived(v, r);
}

// What the engine made of one envelope, applied.
function onReceived(v, r) {
  const from = v.from;
  switch (r?.kind) {
    case 'joined':
      if (r.key_changed === true) keyChanged(from);
      return;
    case 'unknown_session':
      askResync(from, 'session inconnue de cet appareil', r.group || null);
      return;
    case 'unreadable':
      askResync(from, 'message trop ancien ou déjà reçu', null);
      return;
    case 'message': {
      let p;
      try {
        p = JSON.parse(r.plaintext);
      } catch {
        return;
      }
      if (p && typeof p === 'object' && !Array.isArray(p)) handlePayload(v, p);
    }
  }
}

// What the engine takes in one call: its own bounds.
const BATCH_MAX = 200;
const BATCH_BYTES_MAX = 4 * 1024 * 1024;
const ASCII = /^[\x00-\x7f]*$/;
const utf8Bytes = text => (ASCII.test(text) ? text.length : new TextEncoder().encode(text).length);

// One turn of the receive queue: takes from `held` (the frames waiting, in arrival order) a
// reset request alone, or the run of envelopes before the next one, which the engine reads in
// one call and one transaction (what the server kept while the user was away comes by the
// hundred). Frames dropped before the engine are taken along. A reset asks the engine first,
// so it ends a run.
async function receiveHeld(held) {
  const run = [];
  let bytes = 0;
  while (held.length) {
    const env = acceptedEnvelope(held[0]);
    if (!env) {
      held.shift();
      continue;
    }
    if (env.t === 'r') {
      if (run.length) break;
      await receiveSecure(held.shift());
      return;
    }
    const args = receiveArgs(held[0], env);
    const size = utf8Bytes(args.data);
    if (run.length && (run.length === BATCH_MAX || bytes + size > BATCH_BYTES_MAX)) break;
    run.push([held.shift(), args]);
    bytes += size;
  }
  if (run.length === 1) await receiveOne(...run[0]);
  else if (run.length) await receiveRun(run);
}

// Each answer is applied as `receive`'s would be, in order. A fault of the engine's store keeps
// nothing of the call, so each envelope is then read again on its own.
async function receiveRun(run) {
  let answers;
  try {
    answers = await e2e('receive_batch', { envelopes: run.map(([, args]) => args) });
  } catch {
    for (const [v, args] of run) await receiveOne(v, args);
    return;
  }
  run.forEach(([v], i) => {
    const r = Array.isArray(answers) ? answers[i] : null;
    if (typeof r?.error === 'string') console.warn('message refusé', r.error);
    else onReceived(v, r);
  });
}

// What the server kept while the user was away is shown as a line, never as a live effect.
function handlePayload(v, p) {
  const from = v.from;
  const late = v.queued === true;
  switch (p.kind) {
    case 'text':
      incoming(from, p.text == null ? '' : String(p.text), safeFont(p.font));
      break;
    case 'typing':
      if (!late) typingFrom(from);
      break;
    case 'wizz':
      if (late) e2eLine(from, `${peerName(from)} vous a envoyé un Wizz pendant votre absence.`, 'wizz');
      else wizzFrom(from);
      break;
    case 'wink': {
      const wink = WINKS.find(w => w.id === p.wink);
      if (!wink) break;
      if (late) e2eLine(from, `${peerName(from)} vous a envoyé un clin d'œil pendant votre absence : « ${wink.name} »`, 'wink');
      else winkFrom(from, wink);
      break;
    }
  }
}

// At most one request a minute for each group (or for "no group"), so a broken group never
// starts a loop between the two sides.
function askResync(peer, why, group) {
  const key = peer + ':' + (group || '*');
  const now = Date.now();
  if (lastResync.has(key) && now - lastResync.get(key) < RESYNC_EVERY_MS) return;
  lastResync.set(key, now);
  e2eLine(peer, `🔒 Un message de ${peerName(peer)} n'a pas pu être déchiffré (${why}). ` +
    'La connexion sécurisée est relancée : les prochains messages passeront.');
  try {
    net.frame(peer, group ? { t: 'r', g: group } : { t: 'r' });
  } catch { /* the contact's next message will ask again */ }
}

function keyChangedLine(name) {
  return `⚠️ La clé de sécurité de ${name} a changé. C'est normal s'il ou elle a changé d'ordinateur ` +
    'ou réinstallé Zopiru. Sinon, comparez vos empreintes (clic sur 🔒 en haut de la conversation).';
}
// The engine keeps the change in the history as it sees it.
function keyChanged(peer) {
  e2eLine(peer, keyChangedLine(peerName(peer)));
}

// The fingerprints are meant to be read aloud: the same on both sides means nobody in between.
async function showFingerprints(peer) {
  let r;
  try {
    r = await e2e('fingerprints', { peer });
  } catch (err) {
    toast(esc(errorText(err)));
    return;
  }
  const theirs = r?.peer == null ? 'pas encore connue (écrivez-vous une première fois)' : esc(r.peer);
  toast('🔒 <b>Conversation chiffrée de bout en bout</b><br>Ton empreinte :<br><code>' + esc(r?.mine) + '</code><br>' +
    'Celle de ' + render(peerName(peer)) + ' :<br><code>' + theirs + '</code><br>' +
    'Comparez-les ensemble : si elles correspondent des deux côtés, personne ne peut lire vos messages.',
  undefined, undefined, FINGERPRINTS_MS);
}

// Both sides forget their sessions; the next message starts a new one.
async function renewSession(peer) {
  try {
    await e2e('reset', { peer });
    net.frame(peer, { t: 'r', why: 'renew' });
  } catch (err) {
    toast('Renouvellement impossible : ' + esc(errorText(err)));
    return;
  }
  e2eLine(peer, `🔄 Tu as renouvelé la connexion sécurisée avec ${peerName(peer)}. Le prochain message ouvrira une session toute neuve.`);
}

// The lock in a conversation's head. The menu opens on the next turn, once this click has
// finished travelling.
onChat('click', '.lockbtn', (e, btn) => {
  if (current == null || !e2eAvailable()) {
    toast(NO_BRIDGE);
    return;
  }
  e.stopPropagation();
  const peer = current;
  const box = btn.getBoundingClientRect();
  // A click from the keyboard (no pointer: detail 0) gives the menu the focus.
  const byKey = e.detail === 0;
  setTimeout(() => {
    const menu = popupMenu(box.left, box.bottom + 2, [
      ['Voir les empreintes de sécurité', () => showFingerprints(peer)],
      ['Renouveler la connexion sécurisée', () => renewSession(peer)],
      ['Effacer l\'historique…', () => clearHistory(peer)],
    ], btn.ownerDocument);
    if (byKey) focusMenu(menu, btn);
  }, 0);
});

// A new identity key, behind the account dialog's button. `say(text, ok)` writes the dialog's
// message line (plain text); `showFingerprint(fp)` its fingerprint field. On a failure nothing
// is told to anyone and the fingerprint shown stays.
async function rotateIdentity(say, showFingerprint) {
  if (!e2eAvailable()) {
    say(NO_BRIDGE, false);
    return;
  }
  if (!confirm('Générer une nouvelle empreinte ?\n\nToutes tes connexions sécurisées seront refaites. ' +
    'Chacun de tes contacts verra que ta clé a changé : pensez à recomparer vos empreintes.')) return;
  let rotated;
  try {
    rotated = await e2e('rotate');
    // The packages on the server bear the old key.
    await e2eReplenish(true);
  } catch (err) {
    say('Impossible : ' + errorText(err), false);
    return;
  }
  me.fingerprint = rotated?.fingerprint;
  showFingerprint(me.fingerprint);
  // Contacts away get it when they come back: the server keeps the frame for them.
  for (const c of contacts) {
    if (c.blocked) continue;
    try {
      net.frame(c.id, { t: 'r', why: 'newkey' });
    } catch { /* no socket: they will see the key change on the next session */ }
    if (convs.has(c.id)) e2eLine(c.id, `🔑 Tu as généré une nouvelle empreinte de sécurité. Recomparez vos empreintes avec ${c.name} (🔒).`);
  }
  say('✓ Nouvelle empreinte générée : ' + me.fingerprint, true);
}
