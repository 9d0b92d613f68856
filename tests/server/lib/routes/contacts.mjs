// Contacts, invitations and blocks. An invitation accepted, or crossed by one in the other
// direction, makes two accounts contacts. A block is never shown to the account blocked: its
// invitations wait unseen, and to it the one who blocked simply never comes online.
import { fail } from '../http.mjs';
import { areContacts, userRecord } from '../people.mjs';
import { normalizeUsername } from '../rules.mjs';

export const UNKNOWN = 'Identifiant inconnu.';

export function target(c, name) {
  const user = c.store.user(name);
  if (!user) fail(404, UNKNOWN);
  return user;
}

function byName(a, b) {
  const key = u => (u.display_name || u.username);
  return key(a).localeCompare(key(b), 'fr', { sensitivity: 'base' }) || a.username.localeCompare(b.username);
}

function connect(c, a, b) {
  for (const [x, y] of [[a, b], [b, a]]) {
    x.outgoing.delete(y.username);
    x.incoming.delete(y.username);
    x.contacts.add(y.username);
  }
  c.store.changed();
}

export default [
  ['GET', '/api/contacts', {}, c => {
    const me = c.user;
    const contacts = [...me.contacts].map(name => c.store.user(name)).sort(byName);
    return {
      contacts: contacts.map(u => userRecord(u, me, c.hub.statusOf(u.username))),
      incoming: [...me.incoming].filter(name => !me.blocked.has(name)).map(name => {
        const u = c.store.user(name);
        return { username: u.username, display_name: u.display_name };
      }),
      outgoing: [...me.outgoing].map(username => ({ username })),
      blocked: [...me.blocked],
    };
  }],

  ['POST', '/api/contacts', {}, async c => {
    const me = c.user;
    const other = target(c, normalizeUsername((await c.json()).username));
    if (other === me) fail(400, 'C\'est ton propre identifiant.');
    if (me.blocked.has(other.username)) fail(409, 'Tu as bloqué ce compte : débloque-le d\'abord.');
    if (areContacts(me, other)) return { state: 'accepted' };
    if (me.incoming.has(other.username)) {
      connect(c, me, other);
      c.hub.push(other.username, { type: 'contact_accepted', user: me.username });
      return { state: 'accepted' };
    }
    if (!me.outgoing.has(other.username)) {
      me.outgoing.add(other.username);
      other.incoming.add(me.username);
      c.store.changed();
      if (!other.blocked.has(me.username)) {
        c.hub.push(other.username, { type: 'contact_request', from: me.username, display_name: me.display_name });
      }
    }
    return { state: 'pending' };
  }],

  ['POST', '/api/contacts/:user/accept', {}, c => {
    const me = c.user;
    const other = target(c, c.params.user);
    if (areContacts(me, other)) return;
    if (!me.incoming.has(other.username)) fail(404, 'Aucune invitation de ce compte.');
    connect(c, me, other);
    c.hub.push(other.username, { type: 'contact_accepted', user: me.username });
  }],

  // Removes whatever links the two accounts: the contact, or an invitation either way. The
  // envelopes still waiting between them go too.
  ['DELETE', '/api/contacts/:user', {}, c => {
    const me = c.user;
    const other = target(c, c.params.user);
    const linked = areContacts(me, other) || me.incoming.has(other.username) || me.outgoing.has(other.username);
    if (!linked) return;
    for (const [x, y] of [[me, other], [other, me]]) {
      x.contacts.delete(y.username);
      x.incoming.delete(y.username);
      x.outgoing.delete(y.username);
      c.store.dropQueued(x.username, m => m.from === y.username);
    }
    c.store.changed();
    c.hub.push(other.username, { type: 'contact_removed', user: me.username });
  }],

  ['POST', '/api/blocks/:user', {}, c => {
    const me = c.user;
    const other = target(c, c.params.user);
    if (other === me) fail(400, 'C\'est ton propre identifiant.');
    c.hub.changePresence(me, () => me.blocked.add(other.username));
    c.store.changed();
  }],

  ['DELETE', '/api/blocks/:user', {}, c => {
    const me = c.user;
    const other = target(c, c.params.user);
    c.hub.changePresence(me, () => me.blocked.delete(other.username));
    c.store.changed();
  }],
];
