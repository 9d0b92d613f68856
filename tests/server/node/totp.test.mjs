// One-time codes: the RFC 6238 vectors for SHA-1, the RFC 4648 base32 vectors, and the window
// of accepted steps with its refusal of a code used before.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { base32Decode, base32Encode, hotp, matchStep, otpauthUri, totp } from '../lib/totp.mjs';

const RFC_KEY = base32Encode(Buffer.from('12345678901234567890'));

test('codes of RFC 6238 for SHA-1, in 8 digits and in the 6 that are used', () => {
  const vectors = [
    [59, '94287082'],
    [1111111109, '07081804'],
    [1111111111, '14050471'],
    [1234567890, '89005924'],
    [2000000000, '69279037'],
    [20000000000, '65353130'],
  ];
  for (const [seconds, code] of vectors) {
    assert.equal(totp(RFC_KEY, seconds * 1000, 8), code, `T = ${seconds}`);
    assert.equal(totp(RFC_KEY, seconds * 1000), code.slice(2), `T = ${seconds}, 6 digits`);
  }
});

test('HOTP values of RFC 4226 for counters 0 to 3', () => {
  const key = Buffer.from('12345678901234567890');
  assert.deepEqual([0, 1, 2, 3].map(n => hotp(key, n)), ['755224', '287082', '359152', '969429']);
});

test('base32 of RFC 4648, without padding, both ways', () => {
  const vectors = [['', ''], ['f', 'MY'], ['fo', 'MZXQ'], ['foo', 'MZXW6'], ['foob', 'MZXW6YQ'], ['fooba', 'MZXW6YTB'], ['foobar', 'MZXW6YTBOI']];
  for (const [plain, encoded] of vectors) {
    assert.equal(base32Encode(Buffer.from(plain)), encoded);
    assert.equal(base32Decode(encoded).toString(), plain);
  }
  assert.equal(base32Decode('mzxw6ytboi======').toString(), 'foobar');
  assert.throws(() => base32Decode('MZ1'));
});

test('a code is accepted one step either side of now, once', () => {
  const now = 1111111111 * 1000;
  const step = Math.floor(1111111111 / 30);
  const at = offset => totp(RFC_KEY, now + offset * 30_000);
  const cases = [
    ['current step', at(0), -1, step],
    ['step before', at(-1), -1, step - 1],
    ['step after', at(1), -1, step + 1],
    ['two steps before', at(-2), -1, null],
    ['two steps after', at(2), -1, null],
    ['current step already used', at(0), step, null],
    ['step after the one used', at(1), step, step + 1],
    ['not six digits', at(0).slice(1), -1, null],
    ['not a text', Number(at(0)), -1, null],
  ];
  for (const [label, code, used, expected] of cases) {
    assert.equal(matchStep(RFC_KEY, code, now, used), expected, label);
  }
});

test('the otpauth address names the issuer, the account and the key', () => {
  const uri = new URL(otpauthUri('Zopiru', 'alice', 'JBSWY3DPEHPK3PXP'));
  assert.equal(uri.protocol, 'otpauth:');
  assert.equal(uri.host, 'totp');
  assert.equal(uri.pathname, '/Zopiru:alice');
  assert.deepEqual(Object.fromEntries(uri.searchParams), {
    secret: 'JBSWY3DPEHPK3PXP', issuer: 'Zopiru', algorithm: 'SHA1', digits: '6', period: '30',
  });
});
