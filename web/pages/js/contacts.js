// The contact list: contacts grouped by presence with the invitations and the blocked accounts,
// searching and folding, what a click, a double click and the context menu do on its rows, and
// the actions behind them (muting, blocking, removing, inviting) over the server's REST calls.

let invites = { incoming: [], outgoing: [] };
let blockedOthers = []; // blocked user names that are not contacts
let muted = new Set();  // kept on this device only, per account; the contact is never told
const collapsed = {};   // group key → folded; not stored

const MUTED_KEY = 'zopiru.muted.';

// A status from outside that is none of the four counts as offline.
function statusOf(s) {
  return typeof s === 'string' && Object.hasOwn(STATUS, s) ? s : 'offline';
}

function loadMuted() {
  let stored;
  try {
    stored = localStorage.getItem(MUTED_KEY + me.username);
  } catch {
    return; // unreadable storage: keep what is held
  }
  try {
    const ids = JSON.parse(stored);
    muted = new Set(Array.isArray(ids) ? ids.filter(id => typeof id === 'string') : []);
  } catch {
    muted = new Set();
  }
}
function saveMuted() {
  try {
    localStorage.setItem(MUTED_KEY + me.username, JSON.stringify([...muted]));
  } catch { /* muted for this run only */ }
}
function isMuted(id) {
  return muted.has(id);
}
function isBlocked(id) {
  return byId(id)?.blocked === true;
}

// The colours of the letter picture follow the user name, so a new pseudo keeps them.
function toContact(u, old) {
  const id = u.username;
  const name = typeof u.display_name === 'string' && u.display_name ? u.display_name : id;
  const first = [...name.trim()][0];
  return {
    id,
    name,
    msg: typeof u.personal_message === 'string' ? u.personal_message : '',
    status: statusOf(u.status),
    letter: first ? first.toUpperCase() : '?',
    c: colorFor(id),
    font: old?.font || { ...DEFAULT_FONT },
    unread: old?.unread || false,
    av: old?.av || null,
    avDesc: u.avatar,
    blocked: u.blocked === true,
  };
}

// Rows.
const STATUS_NOTE = { busy: '(Occupé)', away: '(Absent)' };
function contactRow(c) {
  const st = statusOf(c.status);
  const cls = `contact ${st}${c.unread ? ' unread' : ''}${muted.has(c.id) ? ' muted' : ''}`;
  return `<div class="${cls}" data-id="${esc(c.id)}" tabindex="0">${mascotIcon(st)}<span class="nm">${render(c.name)}</span>` +
    (STATUS_NOTE[st] ? ` <span class="cst">${STATUS_NOTE[st]}</span>` : '') +
    (c.msg ? `<span class="cmsg"> - ${render(c.msg)}</span>` : '') + '</div>';
}
function blockedRow([id, name]) {
  return `<div class="contact offline blk" data-blk="${esc(id)}" tabindex="0" title="Bloqué : clic droit pour débloquer">` +
    `${mascotIcon('offline')}<span class="nm">${render(name)}</span>&nbsp;<span class="cst">(${esc(id)})</span></div>`;
}
function inviteRow(r) {
  return `<div class="contact invite" data-inv="${esc(r.username)}" tabindex="0">${mascotIcon('brand')}` +
    `<span class="nm">${render(r.display_name || r.username)}</span>&nbsp;<span class="cst">(${esc(r.username)})</span>` +
    '<span class="acts"><button class="xpbtn" data-acc>Accepter</button><button class="xpbtn" data-dec>Refuser</button>' +
    '<button class="xpbtn" data-blkinv title="Bloquer ce compte">⛔</button></span></div>';
}
function outgoingRow(r) {
  return `<div class="contact offline" data-out="${esc(r.username)}" tabindex="0">${mascotIcon('offline')}` +
    `<span class="nm">${esc(r.username)}</span>&nbsp;<span class="cst">(en attente)</span>` +
    '<span class="acts"><button class="xpbtn" data-cancel title="Annuler l\'invitation">×</button></span></div>';
}
function notesRow() {
  return `<div class="contact online notes${current === NOTES ? ' sel' : ''}" data-id="${NOTES}" tabindex="0" ` +
    `title="Tes notes : seulement sur cet appareil, rien ne part sur le serveur">${mascotIcon('brand')}` +
    '<span class="nm">📝 Mes notes</span>&nbsp;<span class="cmsg">- à toi-même</span></div>';
}

