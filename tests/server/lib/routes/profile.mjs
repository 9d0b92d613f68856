// The own profile (pseudo, personal message, picture) and the pictures of contacts, kept in
// the store by version and served only to the account itself and its contacts.
import { randomBytes } from 'node:crypto';
import { fail, readBody } from '../http.mjs';
import { areContacts, profileRecord } from '../people.mjs';
import { DESCRIPTOR_ID, textProblem } from '../rules.mjs';

export const AVATAR_MAX = 512 * 1024;

// The type is read from the bytes, never taken from the request: only these four are served
// back, and never as anything a browser would run.
export function imageType(bytes) {
  const starts = (offset, text) => bytes.subarray(offset, offset + text.length).equals(Buffer.from(text, 'latin1'));
  if (starts(0, '\x89PNG\r\n\x1a\n')) return 'image/png';
  if (starts(0, '\xff\xd8\xff')) return 'image/jpeg';
  if (starts(0, 'GIF87a') || starts(0, 'GIF89a')) return 'image/gif';
  if (starts(0, 'RIFF') && starts(8, 'WEBP')) return 'image/webp';
  return null;
}

const FIELDS = {
  display_name: value => textProblem(value, 'Pseudo'),
  personal_message: value => textProblem(value, 'Message perso'),
  avatar_preset: value => (typeof value === 'string' && DESCRIPTOR_ID.test(value) ? null : 'Image perso inconnue.'),
};

function changed(c) {
  c.store.changed();
  const record = profileRecord(c.user);
  c.hub.pushToContacts(c.user, { type: 'profile', user: record });
  return record;
}

export default [
  ['PUT', '/api/me', {}, async c => {
    const b = await c.json();
    const given = Object.keys(FIELDS).filter(field => b[field] !== undefined);
    if (given.length === 0) fail(400, 'Rien à changer.');
    for (const field of given) {
      const problem = FIELDS[field](b[field]);
      if (problem) fail(400, problem);
    }
    for (const field of given) {
      if (field === 'avatar_preset') c.user.avatar = { preset: b.avatar_preset };
      else c.user[field] = b[field];
    }
    return changed(c);
  }],

  ['PUT', '/api/me/avatar', {}, async c => {
    const bytes = await readBody(c.req, AVATAR_MAX, 'Image trop lourde : 512 Ko maximum.');
    const type = imageType(bytes);
    if (!type) fail(415, 'Image refusée : PNG, JPEG, GIF ou WebP seulement.');
    c.user.avatar = { version: randomBytes(8).toString('hex'), type, data: bytes };
    return changed(c);
  }],

  // Served only at its current version, so a cached copy under a version is always that image.
  ['GET', '/api/avatar/:user', {}, c => {
    const owner = c.store.user(c.params.user);
    const version = c.query.get('v');
    const allowed = owner && (owner === c.user || areContacts(c.user, owner));
    if (!allowed || !owner.avatar?.data || (version !== null && version !== owner.avatar.version)) {
      fail(404, 'Image introuvable.');
    }
    c.res.writeHead(200, {
      ...c.headers,
      'Content-Type': owner.avatar.type,
      'Content-Length': owner.avatar.data.length,
      'Cache-Control': 'private, max-age=31536000, immutable',
      'X-Content-Type-Options': 'nosniff',
    });
    c.res.end(owner.avatar.data);
    return c.res;
  }],
];
