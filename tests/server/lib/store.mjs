// The server's whole state: accounts with their relations and published key packages, session
// tokens (kept as digests), the names of deleted accounts, and the envelopes waiting for users
// who are away. In memory; with a file, every change is written back to it (whole, through a
// temporary file renamed over it, so a crash leaves the old or the new state, never half).
import { readFileSync, renameSync, writeFileSync, existsSync } from 'node:fs';
import { newToken, tokenDigest } from './secrets.mjs';

export const SESSION_MS = 30 * 24 * 3600 * 1000;
const FORMAT = 1;

function newUser(username, password, recovery, displayName, now) {
  return {
    username,
    password,
    recovery,
    display_name: displayName,
    personal_message: '',
    created: now,
    avatar: null, // { preset } or { version, type, data: Buffer }
    totp: null, // { key, enabled, used: the last accepted step }
    contacts: new Set(),
    outgoing: new Set(), // invitations sent, in the order they were sent
    incoming: new Set(), // invitations received, kept in step with the senders' outgoing
    blocked: new Set(),
    keyPackages: [], // oldest first: a claim takes the oldest
    lastResort: null,
  };
}

export class Store {
  constructor({ file = null, now = Date.now } = {}) {
    this.file = file;
    this.now = now;
    this.users = new Map();
    this.retired = new Set();
    this.sessions = new Map(); // token digest → { user, expires }
    this.queues = new Map(); // user name → [{ seq, from, payload }]
    this.seq = 0;
    this.pendingWrite = false;
    if (file && existsSync(file)) this.load(JSON.parse(readFileSync(file, 'utf8')));
  }

  user(name) {
    return typeof name === 'string' ? this.users.get(name) ?? null : null;
  }

  isTaken(name) {
    return this.users.has(name) || this.retired.has(name);
  }

  addUser(username, password, recovery, displayName) {
    const user = newUser(username, password, recovery, displayName, this.now());
    this.users.set(username, user);
    this.changed();
    return user;
  }

  // ---- sessions

  openSession(username) {
    const token = newToken();
    this.sessions.set(tokenDigest(token), { user: username, expires: this.now() + SESSION_MS });
    this.changed();
    return token;
  }

  // The account a token opens, with the token's digest, or null (unknown or expired).
  session(token) {
    if (typeof token !== 'string' || !token) return null;
    const digest = tokenDigest(token);
    const entry = this.sessions.get(digest);
    if (!entry) return null;
    if (entry.expires <= this.now() || !this.users.has(entry.user)) {
      this.sessions.delete(digest);
      this.changed();
      return null;
    }
    return { user: this.users.get(entry.user), digest };
  }

  closeSession(digest) {
    if (this.sessions.delete(digest)) this.changed();
  }

  closeSessionsOf(username) {
    for (const [digest, entry] of this.sessions) if (entry.user === username) this.sessions.delete(digest);
    this.changed();
  }

  // ---- envelopes kept for users who are away

  queueFor(name) {
    return this.queues.get(name) ?? [];
  }

  enqueue(to, from, payload, seq = ++this.seq) {
    const queue = this.queueFor(to);
    queue.push({ seq, from, payload });
    queue.sort((a, b) => a.seq - b.seq); // a message put back after a failed write keeps its place
    this.queues.set(to, queue);
    this.changed();
  }

  takeQueue(to) {
    const queue = this.queueFor(to);
    this.queues.delete(to);
    if (queue.length) this.changed();
    return queue;
  }

  dropQueued(to, predicate) {
    const queue = this.queueFor(to).filter(m => !predicate(m));
    if (queue.length) this.queues.set(to, queue);
    else this.queues.delete(to);
    this.changed();
  }

  // ---- deletion

  removeUser(name) {
    const user = this.users.get(name);
    if (!user) return;
    for (const other of this.users.values()) {
      other.contacts.delete(name);
      other.outgoing.delete(name);
      other.incoming.delete(name);
      other.blocked.delete(name);
    }
    this.users.delete(name);
    this.retired.add(name);
    this.closeSessionsOf(name);
    this.queues.delete(name);
    for (const queued of this.queues.keys()) this.dropQueued(queued, m => m.from === name);
    this.changed();
  }

  // ---- persistence

  changed() {
    if (!this.file || this.pendingWrite) return;
    this.pendingWrite = true;
    setImmediate(() => this.flush());
  }

  flush() {
    if (!this.file) return;
    this.pendingWrite = false;
    const temporary = this.file + '.tmp';
    writeFileSync(temporary, JSON.stringify(this.dump()), { mode: 0o600 });
    renameSync(temporary, this.file);
  }

  dump() {
    const users = [...this.users.values()].map(u => ({
      ...u,
      avatar: u.avatar?.data ? { ...u.avatar, data: u.avatar.data.toString('base64') } : u.avatar,
      contacts: [...u.contacts],
      outgoing: [...u.outgoing],
      incoming: [...u.incoming],
      blocked: [...u.blocked],
    }));
    return {
      format: FORMAT,
      users,
      retired: [...this.retired],
      sessions: Object.fromEntries(this.sessions),
      queues: Object.fromEntries(this.queues),
      seq: this.seq,
    };
  }

  load(saved) {
    if (saved.format !== FORMAT) throw new Error(`unknown data format ${saved.format}`);
    for (const u of saved.users) {
      this.users.set(u.username, {
        ...u,
        avatar: u.avatar?.data ? { ...u.avatar, data: Buffer.from(u.avatar.data, 'base64') } : u.avatar,
        contacts: new Set(u.contacts),
        outgoing: new Set(u.outgoing),
        incoming: new Set(u.incoming),
        blocked: new Set(u.blocked),
      });
    }
    this.retired = new Set(saved.retired);
    this.sessions = new Map(Object.entries(saved.sessions).filter(([, entry]) => entry.expires > this.now()));
    this.queues = new Map(Object.entries(saved.queues));
    this.seq = saved.seq;
  }
}
