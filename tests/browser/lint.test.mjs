// Every name the assembled pages use is defined by them or by the browser: a call into a
// function that was renamed or never built fails here rather than on the user's click.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { Linter } from 'eslint';
import globals from 'globals';
import { PAGE } from './lib/harness.mjs';

// The page's scripts share one global scope: linting them as one program sees names defined by
// one and used by another. The second one's text is in the file that its element names.
async function scripts(file) {
  const html = await readFile(join(dirname(PAGE), file), 'utf8');
  const found = [...html.matchAll(/<script(?![^>]*\bsrc=)[^>]*>([\s\S]*?)<\/script>/gi)].map(m => m[1]);
  for (const [, later] of html.matchAll(/<script [^>]*\bdata-src="([^"]+)"/gi)) {
    found.push(await readFile(join(dirname(PAGE), later), 'utf8'));
  }
  return found.join('\n;\n');
}

// Names the host puts on the window before the page runs.
const HOST = { __SHELL_BRIDGE__: 'readonly', __ZOPIRU_E2E_BRIDGE__: 'readonly', chrome: 'readonly' };

for (const file of ['index.html', 'tuto.html']) {
  test(`${file} uses no undefined name`, async () => {
    const source = await scripts(file);
    assert.ok(source.trim().length > 0, `${file} holds no script`);
    const messages = new Linter().verify(source, {
      languageOptions: {
        ecmaVersion: 'latest',
        sourceType: 'script',
        globals: { ...globals.browser, ...HOST },
      },
      rules: { 'no-undef': 'error' },
    });
    const problems = messages.map(m => `${m.line}:${m.column} ${m.message}`);
    assert.deepEqual(problems, []);
  });
}
