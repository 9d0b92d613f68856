// Secrets at rest and on the wire: scrypt hashes with a salt of their own for passwords and
// recovery phrases, random session tokens kept only as their SHA-256, and comparisons that take
// the same time whatever the input.
import { createHash, randomBytes, scrypt, timingSafeEqual } from 'node:crypto';

// Node's default cost (N = 2^14, r = 8, p = 1): about 16 MiB and a few tens of milliseconds.
export const HASH_COST = { N: 16384, r: 8, p: 1 };
const KEY_LENGTH = 32;
const SALT_LENGTH = 16;

function derive(secret, salt, { N, r, p }) {
  return new Promise((resolve, reject) => {
    scrypt(secret.normalize('NFC'), salt, KEY_LENGTH, { N, r, p, maxmem: 64 * 1024 * 1024 }, (err, key) =>
      err ? reject(err) : resolve(key));
  });
}

// "scrypt$N$r$p$salt$key", salt and key in base64: the parameters travel with the hash, so a
// stronger cost later does not strand older records.
export async function hashSecret(secret, cost = HASH_COST) {
  const salt = randomBytes(SALT_LENGTH);
  const key = await derive(secret, salt, cost);
  return ['scrypt', cost.N, cost.r, cost.p, salt.toString('base64'), key.toString('base64')].join('$');
}

export async function verifySecret(secret, stored) {
  const parts = typeof stored === 'string' ? stored.split('$') : [];
  if (parts.length !== 6 || parts[0] !== 'scrypt') return false;
  const [N, r, p] = parts.slice(1, 4).map(Number);
  const salt = Buffer.from(parts[4], 'base64');
  const expected = Buffer.from(parts[5], 'base64');
  const key = await derive(secret, salt, { N, r, p });
  return key.length === expected.length && timingSafeEqual(key, expected);
}

// Checked against when the account does not exist, so that an unknown name costs as much time
// as a wrong password and the answer's delay tells nothing.
const decoys = new Map();
export async function verifyNothing(secret, cost = HASH_COST) {
  if (!decoys.has(cost)) decoys.set(cost, hashSecret(randomBytes(16).toString('hex'), cost));
  await verifySecret(secret, await decoys.get(cost));
  return false;
}

export function newToken() {
  return randomBytes(32).toString('base64url');
}

export function tokenDigest(token) {
  return createHash('sha256').update(token).digest('hex');
}

export function sameText(a, b) {
  const x = Buffer.from(String(a));
  const y = Buffer.from(String(b));
  return x.length === y.length && timingSafeEqual(x, y);
}
