// Time-based one-time codes (RFC 6238 over RFC 4226's HOTP): HMAC-SHA-1, 30-second steps,
// 6 digits, keys written in base32 (RFC 4648) as authenticator applications expect.
import { createHmac, randomBytes } from 'node:crypto';
import { sameText } from './secrets.mjs';

export const STEP_SECONDS = 30;
export const DIGITS = 6;
const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';

// Without padding: the key is shown to be typed by hand and put in an otpauth:// address.
export function base32Encode(bytes) {
  let out = '';
  let bits = 0;
  let value = 0;
  for (const byte of bytes) {
    value = (value << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      out += ALPHABET[(value >>> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += ALPHABET[(value << (5 - bits)) & 31];
  return out;
}

export function base32Decode(text) {
  const bytes = [];
  let bits = 0;
  let value = 0;
  for (const c of text.replace(/=+$/, '').toUpperCase()) {
    const index = ALPHABET.indexOf(c);
    if (index < 0) throw new Error('not base32');
    value = (value << 5) | index;
    bits += 5;
    if (bits >= 8) {
      bytes.push((value >>> (bits - 8)) & 255);
      bits -= 8;
    }
  }
  return Buffer.from(bytes);
}

export function newTotpKey() {
  return base32Encode(randomBytes(20)); // 160 bits, the HMAC-SHA-1 block RFC 4226 recommends
}

export function hotp(key, counter, digits = DIGITS) {
  const message = Buffer.alloc(8);
  message.writeBigUInt64BE(BigInt(counter));
  const mac = createHmac('sha1', key).update(message).digest();
  const offset = mac[mac.length - 1] & 0x0f;
  const number = mac.readUInt32BE(offset) & 0x7fffffff;
  return String(number % 10 ** digits).padStart(digits, '0');
}

export function timeStep(nowMs) {
  return Math.floor(nowMs / 1000 / STEP_SECONDS);
}

export function totp(base32Key, nowMs, digits = DIGITS) {
  return hotp(base32Decode(base32Key), timeStep(nowMs), digits);
}

// The step of the code among the current one and its two neighbours (a clock a step off either
// way), or null. Steps up to `usedStep` are refused: a code, once accepted, is not accepted
// again.
export function matchStep(base32Key, code, nowMs, usedStep = -1) {
  if (typeof code !== 'string' || !/^[0-9]{6}$/.test(code)) return null;
  const key = base32Decode(base32Key);
  const now = timeStep(nowMs);
  let found = null;
  for (const step of [now - 1, now, now + 1]) {
    // Every candidate is computed and compared, so the time taken does not depend on which matches.
    if (sameText(hotp(key, step), code) && step > usedStep && found === null) found = step;
  }
  return found;
}

export function otpauthUri(issuer, account, base32Key) {
  const label = encodeURIComponent(issuer) + ':' + encodeURIComponent(account);
  const query = new URLSearchParams({ secret: base32Key, issuer, algorithm: 'SHA1', digits: String(DIGITS), period: String(STEP_SECONDS) });
  return `otpauth://totp/${label}?${query}`;
}
