// Conversations: the own profile, the contacts and the notes pseudo-contact, the entries of each
// conversation held in memory, the log and status line of the shown one, and what contacts send.
// The page writes nothing of a conversation anywhere: the engine keeps the notes and the history.

const FONTS = ['Tahoma', 'Segoe UI', 'Arial', 'Verdana', 'Comic Sans MS', 'Trebuchet MS', 'Times New Roman',
  'Georgia', 'Courier New', 'Impact', 'Lucida Console'];

// The first name and message are replaced by the server's profile at sign-in, before any is shown.
const me = {
  name: 'Toi (H) ~ retour en 2006 ~',
  msg: 'Quoi de neuf ?',
  status: 'online',
  avatar: { type: 'preset', id: 'm-orange' },
  font: { family: 'Tahoma', color: '#000080', bold: false, italic: false },
};

// Rebuilt from the server's list by refreshContacts, in the server's order.
let contacts = [];

// "@" never appears in a user name, so the notes can never be mistaken for a contact.
const NOTES = '@notes';
const notesC = {
  id: NOTES, name: '📝 Mes notes', msg: 'à toi-même, sur cet appareil', status: 'online', letter: 'N', c: BRAND,
  font: { family: 'Tahoma', color: '#000080', bold: false, italic: false }, unread: false, av: null,
};

function byId(id) {
  return id === NOTES ? notesC : contacts.find(c => c.id === id);
}
// What contacts send is only ever about real contacts, never about the notes.
function contactOf(id) {
  return id === NOTES ? undefined : byId(id);
}

// Entries of each conversation by id, in arrival order; a Map, since ids come from the server.
const convs = new Map();
const lastRecv = new Map(); // contact id → time of the last text received

let current = null;       // id of the shown conversation
let tabs = [];            // ids of the open conversations, in opening order
let typing = null;        // contact whose typing notice shows
let typingTimer = 0;
let lastTypingSent = 0;
let lastWizz = 0;
let notesLoaded = false;

const TYPING_SHOWN_MS = 4000;

function chatWin() {
  return $(layout === 'split' ? '#wChat' : '#wList');
}
function chatVisible() {
  return current != null && !chatWin().hidden;
}

// One line of the log. The writer's name is taken when the line is drawn, so a pseudo changed
// since shows on the old lines too.
function writerName(id, who) {
  if (who === 'me') return render(me.name, true);
  const c = byId(id);
  return c ? render(c.name) : esc(id);
}
// Lines far above the end of a long log are marked `old`: the style sheet leaves them unlaid
// until they are scrolled near, while the lines at the end keep their real height, so the end
// of the log is where the bottom of the scroll is.
const LIVE_LINES = 100;
function lineHtml(e, writer, old = false) {
  const mark = old ? ' old' : '';
  if (e.kind === 'sys') {
    const icon = e.cls === 'wizz' ? ICON_WIZZ : e.cls === 'wink' ? ICON_WINK : '';
    return `<div class="sys ${e.cls}${mark}">${icon}<span>${render(e.text)}</span></div>`;
  }
  return `<div class="m${mark}"><div class="who">${writer} dit :</div>` +
    `<div class="txt" style="${esc(fontCss(e.font))}">${render(e.text, e.who === 'me')}</div></div>`;
}

function scrollLogDown(log) {
  log.scrollTop = log.scrollHeight;
}

function add(id, entry) {
  entry.id = id;
  let list = convs.get(id);
  if (!list) convs.set(id, list = []);
  list.push(entry);
  if (id === current && chatVisible()) {
    const log = $('#log');
    log.insertAdjacentHTML('beforeend', lineHtml(entry, entry.kind === 'msg' ? writerName(id, entry.who) : ''));
    scrollLogDown(log);
  }
}

// A long log is drawn from its end: its last LOG_CHUNK lines when it is rebuilt, then the lines
// before them a chunk at a time as the view nears the top of what is drawn, so that showing a
// conversation costs the same whatever its length.
const LOG_CHUNK = 200;
let logFrom = 0; // index of the first entry of `current` drawn in the log

function linesHtml(entries, from, to) {
  // Both writers' names once for the whole run of lines, not once per line.
  const names = { me: writerName(current, 'me'), them: writerName(current, 'them') };
  const firstLive = entries.length - LIVE_LINES;
  let html = '';
  for (let i = from; i < to; i++) html += lineHtml(entries[i], names[entries[i].who], i < firstLive);
  return html;
}

