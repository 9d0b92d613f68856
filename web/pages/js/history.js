// Conversations kept on this computer. The engine keeps each text, Wizz and wink as it
// encrypts or reads it, and each new key of a contact as it sees it; the page reads the kept
// entries back, the last ones when a conversation is first shown after sign-in, older ones as
// the user scrolls up, and draws them as the live ones. The page tells the engine only which
// sent entry never reached the contact. Nothing of it ever goes to the server.

const HISTORY_PAGE = 200;

let historyReady = false; // the engine of this session keeps a history
let historyKeep = true;   // the engine's setting for the signed-in user
// The newest kept id at sign-in: entries above it were made since, and are shown live already.
let historyMark = 0;
// Conversation id → { before, started, done, loading }: `before` is the id the next older page
// stops below.
const historyFrom = new Map();

// At each sign-in, before the socket opens, so that nothing kept from now on is taken for old.
async function historyStart() {
  historyReady = false;
  historyFrom.clear();
  try {
    const state = e2eAvailable() ? await e2e('history_state') : null;
    if (state && typeof state === 'object' && Number.isSafeInteger(state.last)) {
      historyReady = true;
      historyKeep = state.keep !== false;
      historyMark = state.last;
    }
  } catch { /* no open store: nothing kept to show */ }
  document.getElementById('mHistoryKeep').classList.toggle('on', historyKeep);
  // A conversation opened while the store was being opened gets its history now.
  if (current != null) historyOpened(current);
}

// A kept entry as the live line it once was; null for a wink this page does not know.
function keptLine(k, name) {
  if (k?.kind === 'key') return { kind: 'sys', cls: 'info', text: keyChangedLine(name) };
  if (k?.kind === 'text') {
    return { kind: 'msg', who: k.mine === true ? 'me' : 'them', text: String(k.text ?? ''), font: safeFont(k.font) };
  }
  if (k?.kind === 'wizz') {
    return { kind: 'sys', cls: 'wizz', text: k.mine === true ? 'Vous avez envoyé un Wizz !' : name + ' vous a envoyé un Wizz !' };
  }
  const wink = k?.kind === 'wink' ? WINKS.find(w => w.id === k.wink) : null;
  if (!wink) return null;
  const what = 'un clin d\'œil : « ' + wink.name + ' »';
  return { kind: 'sys', cls: 'wink', text: k.mine === true ? 'Vous avez envoyé ' + what : name + ' vous a envoyé ' + what };
}

// The first showing of a conversation since sign-in brings its last kept entries in; answers
// whether it asked for them.
function historyOpened(id) {
  if (!historyReady || !contactOf(id) || historyFrom.has(id)) return false;
  historyFrom.set(id, { before: historyMark + 1, started: false, done: false, loading: null });
  loadOlderHistory(id);
  return true;
}

// One page of older entries, put in above the conversation's lines; one load at a time.
function loadOlderHistory(id) {
  const h = historyFrom.get(id);
  if (!h || h.done || h.loading) return h?.loading;
  const first = !h.started;
  h.started = true;
  h.loading = e2e('history_list', { peer: id, before: h.before, limit: HISTORY_PAGE })
    .then(page => {
      if (historyFrom.get(id) === h && loggedIn) putKeptLines(id, h, Array.isArray(page) ? page : [], first);
    }, err => {
      h.done = true;
      toast('Historique illisible : ' + esc(errorText(err)));
    })
    .finally(() => {
      h.loading = null;
      if (first) keptLinesIn(id);
    });
  return h.loading;
}

// The engine cuts a page short when its texts are long: only an empty one is the last.
function putKeptLines(id, h, page, first) {
  h.done = !page.length;
  if (!page.length) return;
  h.before = page.at(-1).id;
  const name = byId(id)?.name ?? id;
  const lines = [];
  for (let i = page.length - 1; i >= 0; i--) {
    const line = keptLine(page[i], name);
    if (!line) continue;
    lines.push(Object.assign(line, { id }));
    const lost = page[i].undelivered;
    if (typeof lost === 'string') lines.push({ kind: 'sys', cls: 'info', text: lost, id });
  }
  let list = convs.get(id);
  if (!list) convs.set(id, list = []);
  list.unshift(...lines);
  const lastIn = page.find(k => k?.kind === 'text' && k.mine !== true && Number.isSafeInteger(k.at));
  if (first && lastIn && !lastRecv.has(id)) lastRecv.set(id, lastIn.at);
  if (id !== current || !chatVisible()) return;
  if (first) {
    // The status line first: a line more or less in it would leave the log short of its end.
    updateStatus();
    renderLog();
    return;
  }
  logFrom += lines.length;
  drawEarlierLines();
}

// A sent entry that the engine kept and that never reached the contact keeps the line that
// said so, to show it again after a restart.
function keepUndelivered(peer, kept, line) {
  if (!historyReady || !loggedIn || !Number.isSafeInteger(kept)) return;
  e2e('history_undelivered', { peer, id: kept, text: line }).catch(() => {});
}

function historyRefused() {
  if (historyReady) return false;
  toast(e2eAvailable() ? 'Connecte-toi d\'abord : l\'historique est gardé avec chaque compte.'
    : 'L\'historique est gardé par l\'appli Zopiru : il n\'est pas disponible dans un navigateur.');
  return true;
}

// The lines shown go with what the engine forgot; nothing older is left to load.
function forgetKept(ids) {
  for (const id of ids) {
    convs.delete(id);
    historyFrom.set(id, { before: 1, started: true, done: true, loading: null });
  }
  if (ids.includes(current)) renderLog();
}

async function clearHistory(peer) {
  if (historyRefused()) return;
  if (!confirm(`Effacer l'historique de ta conversation avec ${peerName(peer)} ?\n\n` +
    'Il n\'est gardé que sur cet ordinateur : c\'est définitif.')) return;
  try {
    await e2e('history_clear', { peer });
  } catch (err) {
    toast('Impossible : ' + esc(errorText(err)));
    return;
  }
  forgetKept([peer]);
  toast('🧹 Historique de la conversation effacé.');
}

async function clearAllHistory() {
  if (historyRefused()) return;
  if (!confirm('Effacer l\'historique de toutes tes conversations ?\n\n' +
    'Il n\'est gardé que sur cet ordinateur : c\'est définitif. Tes notes restent.')) return;
  try {
    await e2e('history_clear_all');
  } catch (err) {
    toast('Impossible : ' + esc(errorText(err)));
    return;
  }
  historyMark = 0;
  forgetKept([...new Set([...convs.keys(), ...historyFrom.keys()])].filter(id => id !== NOTES));
  toast('🧹 Tout l\'historique est effacé.');
}

async function toggleHistoryKeep() {
  if (historyRefused()) return;
  const keep = !historyKeep;
  try {
    await e2e('history_keep', { keep });
  } catch (err) {
    toast('Impossible : ' + esc(errorText(err)));
    return;
  }
  historyKeep = keep;
  document.getElementById('mHistoryKeep').classList.toggle('on', keep);
  toast(keep ? '📜 Tes conversations sont de nouveau gardées sur cet ordinateur.'
    : '📜 Tes nouveaux messages ne seront plus gardés sur cet ordinateur. Ce qui est déjà gardé reste, jusqu\'à ce que tu l\'effaces.');
}

onMenu('#mHistoryKeep', toggleHistoryKeep);
onMenu('#mHistoryClear', clearAllHistory);
