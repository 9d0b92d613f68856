// Starts a chat server as a process of its own, as the browser tests, the benchmarks and a
// developer do: the Node test server, or the C++ server when ZOPIRU_TEST_SERVER names its
// testing program (zopiru-server-testing), each with its own command line.
//   const server = await spawnServer({ data: file });  ... server.url ...  await server.stop();
//
// The C++ server keeps its state in an SQLite file, or, when ZOPIRU_TEST_POSTGRES names the
// state folder of the run's PostgreSQL (tests/common/postgres.sh), in a PostgreSQL database:
// each `newDatabase()` is a fresh schema of its own there.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

export const SERVER = fileURLToPath(new URL('./server.mjs', import.meta.url));
// The C++ server's testing program, when the tests run against it.
export const CPP_SERVER = process.env.ZOPIRU_TEST_SERVER || null;

// The run's PostgreSQL, when the C++ server runs on it.
export const POSTGRES = (CPP_SERVER && process.env.ZOPIRU_TEST_POSTGRES) || null;

// What a server keeps at rest: the Node server's JSON file, or the C++ server's SQLite
// database with the files SQLite keeps beside it (none on PostgreSQL: see storeDump).
export const storeFiles = data => (POSTGRES ? [] : CPP_SERVER ? [data, `${data}-wal`, `${data}-journal`] : [data]);

// Schemas made ahead, a few at a time (each psql run costs more than the schemas it makes),
// and those done with, dropped together as this process ends.
const madeAhead = [];
const done = [];
let databases = 0;

function psql(sql) {
  const bin = readFileSync(join(POSTGRES, 'bin'), 'utf8').trim();
  const base = readFileSync(join(POSTGRES, 'conninfo'), 'utf8').trim();
  execFileSync(join(bin, 'psql'), ['-qAtX', '-v', 'ON_ERROR_STOP=1', '-c', 'SET client_min_messages TO warning', '-c', sql, base], { stdio: ['ignore', 'ignore', 'inherit'] });
}

// The address of a new empty database on the run's PostgreSQL (a schema of its own). Without
// PostgreSQL's programs, the reason, in the words the test list skips on.
export function newDatabase() {
  if (existsSync(join(POSTGRES, 'unavailable'))) throw new Error(readFileSync(join(POSTGRES, 'unavailable'), 'utf8').trim());
  if (!madeAhead.length) {
    const names = Array.from({ length: 8 }, () => `suite_${process.pid}_${++databases}`);
    psql(names.map(name => `CREATE SCHEMA ${name};`).join(' '));
    madeAhead.push(...names);
    if (databases === names.length) process.once('exit', () => done.length && psql(`DROP SCHEMA ${done.join(', ')} CASCADE`));
  }
  const base = readFileSync(join(POSTGRES, 'conninfo'), 'utf8').trim();
  return `${base}&options=-csearch_path%3D${madeAhead.shift()}`;
}

const schemaOf = address => decodeURIComponent(/options=([^&]*)/.exec(address)[1]).replace(/^-csearch_path=/, '');

// What the database at `address` holds, as text (PostgreSQL's own dump of its rows).
export function storeDump(address) {
  const bin = readFileSync(join(POSTGRES, 'bin'), 'utf8').trim();
  const base = readFileSync(join(POSTGRES, 'conninfo'), 'utf8').trim();
  return execFileSync(join(bin, 'pg_dump'), ['--data-only', '--schema', schemaOf(address), base], { maxBuffer: 256 << 20 });
}

// Once no server uses it any more.
export function dropDatabase(address) {
  done.push(schemaOf(address));
}

// The program and its arguments for these options:
//   data             where the state is kept (the C++ server needs one: a temporary one if none)
//   origins          the origins allowed, instead of the default ones
//   scryptN          the cost of new password hashes
//   looseRateLimits  every rate allowance times 100
//   clockFile        the C++ server's clock (its testing program only)
//   tls              { cert, key }: PEM files for HTTPS and WSS (the C++ server only)
//   args             more arguments, as they are
export function serverCommand({ data, origins = [], scryptN, looseRateLimits = false, clockFile, tls, args = [] } = {}) {
  const common = [
    ...origins.flatMap(o => ['--origin', o]),
    ...(scryptN ? ['--scrypt-n', String(scryptN)] : []),
    ...(looseRateLimits ? ['--loose-rate-limits'] : []),
    ...(tls ? ['--tls-cert', tls.cert, '--tls-key', tls.key] : []),
    ...args,
  ];
  if (CPP_SERVER) {
    return [CPP_SERVER, ['--listen', '127.0.0.1:0', '--database', data, ...(clockFile ? ['--clock-file', clockFile] : []), ...common]];
  }
  return [process.execPath, [SERVER, '--port', '0', ...(data ? ['--data', data] : []), ...common]];
}

// `env` adds to the server's environment. Resolves once the server listens, on a free port; rejects with its error output when it
// ends before that. `stop()` ends it with SIGTERM and answers its exit code; `stderr()` what it
// wrote there (its last 64 KiB).
export function spawnServer(options = {}) {
  let folder = null;
  let database = null;
  if (POSTGRES && !options.data) {
    database = newDatabase();
    options = { ...options, data: database };
  } else if (CPP_SERVER && !options.data) {
    folder = mkdtempSync(join(tmpdir(), 'zopiru-server-'));
    options = { ...options, data: join(folder, 'server.sqlite') };
  }
  const [program, argv] = serverCommand(options);
  const child = spawn(program, argv, { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...options.env } });
  let errors = '';
  child.stderr.on('data', chunk => { errors = (errors + chunk).slice(-64 * 1024); });
  const exited = new Promise(resolve => child.once('exit', (code, signal) => resolve(code ?? signal)));
  const forget = () => {
    if (folder) rmSync(folder, { recursive: true, force: true });
    if (database) dropDatabase(database);
    folder = database = null;
  };
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once('line', line => {
      const match = /^listening on (\d+)$/.exec(line);
      if (!match) {
        child.kill('SIGKILL');
        return reject(new Error(`unexpected first line: ${line}`));
      }
      const port = Number(match[1]);
      const secure = options.tls ? 's' : '';
      resolve({
        port,
        url: `http${secure}://127.0.0.1:${port}`,
        wsUrl: `ws${secure}://127.0.0.1:${port}/ws`,
        process: child,
        stderr: () => errors,
        async stop() {
          if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
          const code = await exited;
          forget();
          return code;
        },
      });
    });
    child.once('error', reject); // no such program
    child.once('exit', (code, signal) => {
      forget();
      reject(new Error(`server ended with ${code ?? signal}: ${errors}`));
    });
  });
}