function renderLog() {
  const log = $('#log');
  const entries = (current != null && convs.get(current)) || [];
  logFrom = Math.max(0, entries.length - LOG_CHUNK);
  log.innerHTML = linesHtml(entries, logFrom, entries.length);
  scrollLogDown(log);
}

// The chunk before the drawn lines goes in above them, and the view stays on the line it showed.
// Above the first line in memory, the history kept on this computer has the older ones.
function drawEarlierLines() {
  const log = $('#log');
  if (!log || log.scrollTop > log.clientHeight) return;
  if (!logFrom) {
    if (current != null) loadOlderHistory(current);
    return;
  }
  const entries = (current != null && convs.get(current)) || [];
  const from = Math.max(0, logFrom - LOG_CHUNK);
  const height = log.scrollHeight;
  log.insertAdjacentHTML('afterbegin', linesHtml(entries, from, logFrom));
  logFrom = from;
  log.scrollTop += log.scrollHeight - height;
}

const two = n => String(n).padStart(2, '0');
function updateStatus() {
  if (current == null) return;
  const line = $('#chatStatus');
  if (current === NOTES) {
    line.textContent = 'Notes privées : enregistrées seulement sur cet appareil.';
  } else if (typing === current) {
    line.innerHTML = '✎ ' + writerName(current, 'them') + ' est en train d\'écrire un message…';
  } else if (lastRecv.has(current)) {
    const d = new Date(lastRecv.get(current));
    line.textContent = `Dernier message reçu le ${two(d.getDate())}/${two(d.getMonth() + 1)}/${d.getFullYear()}` +
      ` à ${two(d.getHours())}:${two(d.getMinutes())}.`;
  } else {
    line.textContent = 'Ne donnez jamais votre mot de passe ou votre numéro de carte bancaire dans une conversation.';
  }
}

// A conversation shown for the first time since sign-in waits for its last kept lines, so that
// the window is drawn once, with them, rather than empty and again a frame later. An engine slow
// to answer holds the switch no longer than this.
const KEPT_WAIT_MS = 100;
let waitingOpen = null; // { id, timer }: the conversation whose switch waits for its kept lines

function openChat(id) {
  if (id === NOTES && !notesLoaded) {
    loadNotes().then(ok => {
      if (ok) openChat(NOTES);
    });
    return;
  }
  if (isBlocked(id)) {
    toast('Ce compte est bloqué : débloque-le d\'abord (clic droit dans « Bloqués »).');
    return;
  }
  if (!byId(id)) return; // removed meanwhile
  dropWaitingOpen();
  if (id !== current && historyOpened(id)) {
    // Said before the kept lines go in above it, as when the switch came first.
    noteOffline(id);
    waitingOpen = { id, timer: setTimeout(() => keptLinesIn(id), KEPT_WAIT_MS) };
    return;
  }
  if (!tabs.includes(id)) tabs.push(id);
  switchChat(id);
  showWin(chatWin()); // draws the conversation in it
  if (!narrow()) $('#input').focus();
}

// The first kept page of `id` is in, or failed, or took too long: a switch waiting for it goes on.
function keptLinesIn(id) {
  if (waitingOpen?.id !== id) return;
  dropWaitingOpen();
  if (loggedIn) openChat(id);
}

function dropWaitingOpen() {
  if (waitingOpen) clearTimeout(waitingOpen.timer);
  waitingOpen = null;
}

// Whatever the user sends goes to the conversation they chose last: one still waiting for its
// kept lines is shown at once, its lines coming in above when they come. Answers the
// conversation to send to, or null when there is none, the one chosen included when it could not
// be opened (blocked or gone meanwhile): what was meant for it goes to no other.
function sendingTo() {
  const chosen = waitingOpen?.id;
  if (chosen == null) return current;
  keptLinesIn(chosen);
  return current === chosen ? chosen : null;
}

function chatHead(c) {
  if (c.id === NOTES) return '📝 <b>Mes notes</b> <span class="dim">: seulement sur cet appareil, jamais envoyées</span>';
  return `<button class="lockbtn" data-fp="${esc(c.id)}" title="Conversation chiffrée de bout en bout : clique pour vérifier les empreintes">🔒</button>` +
    ` À : ${render(c.name)} <span class="dim">&lt;${esc(c.id)}@zopiru&gt;</span>`;
}

function noteOffline(id) {
  const c = byId(id);
  if (!convs.get(id)?.length && c.status === 'offline') {
    add(id, { kind: 'sys', cls: 'info', text: c.name + ' est hors ligne. Vos messages lui seront remis à sa prochaine connexion.' });
  }
}