// A folded group keeps its header and count; its rows are not even built.
function group(key, label, items, row) {
  const folded = collapsed[key] === true;
  return `<div class="group${folded ? ' closed' : ''}" data-g="${key}" tabindex="0" role="button" aria-expanded="${!folded}">` +
    `${label} (${items.length})</div>` +
    (folded ? '' : items.map(row).join(''));
}

const EMPTY_HINT = '<div class="hint">Pas encore de contacts.<br>Tape l\'<b>identifiant</b> d\'un ami dans la barre ci-dessus, ' +
  'puis clique sur <b>+</b> pour l\'inviter.</div>';

function renderContacts() {
  const q = document.getElementById('search').value.trim().toLowerCase();
  const present = [], away = [], blocked = [];
  for (const c of contacts) {
    if (q && !String(c.name).toLowerCase().includes(q) && !c.id.includes(q)) continue;
    if (c.blocked) blocked.push([c.id, c.name]);
    else (statusOf(c.status) === 'offline' ? away : present).push(c);
  }
  for (const id of blockedOthers) blocked.push([id, id]);

  let html = loggedIn ? notesRow() : '';
  if (invites.incoming.length) html += group('inv', 'Invitations', invites.incoming, inviteRow);
  html += group('on', 'En ligne', present, contactRow) + group('off', 'Hors ligne', away, contactRow);
  if (invites.outgoing.length) html += group('out', 'Invitations envoyées', invites.outgoing, outgoingRow);
  if (blocked.length) html += group('blk', 'Bloqués', blocked, blockedRow);
  if (!contacts.length && !invites.incoming.length && !invites.outgoing.length) html += EMPTY_HINT;
  const list = document.getElementById('contacts');
  const focused = focusedRow(list);
  list.innerHTML = html;
  if (focused) list.querySelector(focused)?.focus();
}

// The row or group header that holds the focus, as a selector that finds it again once redrawn.
const ROW_KEYS = ['g', 'id', 'inv', 'out', 'blk'];
function focusedRow(list) {
  const row = list.contains(document.activeElement) && document.activeElement.closest('[tabindex]');
  const key = row && ROW_KEYS.find(k => row.dataset[k] != null);
  return key ? `[data-${key}="${CSS.escape(row.dataset[key])}"]` : null;
}

// Selecting a conversation changes only the notes row's mark and the chosen contact's unread
// mark: those rows are drawn again in place, not the whole list.
function redrawRows(ids) {
  const list = document.getElementById('contacts');
  for (const id of ids) {
    const row = list.querySelector(`.contact[data-id="${CSS.escape(id)}"]`);
    const c = byId(id);
    if (!row || !c) continue;
    const focused = row === document.activeElement;
    row.outerHTML = id === NOTES ? notesRow() : contactRow(c);
    if (focused) list.querySelector(`.contact[data-id="${CSS.escape(id)}"]`).focus();
  }
}

// The server's answer, rebuilt in its order; fonts, unread marks and pictures of known contacts
// are kept. Overlapping refreshes each apply their own answer: the last to arrive shows.
const isRecord = u => u && typeof u === 'object' && typeof u.username === 'string';
async function refreshContacts() {
  let r;
  try {
    r = await net.api('GET', '/api/contacts');
  } catch (err) {
    toast(esc(errorText(err)));
    return;
  }
  if (!r || !Array.isArray(r.contacts) || !Array.isArray(r.incoming) || !Array.isArray(r.outgoing)) return;
  const old = new Map(contacts.map(c => [c.id, c]));
  contacts = r.contacts.filter(isRecord).map(u => toContact(u, old.get(u.username)));
  for (const c of contacts) applyAv(c, c.id, c.avDesc, () => refreshContactAv(c));
  invites = { incoming: r.incoming.filter(isRecord), outgoing: r.outgoing.filter(isRecord) };
  const ids = new Set(contacts.map(c => c.id));
  blockedOthers = (Array.isArray(r.blocked) ? r.blocked : []).filter(id => typeof id === 'string' && !ids.has(id));

  // No conversation stays open with an account that is gone or blocked.
  const reachable = id => id === NOTES || (ids.has(id) && !isBlocked(id));
  tabs = tabs.filter(reachable);
  if (current != null && !reachable(current)) current = null;
  renderContacts();
  renderTabs();
  renderTasks();
}

