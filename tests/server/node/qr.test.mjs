// The Node test server's QR code: the SVG it draws, read back into pixels and decoded by an
// independent QR reader, gives back the address it was made from; and it is a bare drawing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import jsQR from 'jsqr';
import { qrSvg } from '../lib/qr.mjs';
import { otpauthUri } from '../lib/totp.mjs';
import { rasterize } from '../testing/svg.mjs';

test('the SVG decodes to the otpauth address, from the shortest account to the longest', () => {
  const cases = [
    otpauthUri('Zopiru', 'bob', 'JBSWY3DPEHPK3PXP'),
    otpauthUri('Zopiru', 'a_very.long_name_20c', 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567'),
  ];
  for (const uri of cases) {
    const { pixels, size } = rasterize(qrSvg(uri));
    assert.equal(jsQR(pixels, size, size)?.data, uri);
  }
});

test('the SVG is a bare drawing: no script, link or outside reference', () => {
  const svg = qrSvg(otpauthUri('Zopiru', 'bob', 'JBSWY3DPEHPK3PXP'));
  assert.match(svg, /^<svg xmlns="http:\/\/www\.w3\.org\/2000\/svg"[^>]*>.*<\/svg>$/s);
  assert.doesNotMatch(svg, /script|href|url\(|\son[a-z]+=|<foreignObject/i);
  assert.deepEqual([...svg.matchAll(/<([a-z]+)/g)].map(m => m[1]), ['svg', 'rect', 'path']);
});
