// The server client: the server's address, every REST call, pictures, and the one WebSocket
// that carries presence, contact events and the contacts' envelopes while a user is signed in.
// Envelopes are opaque here: outgoing ones go through the send queue `chain`, incoming ones
// through the receive queue (`inbox`, read by `inChain`), so that a session's Welcome always
// leaves before its first message and received envelopes are read in arrival order.

// Set when the page is built.
const DEFAULT_SERVER = '@ZOPIRU_DEFAULT_SERVER@';
// The former default: a page that still holds it is moved once to the default server.
const OLD_DEFAULT_SERVER = 'http://127.0.0.1:8787';
const SERVER_KEY = 'zopiru.server';
const SERVER_MOVED_KEY = 'zopiru.server.migrated';

// The font of a contact until one of their messages brings another.
const DEFAULT_FONT = Object.freeze({ family: 'Tahoma', color: '#000000', bold: false, italic: false });

const RETRY_MAX_MS = 30000;
const AVATAR_TYPES = ['image/png', 'image/jpeg', 'image/gif', 'image/webp'];

// The move lasts only if an address is set before the next load: the stored old default is
// left as it is, so a user who chose it on purpose gets it back.
function loadServer() {
  try {
    const stored = localStorage.getItem(SERVER_KEY);
    const moved = localStorage.getItem(SERVER_MOVED_KEY) != null;
    localStorage.setItem(SERVER_MOVED_KEY, '1');
    if (stored === OLD_DEFAULT_SERVER && !moved) return DEFAULT_SERVER;
    return stored || DEFAULT_SERVER;
  } catch {
    return DEFAULT_SERVER;
  }
}

// The answer's body as JSON; anything unreadable counts as an empty object.
async function readBody(res) {
  try {
    return JSON.parse(await res.text());
  } catch {
    return {};
  }
}
function serverError(data, status) {
  const text = data && typeof data.error === 'string' && data.error ? data.error : `Erreur du serveur (${status}).`;
  return new Error(text);
}

