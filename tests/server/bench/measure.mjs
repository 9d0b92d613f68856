#!/usr/bin/env node
// The chat servers' benchmark: the Node test server and zopiru-server, one after the other in
// one run, under the same load from zopiru-server-load. Each server is pinned to the same two
// cores and the generator to the others; passwords are hashed at a cheap cost (scrypt N = 1024)
// and the rate limits loosened, since the generator makes thousands of accounts (from several
// loopback addresses, as a crowd would).
//
//   node measure.mjs --load PATH [--server PATH] [--only node|cpp] [--pairs N] [--idle N]
//                    [--queued N] [--seconds S] [--windows W,W,...] [--queue-rounds N]
//                    [--server-cores LIST[/LIST...]] [--load-cores LIST] [--cpp-threads N]
//                    [--database-dir DIR] [--database ADDRESS] [--instances N] [--pairs-within]
//                    [--servers ADDRESS:PORT,...] [--rate R] [--check] [--json FILE]
//
// Figures (each with its load: cores, pairs, rate, the machine's load average):
//   relay   envelopes a second between --pairs signed-in pairs writing each other (the best of a
//           few windows of unanswered sends), then at half that rate the time from `send` to the
//           partner's `message` (median, 99th percentile); goal: 10 times the Node server's
//           rate, 99th percentile within 5 ms. With them, the cores the server used and the time
//           its threads waited for a core: on a busy machine, what it lacked. --rate R times the
//           envelopes at R a second instead of half the top rate
//   idle    --idle signed-in idle sockets: the server's memory once all are `ready`, less its
//           memory with the accounts made and no socket (RSS, and PSS from smaps_rollup);
//           goal: 100 MiB at most
//   queue   --queued envelopes kept for an away account: from its `ready` to the last `message`;
//           goal: 50 ms at most
// zopiru-server runs with --threads 2 (its cores), its database in --database-dir (the system's
// temporary folder by default: a write's figure is mostly that disk's flush).
//
// Several instances of zopiru-server on one database: --database gives the database's address
// (whatever zopiru-server's --database takes, e.g. postgresql://...; it must be empty, since the
// accounts are made anew), --instances how many to start; --server-cores then gives each its own
// cores, one list per instance separated by "/" (or one list that all share). Each account talks
// to one instance; a pair's two accounts to two different ones, unless --pairs-within. The
// memory and processor figures are the instances' added up. --servers runs the load against
// servers started elsewhere (on loopback) instead, with no memory or processor figures.
// --check ends with 1 when a phase went wrong (a socket the server closed, an envelope refused
// or never answered, a kept envelope missing): the quick run of the tests uses it.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { cpus, tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

const NODE_SERVER = fileURLToPath(new URL('../server.mjs', import.meta.url));
const CHEAP_SCRYPT_N = 1024;

function options() {
  const { values } = parseArgs({
    options: {
      load: { type: 'string' },
      server: { type: 'string' },
      only: { type: 'string' },
      pairs: { type: 'string', default: '1000' },
      idle: { type: 'string', default: '10000' },
      queued: { type: 'string', default: '1000' },
      seconds: { type: 'string', default: '5' },
      'server-cores': { type: 'string', default: '0,1' },
      'load-cores': { type: 'string', default: '2-7' },
      'cpp-threads': { type: 'string', default: '2' },
      'database-dir': { type: 'string', default: tmpdir() },
      database: { type: 'string' },
      instances: { type: 'string', default: '1' },
      'pairs-within': { type: 'boolean', default: false },
      servers: { type: 'string' },
      windows: { type: 'string' },
      rate: { type: 'string' },
      'queue-rounds': { type: 'string' },
      check: { type: 'boolean', default: false },
      json: { type: 'string' },
    },
  });
  if (!values.load) {
    console.error('usage: node measure.mjs --load PATH [--server PATH] [--only node|cpp] ... (see its head)');
    process.exit(2);
  }
  return values;
}

// The number of cores a taskset list names ("2-7", "0,1", "0-1,4").
function coreCount(list) {
  return list.split(',').reduce((n, part) => {
    const [a, b = a] = part.split('-').map(Number);
    return n + b - a + 1;
  }, 0);
}

// A program on the given cores, with as many descriptors as the system lets it have.
function pinned(cores, program, args, stdio) {
  const script = 'ulimit -n "$(ulimit -Hn)"; exec taskset -c "$0" "$@"';
  return spawn('sh', ['-c', script, cores, program, ...args], { stdio });
}

