// A signed-in page for the tests of the conversation view, the contact list and the layouts. The
// server client and the engine are recording doubles under the names the page calls:
//   net.api / upload / avatarUrl / wsSend / sendPayload → server.calls, server.frames, server.payloads
//   e2e → server.e2e; e2eAvailable → server.bridge
// A test scripts the server through `server` (lists, answers, failures) and reads what the page
// asked of it. Sign-in does what the session would: profile, muted set, layout, list.
import { open } from './harness.mjs';

// The scripted account: every presence, an unknown status, invitations both ways, a blocked
// contact and a blocked account that is not a contact.
export const PEOPLE = {
  contacts: [
    { username: 'alice', display_name: 'Alice', personal_message: 'En vacances :)', status: 'online', avatar: 'preset:chat' },
    { username: 'bob', display_name: 'Bob', personal_message: '', status: 'busy', avatar: 'preset:foot' },
    { username: 'carol', display_name: 'Carol', personal_message: 'pas là', status: 'away', avatar: '' },
    { username: 'dave', display_name: '', personal_message: '', status: 'offline', avatar: null },
    { username: 'eve', display_name: 'Ève', personal_message: '', status: 'invisible', avatar: 'preset:inconnu' },
    { username: 'hugo', display_name: 'Hugo', personal_message: '', status: 'online', blocked: true },
    { username: 'judy', display_name: 'Judy', personal_message: '', status: 'online', avatar: 'img:v1' },
  ],
  incoming: [{ username: 'frank', display_name: 'Frank' }],
  outgoing: [{ username: 'gina' }],
  blocked: ['hugo', 'ivan'],
};

// Runs in the page: the doubles. Every call is recorded; answers come from `server`.
function installDoubles(people) {
  const clone = v => JSON.parse(JSON.stringify(v));
  window.server = {
    ...clone(people),
    calls: [], frames: [], payloads: [], e2e: [],
    answers: {},  // "METHOD path" → answer of net.api
    fail: {},     // "METHOD path" or an e2e sub-command → error text
    pictures: { 'judy:v1': 'data:image/gif;base64,R0lGODlhAQABAAAAACw=' },
    notes: [],
    bridge: true,
    held: null,   // set to a promise to hold GET /api/contacts until it settles
  };
  const refuse = key => (key in server.fail ? Promise.reject(new Error(server.fail[key])) : null);
  Object.assign(net, {
    async api(method, path, body) {
      const key = method + ' ' + path;
      server.calls.push(body === undefined ? [method, path] : [method, path, body]);
      // The answer is what the server holds when asked, even when it arrives later.
      const answer = key === 'GET /api/contacts'
        ? clone({ contacts: server.contacts, incoming: server.incoming, outgoing: server.outgoing, blocked: server.blocked })
        : key in server.answers ? clone(server.answers[key]) : null;
      const failure = refuse(key);
      if (server.held && key === 'GET /api/contacts') await server.held;
      if (failure) await failure;
      return answer;
    },
    async upload(path, blob) {
      server.calls.push(['PUT', path, { bytes: blob.size }]);
      return refuse('PUT ' + path) ?? {};
    },
    async avatarUrl(user, version) {
      server.calls.push(['avatar', user, version]);
      return server.pictures[user + ':' + version] ?? null;
    },
    wsSend(frame) {
      server.frames.push(frame);
      return true;
    },
    // What the user wrote is drawn once the send has started, as the real queue does.
    sendPayload(to, p, shown = () => {}) {
      server.payloads.push([to, clone(p)]);
      shown();
    },
  });
  e2eAvailable = () => server.bridge;
  e2e = (cmd, args = {}) => {
    server.e2e.push([cmd, clone(args)]);
    // The engine rejects with a plain text.
    if (cmd in server.fail) return Promise.reject(server.fail[cmd]);
    if (cmd === 'notes_list') return Promise.resolve(clone(server.notes));
    if (cmd === 'notes_add') server.notes.push({ id: server.notes.length + 1, at: 0, text: args.text, font: args.font });
    if (cmd === 'notes_clear') server.notes = [];
    return Promise.resolve(null);
  };
  // Toasts stay until the test has read them, however slow the machine.
  const shortToast = toast;
  toast = (html, onClick, contact, ms = 600000) => shortToast(html, onClick, contact, ms);
}

// Runs in the page: the session's start, as signing in does it.
async function enter(profile) {
  loggedIn = true;
  Object.assign(me, profile);
  loadMuted();
  document.getElementById('loginView').hidden = true;
  document.getElementById('listmain').hidden = false;
  setLayout(layout);
  renderMe();
  await refreshContacts();
}

export const PROFILE = { username: 'moi', name: 'Moi (h)', msg: 'Toujours là :)', status: 'online' };

// Signs in on a page already open. `people` replaces parts of the scripted account.
export async function signIn(s, { people = {}, profile = {} } = {}) {
  await s.page.evaluate(installDoubles, { ...PEOPLE, ...people });
  await s.page.evaluate(enter, { ...PROFILE, ...profile });
  return s;
}

// Opens the page and signs in.
export async function signedIn(env, { people, profile, ...options } = {}) {
  return signIn(await open(env, options), { people, profile });
}

// The same page after a reload, signed in again with the same doubles.
export async function reloadSignedIn(s, { people = {}, profile = {} } = {}) {
  await s.reload();
  await s.page.evaluate(installDoubles, { ...PEOPLE, ...people });
  await s.page.evaluate(enter, { ...PROFILE, ...profile });
}

// What the page asked of the server and the engine since the last call, then forgets it.
export function takeCalls(page) {
  return page.evaluate(() => {
    const taken = { calls: server.calls, frames: server.frames, payloads: server.payloads, e2e: server.e2e };
    server.calls = [];
    server.frames = [];
    server.payloads = [];
    server.e2e = [];
    return taken;
  });
}

// The contact list as text: group headers and rows with their classes, in order.
export function listShape(page) {
  return page.evaluate(() => [...document.querySelectorAll('#contacts > *')].map(el =>
    el.classList.contains('group') ? '# ' + el.textContent + (el.classList.contains('closed') ? ' (fermé)' : '')
      : el.classList.contains('hint') ? 'hint'
        : `${[...el.classList].filter(c => c !== 'contact').join('.')} ${el.querySelector('.nm')?.textContent}`));
}
