// The real windowed program, driven from a test: `zopiru_driven` (the program with a way in)
// on the display of the environment, in a home folder of its own. `run(fn, arg)` evaluates a
// page function in its main page and answers its value (or rejects with the page's error).
import { spawn } from 'node:child_process';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const DRIVEN = resolve(process.env.ZOPIRU_DRIVEN || join(here, '../../../build/tests/shell/zopiru_driven'));

export function startProgram(home) {
  const env = { ...process.env, HOME: home, WEBKIT_DISABLE_COMPOSITING_MODE: '1' };
  delete env.XDG_DATA_HOME;
  delete env.XDG_CACHE_HOME;
  const child = spawn(DRIVEN, [], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  let errors = '';
  child.stderr.on('data', chunk => { errors += chunk; });
  const waiting = new Map();
  let next = 0;
  createInterface({ input: child.stdout }).on('line', line => {
    let answer;
    try {
      answer = JSON.parse(line);
    } catch {
      return;
    }
    const done = waiting.get(answer?.id);
    if (!done) return;
    waiting.delete(answer.id);
    done(answer);
  });
  const ended = new Promise(ok => child.once('exit', code => ok(code)));
  return {
    get errors() { return errors; },
    async run(fn, arg = null) {
      const id = ++next;
      const script = `(async () => (${fn})(${JSON.stringify(arg)}))().then(` +
        `v => __SHELL_BRIDGE__.invoke('test', { id: ${id}, ok: v === undefined ? null : v }),` +
        `e => __SHELL_BRIDGE__.invoke('test', { id: ${id}, error: String(e && e.message || e) }));`;
      const answer = await new Promise((ok, fail) => {
        waiting.set(id, ok);
        ended.then(code => fail(new Error(`the program ended (${code}): ${errors}`)));
        child.stdin.write(script.replace(/\n/g, ' ') + '\n');
      });
      if ('error' in answer) throw new Error(answer.error);
      return answer.ok;
    },
    // Polls a page function until it answers true.
    async until(fn, arg = null, what = 'a condition') {
      for (let i = 0; i < 600; i++) {
        if (await this.run(fn, arg)) return;
        await new Promise(ok => setTimeout(ok, 50));
      }
      throw new Error('waited in vain for ' + what);
    },
    // Ends the input: the program closes its main window; answers the exit code.
    stop() {
      child.stdin.end();
      return ended;
    },
    // For a test that failed on the way: the process goes whatever state it is in.
    kill() {
      if (child.exitCode === null) child.kill('SIGKILL');
      return ended;
    },
  };
}