// Everything of the shown conversation but its log. The status line comes before the log is
// drawn: a line more or less in it afterwards would leave the log short of its end.
function switchChat(id) {
  // Any conversation chosen since wins over one still waiting for its kept lines.
  dropWaitingOpen();
  const c = byId(id);
  const before = current;
  current = id;
  // The lines shown go before anything measures the page: laid out once more only to be
  // replaced, they would cost as much as the new ones.
  $('#log').replaceChildren();
  // Asked first, so that the engine reads while the rest is drawn.
  historyOpened(id);
  c.unread = false;
  setChatTitle(c.name + ' - Conversation');
  $('#chatTo').innerHTML = chatHead(c);
  if (id === NOTES) notesC.av = me.avatar;
  $('#themAvatar').innerHTML = avatar(c);
  $('#themFrame').className = 'frame ' + statusOf(c.status);
  noteOffline(id);
  $('#emoPanel').hidden = true;
  renderTabs();
  redrawRows([...new Set([before, id, NOTES])].filter(x => x != null));
  renderTasks();
  updateStatus();
}

function selectChat(id) {
  if (!byId(id)) return;
  switchChat(id);
  redrawConversation();
}

function closeTab(id) {
  const i = tabs.indexOf(id);
  if (i < 0) return;
  tabs.splice(i, 1);
  if (id === current) {
    if (tabs.length) {
      selectChat(tabs[tabs.length - 1]);
      return;
    }
    current = null;
    if (layout === 'split') hideWin($('#wChat'));
  }
  renderTabs();
  renderContacts();
  renderTasks();
}

function stopTyping() {
  typing = null;
  clearTimeout(typingTimer);
}

// A text from a contact, also one kept by the server while the user was away.
function incoming(id, text, font) {
  const c = contactOf(id);
  if (!loggedIn || !c) return;
  if (font != null) c.font = safeFont(font);
  if (typing === id) stopTyping();
  add(id, { kind: 'msg', who: 'them', text, font: c.font });
  lastRecv.set(id, Date.now());
  const quiet = isMuted(id);
  if (!quiet) sound('msg');
  if (current !== id || !chatVisible()) {
    // Texts kept while the user was away arrive by the hundred: the list and the tabs change
    // with the first one only.
    if (!c.unread) {
      c.unread = true;
      renderContacts();
      renderTabs();
    }
    if (!quiet) toast('<b>' + render(c.name) + '</b> dit :<br>' + render(text), () => openChat(id), c);
  }
  if (current === id && !quiet) flashChat();
  updateStatus();
}

function typingFrom(id) {
  if (!loggedIn || !contactOf(id)) return;
  typing = id;
  clearTimeout(typingTimer);
  typingTimer = setTimeout(() => {
    if (typing !== id) return;
    typing = null;
    updateStatus();
  }, TYPING_SHOWN_MS);
  updateStatus();
}

// A muted contact's Wizz or wink only leaves its line and the unread mark.
function quietLine(c, cls, text) {
  add(c.id, { kind: 'sys', cls, text });
  c.unread = true;
  renderContacts();
}

function bringForward(id) {
  if (current !== id || chatWin().hidden) openChat(id);
  else focusWin(chatWin());
}

function wizzFrom(id) {
  const c = contactOf(id);
  if (!loggedIn || !c) return;
  if (isMuted(id)) {
    quietLine(c, 'wizz', c.name + ' vous a envoyé un Wizz (en sourdine).');
    return;
  }
  bringForward(id);
  add(id, { kind: 'sys', cls: 'wizz', text: c.name + ' vous a envoyé un Wizz !' });
  shake();
  sound('wizz');
}

function winkFrom(id, wink) {
  const c = contactOf(id);
  if (!loggedIn || !wink || !c) return;
  if (isMuted(id)) {
    quietLine(c, 'wink', c.name + ' vous a envoyé un clin d\'œil (en sourdine) : « ' + wink.name + ' »');
    return;
  }
  bringForward(id);
  add(id, { kind: 'sys', cls: 'wink', text: c.name + ' vous a envoyé un clin d\'œil : « ' + wink.name + ' »' });
  playWink(wink, $('#chatPane'));
  sound('wink');
  if (!narrow()) toast('<b>' + render(c.name) + '</b><br>vous a envoyé un clin d\'œil !', () => openChat(id), c);
}

// A shake still running starts over: the class comes off, a layout pass forgets the animation,
// and the class goes back on.
function shake() {
  const w = chatWin();
  w.classList.remove('shake');
  void w.offsetWidth;
  w.classList.add('shake');
}
