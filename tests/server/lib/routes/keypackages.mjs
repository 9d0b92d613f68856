// Key packages: each account publishes its own, and a contact claims one to open a session.
// A claim takes the oldest ordinary package; when none is left it gets the last-resort one,
// which stays. The owner is told when few remain.
import { fail } from '../http.mjs';
import { KEY_PACKAGES_LOW } from '../hub.mjs';
import { areContacts } from '../people.mjs';
import { isBase64 } from '../rules.mjs';
import { target } from './contacts.mjs';

export const KEY_PACKAGES_MAX = 200; // held for one account
const KEY_PACKAGE_BYTES = 16 * 1024;
const NO_KEY = 'Pas de clé de chiffrement disponible pour ce contact : il doit d\'abord se connecter avec l\'appli Zopiru.';
const BAD = 'Paquets de clés invalides.';

const isKeyPackage = text => isBase64(text) && Buffer.byteLength(text, 'base64') <= KEY_PACKAGE_BYTES;

export default [
  ['GET', '/api/keypackages', {}, c => ({ count: c.user.keyPackages.length, last_resort: Boolean(c.user.lastResort) })],

  ['POST', '/api/keypackages', {}, async c => {
    const { key_packages: packages, last_resort: lastResort = null, replace = false } = await c.json();
    if (!Array.isArray(packages) || !packages.every(isKeyPackage)) fail(400, BAD);
    if (lastResort !== null && !isKeyPackage(lastResort)) fail(400, BAD);
    if (typeof replace !== 'boolean') fail(400, BAD);
    const kept = replace ? [] : c.user.keyPackages;
    if (kept.length + packages.length > KEY_PACKAGES_MAX) fail(400, `Trop de paquets de clés : ${KEY_PACKAGES_MAX} au plus.`);
    c.user.keyPackages = [...kept, ...packages];
    if (replace || lastResort !== null) c.user.lastResort = lastResort;
    c.store.changed();
  }],

  // Only a contact may claim, so that strangers cannot use up an account's packages. An account
  // that blocked the caller looks, to it, like one with no package left.
  ['POST', '/api/keypackages/:user/claim', {}, c => {
    const owner = target(c, c.params.user);
    if (!areContacts(c.user, owner)) fail(403, 'Ce compte n\'est pas dans tes contacts.');
    if (owner.blocked.has(c.user.username)) fail(404, NO_KEY);
    const keyPackage = owner.keyPackages.shift() ?? owner.lastResort;
    if (!keyPackage) fail(404, NO_KEY);
    c.store.changed();
    if (owner.keyPackages.length < KEY_PACKAGES_LOW) c.hub.push(owner.username, { type: 'keypackages_low' });
    return { key_package: keyPackage };
  }],
];
