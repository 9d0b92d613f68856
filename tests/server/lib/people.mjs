// What one account may see of another: profile and user records, picture descriptors, and the
// relation rules (contacts, blocks) that decide presence, messages and key-package claims.

export function descriptor(user) {
  if (user.avatar?.preset) return 'preset:' + user.avatar.preset;
  if (user.avatar?.version) return 'img:' + user.avatar.version;
  return '';
}

export function profileRecord(user) {
  return {
    username: user.username,
    display_name: user.display_name,
    personal_message: user.personal_message,
    avatar: descriptor(user),
  };
}

export function areContacts(a, b) {
  return a.contacts.has(b.username);
}

// A blocked account is not told: to it, the one who blocked it simply never comes online.
export function seesPresence(owner, viewer) {
  return areContacts(owner, viewer) && !owner.blocked.has(viewer.username);
}

// `status` is the owner's own status while connected, else "offline".
export function userRecord(owner, viewer, status) {
  return {
    ...profileRecord(owner),
    status: seesPresence(owner, viewer) ? status : 'offline',
    blocked: viewer.blocked.has(owner.username),
  };
}