async function startServer(kind, o, database, cores) {
  const [program, args] = kind === 'node'
    ? [process.execPath, [NODE_SERVER, '--port', '0', '--scrypt-n', String(CHEAP_SCRYPT_N), '--loose-rate-limits']]
    : [o.server, ['--listen', '127.0.0.1:0', '--database', database, '--threads', o['cpp-threads'],
      '--scrypt-n', String(CHEAP_SCRYPT_N), '--loose-rate-limits']];
  const child = pinned(cores, program, args, ['ignore', 'pipe', 'pipe']);
  let errors = '';
  child.stderr.on('data', chunk => { errors = (errors + chunk).slice(-16384); });
  const exited = once(child, 'exit');
  const [line] = await Promise.race([
    once(createInterface({ input: child.stdout }), 'line'),
    exited.then(([code]) => { throw new Error(`${kind} server ended with ${code}: ${errors}`); }),
  ]);
  const match = /^listening on (\d+)$/.exec(line);
  if (!match) throw new Error(`${kind} server said: ${line}`);
  return {
    address: `127.0.0.1:${match[1]}`,
    pid: child.pid,
    errors: () => errors,
    async stop() {
      child.kill('SIGTERM');
      const [code, signal] = await exited;
      return code ?? signal;
    },
  };
}

// The servers' last words, for an error.
const lastWords = servers => servers.map(s => s.errors()).join('\n');

async function runLoad(o, servers) {
  const args = ['--servers', servers.map(s => s.address).join(','), '--threads', String(coreCount(o['load-cores'])),
    '--pairs', o.pairs, '--idle', o.idle, '--queued', o.queued, '--seconds', o.seconds,
    ...(servers.every(s => s.pid) ? ['--pids', servers.map(s => s.pid).join(',')] : []),
    ...(o['pairs-within'] ? ['--pairs-within'] : []),
    ...(o.windows ? ['--windows', o.windows] : []),
    ...(o.rate ? ['--rate', o.rate] : []),
    ...(o['queue-rounds'] ? ['--queue-rounds', o['queue-rounds']] : [])];
  const child = pinned(o['load-cores'], o.load, args, ['ignore', 'pipe', 'inherit']);
  const figures = {};
  createInterface({ input: child.stdout }).on('line', line => {
    const f = JSON.parse(line);
    figures[f.phase] = f;
  });
  const [code] = await once(child, 'exit');
  if (code !== 0) throw new Error(`the load generator ended with ${code}; the servers' last words: ${lastWords(servers)}`);
  return figures;
}

// The cores of instance i: "0,1/2,3" gives each its own, "0,1" the same to all.
const coresOf = (o, i) => {
  const lists = o['server-cores'].split('/');
  return lists[i % lists.length];
};

async function measure(kind, o) {
  if (kind === 'given') {
    console.error(`— the servers at ${o.servers}`);
    const given = o.servers.split(',').map(address => ({ address, pid: 0, errors: () => '' }));
    return runLoad(o, given);
  }
  const folder = mkdtempSync(join(o['database-dir'], 'zopiru-measure-'));
  const instances = kind === 'cpp' ? Number(o.instances) : 1;
  const database = o.database ?? join(folder, 'server.sqlite');
  const servers = [];
  try {
    console.error(`— ${kind} server${instances > 1 ? `, ${instances} instances` : ''}`);
    for (let i = 0; i < instances; i++) servers.push(await startServer(kind, o, database, coresOf(o, i)));
    return await runLoad(o, servers);
  } finally {
    for (const server of servers) {
      const code = await server.stop();
      if (code !== 0) console.error(`${kind} server ended with ${code}: ${server.errors()}`);
    }
    rmSync(folder, { recursive: true, force: true });
  }
}

// What went wrong in a run's phases, in words (none when all went right).
function problems(figures) {
  const found = [];
  const closed = (phase, c) => { if (c && Object.keys(c).length) found.push(`${phase}: sockets closed by the server ${JSON.stringify(c)}`); };
  const { idle, relay, queue } = figures;
  if (idle) {
    if (!idle.all_ready) found.push(`idle: ${idle.ready} of ${idle.sockets} sockets ready`);
    closed('idle', idle.closed_by_server);
  }
  if (relay) {
    for (const run of [...(relay.top_rate_runs ?? []), relay.timed]) {
      if (run && run.drained !== true) found.push(`relay: not all answered or received ${JSON.stringify(run.drained)}`);
    }
    if (relay.refused) found.push(`relay: ${relay.refused} refused, first ${relay.first_refusal}`);
    if (relay.other_frames) found.push(`relay: ${relay.other_frames} unexpected frames, first ${relay.first_other_frame}`);
    closed('relay', relay.closed_by_server);
  }
  if (queue) {
    for (const round of queue.rounds ?? []) {
      if (!round.kept || !round.all || round.received !== queue.envelopes) found.push(`queue: a round went wrong ${JSON.stringify(round)}`);
    }
    if (queue.refused) found.push(`queue: ${queue.refused} refused, first ${queue.first_refusal}`);
    closed('queue', queue.closed_by_server);
  }
  return found;
}