// Actions. User names go into paths URL-encoded.
const userPath = (base, id, tail = '') => base + encodeURIComponent(id) + tail;
const toastError = err => toast(esc(errorText(err)));

function toggleMute(id) {
  if (muted.has(id)) muted.delete(id);
  else muted.add(id);
  saveMuted();
  renderContacts();
  const name = render(byId(id)?.name ?? id);
  toast(muted.has(id)
    ? `🔇 <b>${name}</b> est en sourdine : ses messages arrivent toujours, mais sans son ni notification.`
    : `🔔 Notifications réactivées pour <b>${name}</b>.`);
}

async function blockUser(id) {
  const name = contactOf(id)?.name ?? id;
  if (!confirm('Bloquer ' + name + ' ?\n\nIl ou elle ne pourra plus t\'écrire, t\'inviter, ni voir quand tu es en ligne. ' +
    'Il ou elle n\'en sera pas prévenu(e).\nTu pourras le débloquer quand tu veux (clic droit dans « Bloqués »).')) return;
  try {
    await net.api('POST', userPath('/api/blocks/', id));
  } catch (err) {
    toastError(err);
    return;
  }
  closeTab(id);
  await refreshContacts();
  toast('⛔ <b>' + esc(name) + '</b> est bloqué.');
}

async function unblockUser(id) {
  try {
    await net.api('DELETE', userPath('/api/blocks/', id));
  } catch (err) {
    toastError(err);
    return;
  }
  await refreshContacts();
  toast('<b>' + esc(id) + '</b> est débloqué.');
}

// The sessions with a removed contact are forgotten, so that a new invitation starts afresh.
async function removeContact(id) {
  const name = contactOf(id)?.name ?? id;
  if (!confirm('Retirer ' + name + ' de tes contacts ?\n\nVous ne pourrez plus vous écrire. Pour reparler, il faudra se réinviter.')) return;
  try {
    await net.api('DELETE', userPath('/api/contacts/', id));
  } catch (err) {
    toastError(err);
    return;
  }
  closeTab(id);
  if (e2eAvailable()) e2e('reset', { peer: id }).catch(() => {});
  await refreshContacts();
}

// Accepting, refusing an invitation and cancelling one's own; the list follows in every case.
async function answerInvite(id, accept) {
  try {
    if (accept) await net.api('POST', userPath('/api/contacts/', id, '/accept'));
    else await net.api('DELETE', userPath('/api/contacts/', id));
  } catch (err) {
    toastError(err);
  }
  await refreshContacts();
}

// The page does not check the identifier's form: the server answers for it.
async function invite() {
  const field = document.getElementById('search');
  const id = field.value.trim().toLowerCase();
  if (!id) {
    toast('Tape l\'identifiant de ton ami dans la barre de recherche, puis clique sur +.');
    field.focus();
    return;
  }
  try {
    const r = await net.api('POST', '/api/contacts', { username: id });
    field.value = '';
    toast(r?.state === 'accepted'
      ? 'Vous êtes maintenant en contact avec <b>' + esc(id) + '</b> !'
      : 'Invitation envoyée à <b>' + esc(id) + '</b>.<br>Il faut maintenant qu\'il ou elle accepte.');
  } catch (err) {
    toastError(err);
  }
  await refreshContacts();
}

