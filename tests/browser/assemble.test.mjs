// The page assembler embeds the scripts and style sheets without their comments and needless
// space: what runs must stay exactly what the sources say, and a source the minifier cannot
// read, or finds fault with, stops the build instead of reaching the program.
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { runInNewContext } from 'node:vm';

const ASSEMBLER = join(dirname(fileURLToPath(import.meta.url)), '../../web/pages/assemble.cmake');
const POLICY = join(dirname(fileURLToPath(import.meta.url)), '../../web/pages/policy.cmake');
const CMAKE = process.env.ZOPIRU_CMAKE || 'cmake';
const ESBUILD = process.env.ZOPIRU_ESBUILD || 'esbuild';

// What a reader of text would take for comments or ends of lines, and is not: comment marks in
// strings, templates and regular expressions, a division over two lines, a line break that ends
// a statement, a closing tag spelt by joined strings, and characters outside ASCII.
const SCRIPT = `// this comment goes
/* and this one */
const slashes = /\\/\\*[^*]*\\*\\//g;
const template = \`one
  /* kept */ // kept
three \${1 + 1}\`;
const address = 'http://example.org/a//b';
function half(a, b) {
  return a
    / b / 2;
}
let n = 1;
let m = n
++n;
const closing = '</scr' + 'ipt>';
const strict = (function () { return this === undefined; })();
result = [slashes.source, template, address, half(8, 2), m, n, closing, strict, 'Bienvenue\\u202f!', 'déjà vu'];
`;
const STYLE = `/* this comment goes */
.a::before { content: "/* kept */"; }
.b  >  .c { margin : 0  1px ; }
`;

async function assemble(script, style = STYLE, { later, set, body = '<body>\n', laterBody = [] } = {}) {
  const dir = await mkdtemp(join(tmpdir(), 'zopiru-assemble-'));
  const file = name => join(dir, name);
  await writeFile(file('head.html'), '<!doctype html>\n<html>\n<head>\n<meta charset="utf-8">\n');
  await writeFile(file('body.html'), body);
  await writeFile(file('a.css'), style);
  await writeFile(file('a.js'), script);
  const out = file('page.html');
  const args = [`-DOUT=${out}`, `-DESBUILD=${ESBUILD}`, `-DHEAD=${file('head.html')}`, `-DBODY=${file('body.html')}`,
    `-DCSS=${file('a.css')}`, `-DJS=${file('a.js')}`];
  if (later !== undefined) {
    await writeFile(file('b.js'), later);
    args.push(`-DLATER=${file('b.js')}`);
  }
  for (const [i, markup] of laterBody.entries()) await writeFile(file(`later${i}.html`), markup);
  if (laterBody.length) args.push(`-DLATER_BODY=${laterBody.map((_, i) => file(`later${i}.html`)).join('|')}`);
  if (set) args.push(`-DSET=${set}`);
  const failed = await new Promise(done => execFile(CMAKE, [...args, '-P', ASSEMBLER], error => done(error)));
  const readIf = path => readFile(path, 'utf8').catch(e => {
    if (e.code === 'ENOENT') return null;
    throw e;
  });
  const page = await readIf(out);
  const laterFile = await readIf(file('page.later.js'));
  const policy = page && await new Promise((done, fail) =>
    execFile(CMAKE, [`-DPAGE=${out}`, '-P', POLICY], error => error ? fail(error) : done(readFile(out + '.csp', 'utf8'))));
  await rm(dir, { recursive: true });
  return { failed, page, later: laterFile, policy };
}

// The page's script as the browser cuts it: up to the first closing tag.
const scriptOf = page => page.match(/<script>([\s\S]*?)<\/script>/)[1];
const styleOf = page => page.match(/<style>([\s\S]*?)<\/style>/)[1];
const hashOf = text => `'sha256-${createHash('sha256').update(text).digest('base64')}'`;
const run = source => JSON.parse(runInNewContext(source + '\n;JSON.stringify(result)', { result: null }));