const cores = x => (Number.isFinite(x) ? x.toFixed(2) : '—');
// The closed-loop run that gave the top rate.
const topRun = r => (r.relay?.top_rate_runs ?? []).reduce((best, x) => (best && best.received_per_s >= x.received_per_s ? best : x), undefined);
const ms = x => (x == null ? '—' : `${x.toFixed(2)} ms`);
const mib = x => (x == null ? '—' : `${x.toFixed(1)} MiB`);
const perS = x => (x == null ? '—' : `${Math.round(x).toLocaleString('en')} /s`);

function report(o, results) {
  const model = /model name\s*:\s*(.*)/.exec(readFileSync('/proc/cpuinfo', 'utf8'))?.[1] ?? '?';
  const lines = [
    `machine: ${cpus().length} cores (${model}); servers on cores ${o['server-cores']}, generator on ${o['load-cores']}; ` +
      `zopiru-server --threads ${o['cpp-threads']}, ${o.instances} instance(s), database ${o.database ? 'at ' + o.database : 'in ' + o['database-dir']}` +
      `${Number(o.instances) > 1 ? (o['pairs-within'] ? ', pairs within an instance' : ', pairs across instances') : ''}; scrypt N=${CHEAP_SCRYPT_N}`,
  ];
  const kinds = Object.keys(results);
  const row = (label, pick, format) =>
    lines.push(`${label.padEnd(44)}${kinds.map(k => `${k}: ${format(pick(results[k]))}`.padEnd(32)).join('')}`);
  lines.push(`relay, ${o.pairs} pairs both writing, ~270-byte payload`);
  row('  top rate (received)', r => r.relay?.top_rate, perS);
  row(`  timed rate (${o.rate ? `--rate ${o.rate}` : 'half the top'}, received)`, r => r.relay?.timed?.received_per_s, perS);
  row('  send → message, median', r => r.relay?.timed?.send_to_message?.median_ms, ms);
  row('  send → message, 99th percentile', r => r.relay?.timed?.send_to_message?.p99_ms, ms);
  row('  server cores busy at the top rate', r => topRun(r)?.server_cores, cores);
  row('  its threads waiting for a core (in cores)', r => topRun(r)?.server_waiting_for_cores, cores);
  row('  server cores busy at half of it', r => r.relay?.timed?.server_cores, cores);
  row('  its threads waiting for a core (in cores)', r => r.relay?.timed?.server_waiting_for_cores, cores);
  row('  load average at its end', r => r.relay?.load_average, x => (x == null ? '—' : x.toFixed(2)));
  lines.push(`idle: ${o.idle} signed-in sockets, memory growth`);
  row('  RSS', r => r.idle?.rss_growth_mib, mib);
  row('  PSS', r => r.idle?.pss_growth_mib, mib);
  row('  RSS a socket', r => r.idle?.rss_per_socket_kib, x => (x == null ? '—' : `${x.toFixed(2)} KiB`));
  row('  load average at its end', r => r.idle?.load_average, x => (x == null ? '—' : x.toFixed(2)));
  lines.push(`queue: ${o.queued} envelopes waiting, ready → last message`);
  row('  median', r => r.queue?.ready_to_last?.median_ms, ms);
  row('  worst', r => r.queue?.ready_to_last?.max_ms, ms);
  row('  load average at its end', r => r.queue?.load_average, x => (x == null ? '—' : x.toFixed(2)));
  if (results.node && results.cpp) {
    const ratio = results.cpp.relay?.top_rate / results.node.relay?.top_rate;
    lines.push(`goals: relay ${ratio.toFixed(1)}× the Node server's (≥ 10×), p99 ${ms(results.cpp.relay?.timed?.send_to_message?.p99_ms)} (≤ 5 ms), ` +
      `idle ${mib(results.cpp.idle?.rss_growth_mib)} (≤ 100 MiB), queue ${ms(results.cpp.queue?.ready_to_last?.max_ms)} (≤ 50 ms)`);
  }
  return lines.join('\n');
}

const o = options();
const kinds = o.servers ? ['given'] : o.only ? [o.only] : ['node', ...(o.server ? ['cpp'] : [])];
const results = {};
for (const kind of kinds) results[kind] = await measure(kind, o);
console.log(report(o, results));
if (o.json) writeFileSync(o.json, JSON.stringify({ options: o, results }, null, 2));
if (o.check) {
  const found = Object.entries(results).flatMap(([kind, figures]) => problems(figures).map(p => `${kind} ${p}`));
  for (const p of found) console.error(p);
  if (found.length) process.exitCode = 1;
}