function rowMenu(row) {
  const { inv, id, blk } = row.dataset;
  if (inv != null) {
    return [['Accepter', () => answerInvite(inv, true)], ['Refuser', () => answerInvite(inv, false)], null,
      ['Bloquer…', () => blockUser(inv)]];
  }
  if (id === NOTES) return [['Ouvrir mes notes', () => openChat(NOTES)], null, ['Effacer toutes mes notes…', clearNotes]];
  if (id != null) {
    return [['Envoyer un message', () => openChat(id)],
      [isMuted(id) ? 'Réactiver les notifications' : 'Rendre muet (plus de sons ni de notifications)', () => toggleMute(id)],
      null, ['Bloquer…', () => blockUser(id)], ['Retirer de mes contacts…', () => removeContact(id)]];
  }
  if (blk != null) {
    const unblock = ['Débloquer', () => unblockUser(blk)];
    return contactOf(blk) ? [unblock, ['Retirer de mes contacts…', () => removeContact(blk)]] : [unblock];
  }
  return null;
}

// The list from the keyboard: the arrows go from row to row, Enter opens a conversation or folds a
// group (Space too), and the menu key or Shift+F10 opens a row's menu below it.
function rowKey(e, list) {
  const row = e.target.closest('[tabindex]');
  if (!row || e.target !== row) return;
  const stops = [...list.querySelectorAll('[tabindex]')];
  if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
    stops[stops.indexOf(row) + (e.key === 'ArrowDown' ? 1 : -1)]?.focus();
  } else if (row.dataset.g != null && (e.key === 'Enter' || e.key === ' ')) {
    row.click();
  } else if (row.dataset.id != null && e.key === 'Enter') {
    openChat(row.dataset.id);
  } else if (e.key === 'ContextMenu' || (e.shiftKey && e.key === 'F10')) {
    const items = rowMenu(row);
    if (!items) return;
    const box = row.getBoundingClientRect();
    focusMenu(popupMenu(box.left + 20, box.bottom, items), row);
  } else {
    return;
  }
  e.preventDefault();
}

function setupContactList() {
  const list = document.getElementById('contacts');
  list.addEventListener('click', e => {
    const head = e.target.closest('[data-g]');
    if (head) {
      collapsed[head.dataset.g] = !collapsed[head.dataset.g];
      renderContacts();
      return;
    }
    const row = e.target.closest('.contact');
    if (!row) return;
    const { inv, out, id } = row.dataset;
    if (e.target.closest('[data-acc]')) answerInvite(inv, true);
    else if (e.target.closest('[data-dec]')) answerInvite(inv, false);
    else if (e.target.closest('[data-blkinv]')) blockUser(inv);
    else if (e.target.closest('[data-cancel]')) answerInvite(out, false);
    else if (id != null && narrow()) openChat(id);
  });
  list.addEventListener('dblclick', e => {
    const id = e.target.closest('.contact')?.dataset.id;
    if (id != null && !e.target.closest('button')) openChat(id);
  });
  list.addEventListener('keydown', e => rowKey(e, list));
  // Our own menu on rows; the document's guard sees the flag and leaves it alone.
  list.addEventListener('contextmenu', e => {
    const row = e.target.closest('.contact');
    const items = row && rowMenu(row);
    if (!items) return;
    e.preventDefault();
    e.zopiruMenu = true;
    popupMenu(e.clientX, e.clientY, items);
  });
  document.getElementById('search').addEventListener('input', renderContacts);
  document.getElementById('addBtn').addEventListener('click', invite);
}

const TIPS = [
  'Astuce : double-clique sur un contact pour discuter.',
  'Astuce : un Wizz, c\'est mignon. Dix Wizz, c\'est la fin d\'une amitié.',
  'Astuce : envoie un clin d\'œil avec le bouton ;) à côté du Wizz.',
  'Astuce : clique sur ton image perso pour la changer (GIF animé accepté).',
  'Astuce : Outils → Apparence pour passer de Windows XP à Windows 7.',
  'Astuce : « Détacher » sort les conversations dans leur propre fenêtre, « Regrouper » les remet ici.',
  'Astuce : crée une émoticône perso avec le raccourci « a »… et regarde le chaos.',
  'Astuce : écris « bisou » dans un message pour voir une émoticône perso.',
  'Astuce : pour ajouter un ami, tape son identifiant dans la barre de recherche puis clique sur +.',
  'Astuce : Aide › Tuto explique tout Zopiru, et comment rester prudent en ligne.',
];