test('the embedded script does what its sources do, strict, without their comments and needless space', async () => {
  const { failed, page } = await assemble(SCRIPT);
  assert.equal(failed, null);
  const script = scriptOf(page);
  assert.deepEqual(run(script), run("'use strict';\n" + SCRIPT));
  assert.equal(run(script)[7], true, 'the whole script is strict');
  assert.doesNotMatch(script, /this comment goes|and this one/);
  assert.ok(script.length < SCRIPT.length * 0.85, `${script.length} of ${SCRIPT.length} characters`);
  assert.match(script, /déjà vu/, 'characters stay as they are, not escapes');
});

test('the embedded style sheet keeps its strings and loses its comments and needless space', async () => {
  const { page } = await assemble(SCRIPT);
  const style = styleOf(page);
  assert.match(style, /content:\s?"\/\* kept \*\/"/);
  assert.doesNotMatch(style, /this comment goes/);
  assert.match(style, /\.b>\.c\{margin:0 1px\}/);
});

test('a source the minifier cannot read or finds fault with stops the assembly', async () => {
  for (const [name, script, style] of [
    ['a syntax error in a script', 'const = 1;', STYLE],
    ['a key given twice in an object', 'const o = { a: 1, a: 2 };', STYLE],
    ['a style sheet cut short', 'result = 1;', '.a { color: red;'],
  ]) {
    const { failed, page } = await assemble(script, style);
    assert.ok(failed, name);
    assert.equal(page, null, `${name}: no page is left behind`);
  }
});

test('scripts for later go, strict and minified, into a file beside the page that an inert element names, allowed by a hash of their own', async () => {
  const { failed, page, later, policy } = await assemble('first = "@WHERE@";', STYLE,
    { later: '// comment\nresult = [(function () { return this === undefined; })(), "@WHERE@"];', set: 'WHERE=both' });
  assert.equal(failed, null);
  const first = scriptOf(page);
  assert.match(first, /first = "both"|first="both"/);
  assert.deepEqual(run(later), [true, 'both'], 'strict on its own, its settings replaced');
  assert.doesNotMatch(later, /comment/);
  assert.match(page, /<\/script>\n<script type="text\/x-zopiru-later" id="later" data-src="page.later.js"><\/script>\n<\/body>/,
    'named after the first script, by an element with nothing to run');
  const sources = policy.match(/script-src ([^;]*)/)[1].split(' ');
  assert.deepEqual(sources, [hashOf(first), hashOf(later)]);
  // Without scripts for later the page holds one script, names no file, and its policy one hash.
  const alone = await assemble('result = 1;');
  assert.equal(alone.later, null);
  assert.doesNotMatch(alone.page, /x-zopiru-later/);
  assert.deepEqual(alone.policy.match(/script-src ([^;]*)/)[1].split(' '), [hashOf(scriptOf(alone.page))]);
});

test('a closing tag in a script for later stops the assembly', async () => {
  const { failed, page } = await assemble('result = 1;', STYLE, { later: "const s = '</script>';" });
  assert.ok(failed);
  assert.equal(page, null);
});

// The dialogs' markup travels in the second script: each file, exactly as written, reaches the
// page's function that puts it in the place kept for it, in the order of the places.
test('markup for later goes into the second script, whole and in order, one part per place kept for it', async () => {
  const SLOT = '<template data-later></template>';
  const parts = ['<div id="a" title="a \\ back`slash ${not.a.value}">à</div>\n', '<p>deux</p>'];
  const { failed, page, later } = await assemble('result = 1;', STYLE,
    { later: 'result = 1;', body: `<body>\n${SLOT}\n<hr>\n${SLOT}\n`, laterBody: parts });
  assert.equal(failed, null);
  assert.equal(page.split(SLOT).length, 3, 'the places stay in the page for the parts to take');
  assert.doesNotMatch(page, /deux/);
  const context = { result: null, placeLater: texts => { context.placed = [...texts]; } };
  runInNewContext(later, context);
  assert.deepEqual(context.placed, parts);
  for (const [what, body] of [['a place too few', `<body>\n${SLOT}\n`], ['a place too many', `<body>\n${SLOT}${SLOT}${SLOT}\n`]]) {
    const wrong = await assemble('result = 1;', STYLE, { later: 'result = 1;', body, laterBody: parts });
    assert.ok(wrong.failed, what);
    assert.equal(wrong.page, null, `${what}: no page is left behind`);
  }
});
