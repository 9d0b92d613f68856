// The WebSocket side: one socket per signed-in account (a second one replaces the first), the
// presence that contacts see, the relay of end-to-end envelopes with their delivery answers,
// and the envelopes kept for accounts that are away.
import { WebSocketServer } from 'ws';
import { JSON_DEPTH_MAX, jsonDepth } from './http.mjs';
import { areContacts, seesPresence } from './people.mjs';
import { normalizeStatus } from './rules.mjs';

export const FRAME_MAX = 1024 * 1024; // past this the socket is closed, unread
export const PAYLOAD_MAX = 64 * 1024; // past this an envelope is refused as too large
export const QUEUE_MAX = 1000; // envelopes kept for one account while it is away
export const KEY_PACKAGES_LOW = 10;
const AUTH_WAIT_MS = 10_000;
const PING_MS = 30_000;

// Close codes of the application's own range.
export const CLOSE = { goingAway: 1001, auth: 4001, replaced: 4002, signedOut: 4003 };
// How long a closing server waits for its sockets to take their close frame.
const CLOSE_WAIT_MS = 1000;

export class Hub {
  constructor(store, { allowOrigin }) {
    this.store = store;
    this.allowOrigin = allowOrigin;
    this.sockets = new Map(); // user name → its one accepted socket
    this.statuses = new Map(); // user name → own status while connected
    this.wss = new WebSocketServer({ noServer: true, maxPayload: FRAME_MAX });
    this.wss.on('connection', ws => this.accept(ws));
    this.pinger = setInterval(() => this.ping(), PING_MS).unref();
  }

