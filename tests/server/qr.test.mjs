// The two-factor QR code: the SVG the page shows, read back into pixels and decoded by an
// independent QR reader, gives back the address it was made from.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import jsQR from 'jsqr';
import { qrSvg } from './lib/qr.mjs';
import { otpauthUri } from './lib/totp.mjs';

const PIXELS = 4; // per module

// Paints the SVG's rectangles ("M x y h w v1 h-w z" runs) onto a white RGBA bitmap.
function rasterize(svg) {
  const side = Number(/viewBox="0 0 (\d+) \1"/.exec(svg)[1]);
  const size = side * PIXELS;
  const pixels = new Uint8ClampedArray(size * size * 4).fill(255);
  const d = /<path fill="#000" d="([^"]*)"/.exec(svg)[1];
  for (const [, x, y, w] of d.matchAll(/M(\d+) (\d+)h(\d+)v1h-\3z/g)) {
    for (let py = Number(y) * PIXELS; py < (Number(y) + 1) * PIXELS; py++) {
      for (let px = Number(x) * PIXELS; px < (Number(x) + Number(w)) * PIXELS; px++) {
        pixels.fill(0, (py * size + px) * 4, (py * size + px) * 4 + 3);
      }
    }
  }
  return { pixels, size };
}

test('the SVG decodes to the otpauth address, from the shortest account to the longest', () => {
  const cases = [
    otpauthUri('Zopiru', 'bob', 'JBSWY3DPEHPK3PXP'),
    otpauthUri('Zopiru', 'a_very.long_name_20c', 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567'),
  ];
  for (const uri of cases) {
    const svg = qrSvg(uri);
    const { pixels, size } = rasterize(svg);
    assert.equal(jsQR(pixels, size, size)?.data, uri);
  }
});

test('the SVG is a bare drawing: no script, link or outside reference', () => {
  const svg = qrSvg(otpauthUri('Zopiru', 'bob', 'JBSWY3DPEHPK3PXP'));
  assert.match(svg, /^<svg xmlns="http:\/\/www\.w3\.org\/2000\/svg"[^>]*>.*<\/svg>$/s);
  assert.doesNotMatch(svg, /script|href|url\(|\son[a-z]+=|<foreignObject/i);
  assert.deepEqual([...svg.matchAll(/<([a-z]+)/g)].map(m => m[1]), ['svg', 'rect', 'path']);
});
