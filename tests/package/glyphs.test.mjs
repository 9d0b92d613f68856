// Every character of the built pages has a glyph in a font that the package depends on, as
// fontconfig sees those fonts here: on a desktop with nothing more than the package brings, a
// character outside them shows as an empty box. The pages' whole text is read, scripts and
// styles included, so that a character written into markup by a script counts too.
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, realpathSync } from 'node:fs';
import { join } from 'node:path';

const PAGES = process.env.ZOPIRU_WEB_DIR;
const FONTS = (process.env.ZOPIRU_PACKAGE_FONTS || '').split(',').filter(Boolean);

// Characters that are drawn by none: line ends, tabs, and the selectors and joiners that only
// change how the character before them is drawn.
const drawn = cp => cp >= 0x20 && cp !== 0x7f && !(cp >= 0xfe00 && cp <= 0xfe0f) &&
  !(cp >= 0x200b && cp <= 0x200f) && cp !== 0xfeff;

const NAMED = { amp: '&', lt: '<', gt: '>', quot: '"', apos: '\'', nbsp: '\u00a0' };

// The code points of a page's text, with its character references and script escapes decoded.
export function pageCharacters(text) {
  const unknown = [];
  const decoded = text
    .replace(/&#(x[0-9a-f]+|[0-9]+);/gi, (_, n) => String.fromCodePoint(n[0].toLowerCase() === 'x' ? parseInt(n.slice(1), 16) : +n))
    .replace(/&([a-z]+);/gi, (whole, name) => NAMED[name] ?? (unknown.push(whole), whole))
    .replace(/\\u\{([0-9a-f]+)\}|\\u([0-9a-f]{4})/gi, (_, long, short) => String.fromCodePoint(parseInt(long ?? short, 16)));
  const points = new Set();
  for (const c of decoded) if (drawn(c.codePointAt(0))) points.add(c.codePointAt(0));
  return { points, unknown };
}

// fontconfig's charset of each font file it knows, as ranges of code points.
function charsets() {
  const sets = new Map();
  for (const line of execFileSync('fc-list', ['-f', '%{file}\t%{charset}\n'], { encoding: 'utf8' }).split('\n')) {
    const [file, ranges] = line.split('\t');
    if (!ranges) continue;
    sets.set(realpathSync(file), ranges.trim().split(/\s+/).map(r => r.split('-').map(h => parseInt(h, 16))).map(([lo, hi = lo]) => [lo, hi]));
  }
  return sets;
}

function packageFontFiles(pkg) {
  let listed;
  try {
    listed = execFileSync('dpkg', ['-L', pkg], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
  } catch {
    assert.fail(`${pkg} is not installed here (tools/deps installs it)`);
  }
  return listed.split('\n').filter(f => /\.(ttf|otf|ttc)$/i.test(f)).map(f => realpathSync(f));
}

const hex = cp => 'U+' + cp.toString(16).toUpperCase().padStart(4, '0');

test('every character of the pages has a glyph in the fonts the package depends on', () => {
  assert.ok(FONTS.length, 'ZOPIRU_PACKAGE_FONTS names the fonts');
  const known = charsets();
  const covering = [];
  for (const pkg of FONTS) {
    const files = packageFontFiles(pkg).filter(f => known.has(f));
    assert.ok(files.length, `fontconfig knows no font of ${pkg}`);
    covering.push(...files.map(f => known.get(f)));
  }
  const has = cp => covering.some(ranges => ranges.some(([lo, hi]) => cp >= lo && cp <= hi));
  for (const page of ['index.html', 'index.later.js', 'tuto.html']) {
    const { points, unknown } = pageCharacters(readFileSync(join(PAGES, page), 'utf8'));
    assert.deepEqual(unknown, [], `${page}: character references this test does not read`);
    assert.ok(points.size > 0, `${page} is empty`);
    const missing = [...points].filter(cp => !has(cp)).map(cp => `${String.fromCodePoint(cp)} ${hex(cp)}`);
    assert.deepEqual(missing, [], `${page}: characters without a glyph in ${FONTS.join(', ')}`);
  }
});

test('characters written as references or script escapes count as well', () => {
  const { points, unknown } = pageCharacters('&#x2713;&#233;&nbsp;\\u{1F512}\\u00e0\n\u2764\ufe0f');
  assert.deepEqual([...points].map(hex), ['U+2713', 'U+00E9', 'U+00A0', 'U+1F512', 'U+00E0', 'U+2764']);
  assert.deepEqual(unknown, []);
  assert.deepEqual(pageCharacters('&hellip;').unknown, ['&hellip;']);
});
