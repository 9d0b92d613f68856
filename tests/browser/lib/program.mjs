// The real windowed program, driven from a test: `zopiru_driven` (the program with a way in)
// on the display of the environment, in a home folder of its own. `run(fn, arg)` evaluates a
// page function in its main page and answers its value (or rejects with the page's error).
//
// Scripts go through a named pipe rather than the child's standard input, so that a program
// started by the one we started (an update putting a new version in its place) inherits the
// same way in and is driven on; each program says who it is once its page has loaded
// (`started`).
import { execFileSync, spawn } from 'node:child_process';
import { closeSync, constants, mkdtempSync, openSync, rmSync, writeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const DRIVEN = resolve(process.env.ZOPIRU_DRIVEN || join(here, '../../../build/tests/shell/zopiru_driven'));
export const DRIVEN_NEXT = resolve(process.env.ZOPIRU_DRIVEN_NEXT || join(here, '../../../build/tests/shell/zopiru_driven_next'));
// The versions those two say they are, as the build gives them.
export const VERSION = process.env.ZOPIRU_VERSION;
export const NEXT_VERSION = process.env.ZOPIRU_NEXT_VERSION;

// The pipe's reading end for the program, and our writing end; the reader is opened without
// waiting first (no writer yet), then again as a blocking one once ours is open. Its name goes
// once both ends are open.
function inputPipe() {
  const dir = mkdtempSync(join(tmpdir(), 'zopiru-input-'));
  const path = join(dir, 'input');
  execFileSync('mkfifo', ['-m', '600', path]);
  const early = openSync(path, constants.O_RDONLY | constants.O_NONBLOCK);
  const writer = openSync(path, constants.O_WRONLY);
  const reader = openSync(path, constants.O_RDONLY);
  closeSync(early);
  rmSync(dir, { recursive: true });
  return { reader, writer };
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// `executable`: the program file (default zopiru_driven); `env`: added to the environment.
export function startProgram(home, { executable = DRIVEN, env: extra = {} } = {}) {
  const env = { ...process.env, HOME: home, WEBKIT_DISABLE_COMPOSITING_MODE: '1', ...extra };
  delete env.XDG_DATA_HOME;
  delete env.XDG_CACHE_HOME;
  const { reader, writer } = inputPipe();
  let child;
  try {
    child = spawn(executable, [], { env, stdio: [reader, 'pipe', 'pipe'] });
  } finally {
    closeSync(reader);
  }
  let errors = '';
  child.stderr.on('data', chunk => { errors += chunk; });
  const waiting = new Map();
  const starts = [];
  let startWaiter = null;
  let next = 0;
  let inputOpen = true;
  createInterface({ input: child.stdout }).on('line', line => {
    let answer;
    try {
      answer = JSON.parse(line);
    } catch {
      return;
    }
    if (answer?.started) {
      starts.push(answer.started);
      startWaiter?.();
      return;
    }
    const done = waiting.get(answer?.id);
    if (!done) return;
    waiting.delete(answer.id);
    done(answer);
  });
  const exited = new Promise(ok => child.once('exit', code => ok(code)));
  // Every program on our output has ended: the first one and any that it started.
  let ended = false;
  const gone = new Promise(ok => child.stdout.once('close', () => {
    ended = true;
    ok();
  }));
  const closeInput = () => {
    if (inputOpen) closeSync(writer);
    inputOpen = false;
  };
  return {
    get errors() { return errors; },
    // What each program said once its page had loaded, in order: { pid, version, exe }.
    starts,
    // Waits for the `count`-th program to have said so (1: the first).
    async started(count = 1) {
      const deadline = Date.now() + 60000;
      while (starts.length < count) {
        if (ended || Date.now() > deadline) throw new Error(`no program number ${count} started: ${errors}`);
        await new Promise(ok => {
          startWaiter = ok;
          setTimeout(ok, 100);
        });
      }
      return starts[count - 1];
    },
    async run(fn, arg = null) {
      const id = ++next;
      // What the page does not need for its sign-in screen starts after its first paint: every
      // script waits for the whole page to have started.
      const script = '(async () => { while (document.getElementById("later")) await new Promise(ok => setTimeout(ok, 10)); })()' +
        `.then(() => (${fn})(${JSON.stringify(arg)})).then(` +
        `v => __SHELL_BRIDGE__.invoke('test', { id: ${id}, ok: v === undefined ? null : v }),` +
        `e => __SHELL_BRIDGE__.invoke('test', { id: ${id}, error: String(e && e.message || e) }));`;
      const answer = await new Promise((ok, fail) => {
        waiting.set(id, ok);
        gone.then(() => fail(new Error(`the program ended (${child.exitCode}): ${errors}`)));
        try {
          // One script per line; U+2028 still ends a line for the script's parser, so a `//`
          // comment in the function does not swallow the rest of it (a space would).
          writeSync(writer, script.replace(/\n/g, '\u2028') + '\n');
        } catch (e) {
          fail(e);
        }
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
    // Signs `username` in on the server at `url` through the sign-in screen, and waits for the
    // socket and a list of `contacts` contacts. `stay`: the box that keeps the session;
    // `tutoSeen`: the first tutorial counts as seen, so that its window does not come up.
    async signIn(url, username, password, { contacts = 1, stay = false, tutoSeen = false } = {}) {
      await this.run(([url, username, password, stay, tutoSeen]) => {
        if (tutoSeen) {
          ui.tutoSeen = true;
          saveUi();
        }
        lgServer.value = url;
        lgUser.value = username;
        lgPass.value = password;
        lgStay.checked = stay;
        lgGo.click();
      }, [url, username, password, stay, tutoSeen]);
      await this.until(n => loggedIn && net.ws?.readyState === 1 && contacts.length === n, contacts, 'the program to sign in');
    },
    // Ends the input: the program closes its main window. Answers the exit code of the program
    // we started when it is the one that ended so; null when a program it started had taken its
    // place (that one's code is not ours to read), once that one has gone too.
    async stop() {
      closeInput();
      await gone;
      const code = await exited;
      return starts.length > 1 ? null : code;
    },
    // For a test that failed on the way: every program we caused goes whatever state it is in.
    async kill() {
      closeInput();
      if (child.exitCode === null) child.kill('SIGKILL');
      for (const s of starts.slice(1)) if (alive(s.pid)) process.kill(s.pid, 'SIGKILL');
      await exited;
    },
  };
}