  // Upgrades at /ws only; a browser page of another origin may not open a socket.
  upgrade(req, socket, head) {
    const path = new URL(req.url, 'http://x').pathname;
    const origin = req.headers.origin;
    if (path !== '/ws' || (origin !== undefined && !this.allowOrigin(origin))) {
      socket.end(`HTTP/1.1 ${path !== '/ws' ? '404 Not Found' : '403 Forbidden'}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
      return;
    }
    this.wss.handleUpgrade(req, socket, head, ws => this.wss.emit('connection', ws, req));
  }

  // Every socket is told the server is going away (1001), then ended.
  async close() {
    clearInterval(this.pinger);
    const closed = [...this.wss.clients].map(ws => new Promise(resolve => {
      const timer = setTimeout(() => ws.terminate(), CLOSE_WAIT_MS);
      ws.once('close', () => {
        clearTimeout(timer);
        resolve();
      });
      ws.close(CLOSE.goingAway);
    }));
    await Promise.all(closed);
    this.wss.close();
  }

  // ---- what other parts of the server use

  statusOf(name) {
    return this.statuses.get(name) ?? 'offline';
  }

  // Sends a frame to the account's socket; false when it has none.
  push(name, frame) {
    const ws = this.sockets.get(name);
    if (!ws) return false;
    send(ws, frame);
    return true;
  }

  pushToContacts(owner, frame) {
    for (const name of owner.contacts) this.push(name, frame);
  }

  visibleStatus(owner, viewer) {
    return seesPresence(owner, viewer) ? this.statusOf(owner.username) : 'offline';
  }

  // Runs `change` (a status, a connection, a block), then tells each contact of `owner` that
  // now sees another status than before.
  changePresence(owner, change) {
    const viewers = [...owner.contacts].map(name => this.store.user(name));
    const before = viewers.map(viewer => this.visibleStatus(owner, viewer));
    change();
    viewers.forEach((viewer, i) => {
      const status = this.visibleStatus(owner, viewer);
      if (status !== before[i]) this.push(viewer.username, { type: 'presence', user: owner.username, status });
    });
  }

  // Ends the socket opened with this session, if any: its owner signed out and knows it.
  endSession(name, digest) {
    const ws = this.sockets.get(name);
    if (ws?.digest !== digest) return;
    ws.close(CLOSE.signedOut);
    this.forget(ws);
  }

  // Ends the account's socket after its sessions were closed. The session that asked for it
  // already knows; any other is told its token is no longer valid.
  signOut(name, askingDigest = null) {
    const ws = this.sockets.get(name);
    if (!ws) return;
    if (ws.digest !== askingDigest) send(ws, { type: 'error', error: 'auth' });
    ws.close(CLOSE.signedOut);
    this.forget(ws);
  }

  // ---- sockets

  accept(ws) {
    ws.alive = true;
    ws.on('pong', () => { ws.alive = true; });
    ws.on('error', () => {}); // a malformed or oversized frame: ws closes the socket itself
    ws.authTimer = setTimeout(() => ws.close(CLOSE.auth), AUTH_WAIT_MS);
    ws.on('message', (data, isBinary) => {
      if (isBinary) return;
      let frame;
      try {
        const text = data.toString('utf8');
        if (jsonDepth(text) > JSON_DEPTH_MAX) return;
        frame = JSON.parse(text);
      } catch {
        return;
      }
      if (frame === null || typeof frame !== 'object' || Array.isArray(frame)) return;
      if (!ws.user) this.authenticate(ws, frame);
      else if (this.sockets.get(ws.user) !== ws) return; // replaced or signed out, closing
      else if (frame.type === 'presence') this.setStatus(ws.user, frame.status);
      else if (frame.type === 'send') this.relay(ws, frame);
    });
    ws.on('close', () => {
      clearTimeout(ws.authTimer);
      this.forget(ws);
    });
  }

  authenticate(ws, frame) {
    const session = frame.type === 'auth' ? this.store.session(frame.token) : null;
    if (!session) {
      send(ws, { type: 'error', error: 'auth' });
      ws.close(CLOSE.auth);
      return;
    }
    clearTimeout(ws.authTimer);
    const user = session.user;
    const name = user.username;
    this.changePresence(user, () => {
      const previous = this.sockets.get(name);
      if (previous) {
        send(previous, { type: 'replaced' });
        previous.close(CLOSE.replaced);
      }
      ws.user = name;
      ws.digest = session.digest;
      this.sockets.set(name, ws);
      this.statuses.set(name, normalizeStatus(frame.status));
      send(ws, { type: 'ready' });
      this.deliverQueued(ws, user);
    });
    if (user.keyPackages.length < KEY_PACKAGES_LOW || !user.lastResort) send(ws, { type: 'keypackages_low' });
  }

  // Drops the socket from the account, if it is still the account's, and tells the contacts.
  forget(ws) {
    if (!ws.user || this.sockets.get(ws.user) !== ws) return;
    this.changePresence(this.store.user(ws.user), () => {
      this.sockets.delete(ws.user);
      this.statuses.delete(ws.user);
    });
  }

  setStatus(name, status) {
    this.changePresence(this.store.user(name), () => this.statuses.set(name, normalizeStatus(status)));
  }

  ping() {
    for (const ws of this.wss.clients) {
      if (!ws.alive) {
        ws.terminate();
        continue;
      }
      ws.alive = false;
      ws.ping();
    }
  }

  // ---- envelopes

  relay(ws, frame) {
    const { id, to, payload } = frame;
    if (typeof id !== 'string' || id.length === 0 || id.length > 128) return; // nothing to answer to
    const answer = error => send(ws, error ? { type: 'send_error', id, error } : { type: 'sent', id });
    const sender = this.store.user(ws.user);
    const target = this.store.user(to);
    if (typeof payload !== 'string' || payload.length === 0) return answer('bad_request');
    if (Buffer.byteLength(payload) > PAYLOAD_MAX) return answer('too_large');
    if (!target || !areContacts(sender, target)) return answer('not_contact');
    if (sender.blocked.has(target.username)) return answer('blocked');
    // A blocked sender is not told: its envelope looks taken like any other, and goes nowhere.
    if (target.blocked.has(sender.username)) return answer(null);
    const ephemeral = frame.ephemeral === true;
    const live = this.sockets.get(target.username);
    if (live) {
      send(live, { type: 'message', from: sender.username, payload, queued: false }, failed => {
        if (failed && !ephemeral) this.store.enqueue(target.username, sender.username, payload);
      });
      return answer(null);
    }
    if (ephemeral) return answer('offline');
    if (this.store.queueFor(target.username).length >= QUEUE_MAX) return answer('queue_full');
    this.store.enqueue(target.username, sender.username, payload);
    return answer(null);
  }

  // Kept envelopes leave the store as they are handed to the socket; one whose write fails goes
  // back in its place for the next connection. Those of accounts that are no longer contacts,
  // or that were blocked since, are dropped.
  deliverQueued(ws, user) {
    for (const m of this.store.takeQueue(user.username)) {
      const sender = this.store.user(m.from);
      if (!sender || !areContacts(user, sender) || user.blocked.has(m.from)) continue;
      send(ws, { type: 'message', from: m.from, payload: m.payload, queued: true }, failed => {
        if (failed) this.store.enqueue(user.username, m.from, m.payload, m.seq);
      });
    }
  }
}

function send(ws, frame, done) {
  if (ws.readyState !== ws.OPEN) {
    done?.(new Error('socket closed'));
    return;
  }
  ws.send(JSON.stringify(frame), err => done?.(err));
}
