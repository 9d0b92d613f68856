// The two-factor set-up's QR code as the page gets it: the SVG answered, read back into pixels
// and decoded by an independent QR reader, is the otpauth address of the account and its key;
// and it is a bare drawing the page can show as an image.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import jsQR from 'jsqr';
import { PASSWORD, account, withServer } from './testing/client.mjs';
import { rasterize } from './testing/svg.mjs';

test('the QR code decodes to the otpauth address of the account and its key, shortest name to longest', async t => {
  const env = await withServer(t);
  const setups = [];
  for (const name of ['bob', 'a_very.long_name_20c']) {
    const setup = await (await account(env, name)).call('POST', '/api/2fa/setup', { password: PASSWORD });
    assert.equal(setup.status, 200, name);
    setups.push([name, setup]);
  }
  // Decoded once the server is done with: a long pause between two calls may find the
  // connection they share closed by its idle timeout.
  for (const [name, setup] of setups) {
    const { pixels, size } = rasterize(setup.body.qr_svg);
    const uri = new URL(jsQR(pixels, size, size)?.data);
    assert.deepEqual([uri.protocol, uri.host, decodeURIComponent(uri.pathname)], ['otpauth:', 'totp', `/Zopiru:${name}`], name);
    assert.deepEqual(Object.fromEntries(uri.searchParams), {
      secret: setup.body.secret, issuer: 'Zopiru', algorithm: 'SHA1', digits: '6', period: '30',
    }, name);
  }
});

test('the QR code is a bare drawing: rectangles and paths, no script, link or outside reference', async t => {
  const env = await withServer(t);
  const svg = (await (await account(env, 'bob')).call('POST', '/api/2fa/setup', { password: PASSWORD })).body.qr_svg;
  assert.match(svg, /^<svg xmlns="http:\/\/www\.w3\.org\/2000\/svg"[^>]*>.*<\/svg>\s*$/s);
  assert.doesNotMatch(svg, /script|href|url\(|\son[a-z]+=|<foreignObject|<!/i);
  for (const [, element] of svg.matchAll(/<([a-zA-Z]+)/g)) assert.ok(['svg', 'rect', 'path'].includes(element), element);
});
