// What the page holds of the account and its conversations: the own profile, the contacts, the
// entries of each conversation in memory, which conversations are open and which one shows.
// It is declared before the first paint, with the lookups that read it, because the sign-in
// screen's picture, the looks and the window system read it from the start; the conversation
// view and the contact list that change it start after that paint.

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

function chatWin() {
  return $(layout === 'split' ? '#wChat' : '#wList');
}
function chatVisible() {
  return current != null && !chatWin().hidden;
}

// A status from outside that is none of the four counts as offline.
function statusOf(s) {
  return typeof s === 'string' && Object.hasOwn(STATUS, s) ? s : 'offline';
}