const net = {
  base: loadServer(),
  token: null,
  ws: null,
  wsWanted: false,
  retry: 0,
  seq: 0,
  // message id → { to (the contact), kept (the engine's entry of it) }, until the server says
  // it was delivered or refused
  pending: new Map(),
  lost: false,
  chain: Promise.resolve(),
  sends: 0,        // sends queued in `chain` and not yet finished
  inbox: [],       // received `message` frames that wait for the engine, in arrival order
  inChain: Promise.resolve(), // the reading of the inbox under way: done once it is empty
  reading: false,
  avCache: new Map(),   // "user:version" → object URL
  avLoading: new Map(), // the same keys, while the picture is on its way

  setServer(url) {
    const address = String(url ?? '').trim().replace(/\/+$/, '');
    this.base = address || DEFAULT_SERVER;
    try {
      localStorage.setItem(SERVER_KEY, this.base);
    } catch { /* kept for this run only */ }
  },

  // Headers and body are built before the first wait, so a call made just before the token is
  // dropped still carries it.
  async api(method, path, body) {
    const headers = {};
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    if (this.token) headers.Authorization = 'Bearer ' + this.token;
    const base = this.base;
    let res;
    try {
      res = await fetch(base + path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
    } catch {
      throw new Error(`Impossible de joindre le serveur (${base}). Est-il bien lancé ?`);
    }
    if (res.status === 204) return null;
    const data = await readBody(res);
    if (res.status < 200 || res.status > 299) {
      const err = serverError(data, res.status);
      err.status = res.status;
      err.data = data;
      throw err;
    }
    return data;
  },

  async upload(path, blob) {
    const headers = { 'Content-Type': blob.type || 'application/octet-stream' };
    if (this.token) headers.Authorization = 'Bearer ' + this.token;
    const base = this.base;
    let res;
    try {
      res = await fetch(base + path, { method: 'PUT', headers, body: blob });
    } catch {
      throw new Error(`Impossible de joindre le serveur (${base}).`);
    }
    const data = await readBody(res);
    if (!res.ok) throw serverError(data, res.status);
    return data;
  },

  // One fetch per user and version, also when several ask at once; a newer version releases
  // the older ones.
  avatarUrl(username, version) {
    const key = username + ':' + version;
    if (this.avCache.has(key)) return Promise.resolve(this.avCache.get(key));
    if (!this.avLoading.has(key)) {
      const loading = this.fetchAvatar(username, version, key).finally(() => this.avLoading.delete(key));
      this.avLoading.set(key, loading);
    }
    return this.avLoading.get(key);
  },
  async fetchAvatar(username, version, key) {
    const headers = this.token ? { Authorization: 'Bearer ' + this.token } : {};
    const res = await fetch(`${this.base}/api/avatar/${encodeURIComponent(username)}?v=${encodeURIComponent(version)}`, { headers });
    if (!res.ok) return null;
    const blob = await res.blob();
    if (!AVATAR_TYPES.includes(blob.type)) return null;
    // User names never hold ":", so the prefix names one user's pictures only.
    for (const [k, url] of this.avCache) {
      if (k.startsWith(username + ':')) {
        URL.revokeObjectURL(url);
        this.avCache.delete(k);
      }
    }
    const url = URL.createObjectURL(blob);
    this.avCache.set(key, url);
    return url;
  },
  clearAvatars() {
    for (const url of this.avCache.values()) URL.revokeObjectURL(url);
    this.avCache.clear();
  },

  // The token never goes into the address: it is the first frame on the socket.
  connect() {
    this.wsWanted = true;
    let ws;
    try {
      ws = new WebSocket(this.base.replace(/^http/, 'ws') + '/ws');
    } catch {
      // An address the browser refuses at once fails like a socket that never opened.
      this.ws = null;
      this.lostSocket();
      return;
    }
    this.ws = ws;
    ws.onopen = () => ws.send(JSON.stringify({ type: 'auth', token: this.token, status: me.status }));
    ws.onmessage = e => {
      let v;
      try {
        v = JSON.parse(e.data);
      } catch {
        return;
      }
      onServerEvent(v);
    };
    ws.onclose = () => {
      if (this.ws !== ws) return;
      this.ws = null;
      if (this.wsWanted) this.lostSocket();
    };
  },
  // 1 s, 2 s, 4 s, 8 s, 16 s, then 30 s until a `ready` frame.
  lostSocket() {
    setConn(false);
    setTimeout(() => {
      this.retry++;
      if (this.wsWanted && !this.ws) this.connect();
    }, Math.min(RETRY_MAX_MS, 1000 * 2 ** this.retry));
  },
  disconnect() {
    this.wsWanted = false;
    const ws = this.ws;
    this.ws = null;
    ws?.close();
  },
  wsSend(obj) {
    if (!this.ws || this.ws.readyState !== WebSocket.OPEN) return false;
    this.ws.send(JSON.stringify(obj));
    return true;
  },

  // Reports its failures in the conversation, never to the caller. Typing notices fail silently.
  // `shown`, when given, draws what the user wrote: once the send has started, so that the
  // engine already works while the page lays the line out, and before any notice of a failure.
  sendPayload(to, p, shown = () => {}) {
    if (to === NOTES) return;
    const typing = p?.kind === 'typing';
    if (typing && statusOf(contactOf(to)?.status) === 'offline') return;
    const refuse = (text, kept) => {
      if (typing) return;
      add(to, { kind: 'sys', cls: 'info', text });
      keepUndelivered(to, kept, text);
    };
    if (!e2eAvailable()) {
      shown();
      refuse('Message non envoyé : le chiffrement n\'est disponible que dans l\'appli Zopiru.');
      return;
    }
    if (this.ws?.readyState !== WebSocket.OPEN) {
      shown();
      refuse('Pas de connexion au serveur : ce message n\'a pas été envoyé.');
      return;
    }
    // With nothing ahead of it, a send starts at once rather than on the next turn.
    const send = () => this.sendSecure(to, p, typing);
    const started = this.sends++ === 0 ? new Promise(ok => ok(send())) : this.chain.then(send);
    this.chain = started
      .catch(err => refuse('Message non envoyé : ' + errorText(err), err?.kept))
      .finally(() => { this.sends--; });
    shown();
  },

  newId() {
    return 'm' + Date.now().toString(36) + '-' + ++this.seq;
  },

  // Sends one envelope now; throws when the socket is not open. A tracked one waits for the
  // server's answer, with the history entry `opts.kept` it carries.
  frame(to, env, opts = {}) {
    const f = { type: 'send', to, id: this.newId(), payload: JSON.stringify(Object.assign({ v: 2 }, env)) };
    if (opts.ephemeral) f.ephemeral = true;
    if (!this.wsSend(f)) throw new Error('connexion au serveur perdue.');
    if (opts.track) this.pending.set(f.id, { to, kept: opts.kept });
    return f.id;
  },

  // sendSecure(to, p, typing): the encryption side of one queued send, defined with the
  // end-to-end messaging.

  // A frame that comes while the engine reads waits; those waiting then go to the engine
  // together (`receiveHeld`). The first is read at once.
  receive(v) {
    this.inbox.push(v);
    if (this.reading) return;
    this.reading = true;
    this.inChain = (async () => {
      while (this.inbox.length) {
        try {
          await receiveHeld(this.inbox);
        } catch (err) {
          console.warn('réception', err);
        }
      }
      this.reading = false;
    })();
  },
};

// The server's answer about a tracked message it could not deliver.
const UNDELIVERED = {
  not_contact: 'Message non remis : vous n\'êtes pas (ou plus) en contact.',
  too_large: 'Message non remis : il est trop long.',
};
function undelivered(id, error) {
  const sent = net.pending.get(id);
  if (sent === undefined) return;
  net.pending.delete(id);
  const text = Object.hasOwn(UNDELIVERED, error) ? UNDELIVERED[error] : 'Message non remis : erreur du serveur.';
  add(sent.to, { kind: 'sys', cls: 'info', text });
  keepUndelivered(sent.to, sent.kept, text);
}

function onPresence(v) {
  const c = contactOf(v.user);
  if (!c) return;
  const before = statusOf(c.status);
  c.status = statusOf(v.status);
  if (before === 'offline' && c.status !== 'offline' && !isMuted(c.id) && !c.blocked) {
    toast('<b>' + render(c.name) + '</b><br>vient de se connecter.', () => openChat(c.id), c);
    sound('online');
  }
  if (current === c.id) $('#themFrame').className = 'frame ' + c.status;
  renderContacts();
  renderTabs();
}

function onProfile(u) {
  const c = u && typeof u === 'object' ? contactOf(u.username) : undefined;
  if (!c) return;
  c.name = typeof u.display_name === 'string' && u.display_name ? u.display_name : c.id;
  c.msg = typeof u.personal_message === 'string' ? u.personal_message : '';
  applyAv(c, c.id, u.avatar, () => refreshContactAv(c));
  renderContacts();
  renderTabs();
  if (current === c.id) {
    setChatTitle(c.name + ' - Conversation');
    renderTasks();
  }
}

function onServerEvent(v) {
  if (!v || typeof v !== 'object') return;
  switch (v.type) {
    case 'ready':
      net.retry = 0;
      setConn(true);
      break;
    case 'error':
      if (v.error === 'auth') {
        forgetSession();
        forceLogout('Ta session a expiré, reconnecte-toi.');
      }
      break;
    case 'replaced':
      forceLogout('Tu t\'es connecté depuis un autre endroit : cette fenêtre a été déconnectée.');
      break;
    case 'presence':
      onPresence(v);
      break;
    case 'contact_request':
      toast('<b>' + render(String(v.display_name || v.from)) + '</b> (' + esc(v.from) + ')<br>veut t\'ajouter à ses contacts.');
      sound('msg');
      refreshContacts();
      break;
    case 'contact_accepted':
      toast('<b>' + esc(v.user) + '</b> a accepté ton invitation !');
      sound('online');
      refreshContacts();
      break;
    case 'contact_removed':
      refreshContacts();
      break;
    case 'profile':
      onProfile(v.user);
      break;
    case 'message':
      net.receive(v);
      break;
    case 'keypackages_low':
      if (e2eAvailable()) e2eReplenish(false).catch(() => {});
      break;
    case 'sent':
      net.pending.delete(v.id);
      break;
    case 'send_error':
      undelivered(v.id, v.error);
      break;
  }
}

// A loss is told once however many attempts fail, and the return once, with a fresh list.
function setConn(ok) {
  if (!ok && !net.lost) {
    net.lost = true;
    toast('Connexion au serveur perdue… nouvelle tentative en cours.');
  } else if (ok && net.lost) {
    net.lost = false;
    toast('Reconnecté au serveur !');
    refreshContacts();
  }
}

// Received fonts end in a style attribute: nothing but these four known values gets through.
function safeFont(f) {
  if (!f || typeof f !== 'object') return { ...DEFAULT_FONT };
  return {
    family: FONTS.includes(f.family) ? f.family : 'Tahoma',
    color: typeof f.color === 'string' && /^#[0-9a-fA-F]{6}$/.test(f.color) ? f.color : '#000000',
    bold: f.bold === true,
    italic: f.italic === true,
  };
}
