// Latency of the SQL tool path side by side, interleaved in one run:
// rurezor-ize with the shared daemon and with `--no-daemon`, next to a peer
// MCP server (@bytebase/dbhub 1.4.0 over a throw-away PostgreSQL 15 holding
// the same tables), each driven by a plain NDJSON client (writes a line, reads
// the answer line, parses nothing) and by the MCP TypeScript SDK client.
// Prints p50/p99 per case and the ratio to the peer for the same client.
//
//   RUREZOR_BIN=build/rurezor-ize/rurezor-ize ORVAND_PATH=build/orvand/orvand \
//   NODE_PATH=.deps/node/node_modules node bench/query_tool_latency.mjs [rounds]
//
// The peer is installed on first use into .deps/peer-dbhub (npm). Set
// BENCH_NO_PEER=1 to measure rurezor-ize alone, BENCH_CASES to a comma list of
// case names to run only those (for example "ping,SELECT 1"), and
// BENCH_CALLS_SCALE to multiply the calls of each block (longer blocks leave
// the sessions idle less often).
import { createRequire } from 'node:module';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, realpathSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { cpus, loadavg, tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { LineChild } from './line_child.mjs';
import { PlainClient } from './plain_client.mjs';
import { installPeer, startPostgres } from './peer_dbhub.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '..');
const require = createRequire(path.resolve(process.env.NODE_PATH ?? path.join(repo, '.deps/node/node_modules'), 'noop.js'));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

const rounds = Number(process.argv[2] ?? 5);
const withPeer = !process.env.BENCH_NO_PEER;
const state = mkdtempSync(path.join(tmpdir(), 'rz-latency-'));
const cleanups = [];
process.on('exit', () => { for (const f of cleanups.reverse()) { try { f(); } catch { /* best effort */ } } });
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => process.exit(130));

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// ---- the same tables on both sides ----
const mixedDdl = 'CREATE TABLE t (id INTEGER, amount DOUBLE PRECISION, name TEXT, flag BOOLEAN, day DATE, big BIGINT)';
const mixedFill = "INSERT INTO t SELECT i, i * 1.5, 'name_' || CAST(i AS TEXT), i % 2 = 0, " +
  "DATE '2020-01-01' + CAST(i % 1000 AS INTEGER), CAST(i AS BIGINT) * 1000 FROM generate_series(1, 10000) AS g(i)";
const wideDdl = 'CREATE TABLE wide (s TEXT)';
const wideFill = "INSERT INTO wide SELECT lpad(CAST(i AS TEXT), 200, 'abcdefghij') FROM generate_series(1, 10000) AS g(i)";

const callsScale = Number(process.env.BENCH_CALLS_SCALE ?? 1);
const onlyCases = process.env.BENCH_CASES ? process.env.BENCH_CASES.split(',') : null;
const cases = [
  { name: 'ping', ping: true, calls: 400 },
  { name: 'SELECT 1', sql: 'SELECT 1', calls: 200 },
  { name: '10,000 rows x 6 mixed', sql: 'SELECT * FROM t', calls: 8 },
  { name: '10,000 rows x 200 chars', sql: 'SELECT * FROM wide', calls: 8 },
].filter((k) => !onlyCases || onlyCases.includes(k.name))
  .map((k) => ({ ...k, calls: Math.max(1, Math.round(k.calls * callsScale)) }));

// ---- clients ----
// The same plain client in native code (bench/mcp_line_client, built with the
// benchmarks): it times each round trip itself, so neither this script's
// event loop nor its garbage collector sits between an answer and the clock.
class NativeClient {
  constructor(command, args, env) {
    this.lines = new LineChild(lineClient, [command, ...args], { name: 'mcp_line_client', encoding: 'latin1', spawn: { env } });
  }
  get child() { return this.lines.child; }
  command(line) { return this.lines.ask(line); }
  async timed(method, params, count) {
    const [bytes, error, ...times] = (await this.command(
      `call ${count} ${JSON.stringify({ jsonrpc: '2.0', method, params })}`)).split(' ');
    return { length: Number(bytes), isError: error === '1', times: times.map(Number) };
  }
  async open() {
    await this.timed('initialize', { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'bench', version: '0' } }, 1);
    await this.command(`notify ${JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' })}`);
  }
  ping() { return this.timed('ping', {}, 1); }
  call(name, args) { return this.timed('tools/call', { name, arguments: args }, 1); }
  close() { return this.lines.close(); }
}

class SdkClient {
  constructor(command, args, env) {
    this.transport = new StdioClientTransport({ command, args, env, stderr: 'ignore' });
    this.client = new Client({ name: 'bench', version: '0' });
  }
  open() { return this.client.connect(this.transport); }
  ping() { return this.client.ping(); }
  async call(name, args) {
    const r = await this.client.callTool({ name, arguments: args });
    if (r.isError) throw new Error(r.content[0].text);
    return r;
  }
  close() { return this.client.close(); }
}

// ---- servers ----
const daemonPort = String(await freePort());
const rzEnv = (extra = {}) => ({ HOME: state, ORVANDB_STATE_DIR: state, ORVANDB_DAEMON_PORT: daemonPort,
  XDG_DATA_HOME: state, TMPDIR: state, PATH: '/usr/bin:/bin', ORVAND_PATH: process.env.ORVAND_PATH, ...extra });
cleanups.push(() => {
  spawnSync(process.env.RUREZOR_BIN, ['daemon', 'stop'], { env: rzEnv(), stdio: 'ignore' });
  rmSync(state, { recursive: true, force: true });
});

let privateFiles = 0;
const servers = [
  { name: 'rurezor-ize daemon', command: process.env.RUREZOR_BIN, args: [], env: rzEnv(), tool: 'query', rz: true },
  // A private engine cannot share the daemon's persistent file: each such
  // session has its own.
  { name: 'rurezor-ize --no-daemon', command: process.env.RUREZOR_BIN, env: rzEnv(), tool: 'query', rz: true,
    get args() { return ['--no-daemon', '--persistent-db', path.join(state, `private-${++privateFiles}.orvan`)]; } },
];
let pg = null;
if (withPeer) {
  const entry = installPeer();
  pg = await startPostgres();
  pg.psql(`${mixedDdl}; ${mixedFill}; ${wideDdl}; ${wideFill};`);
  servers.push({ name: 'peer (dbhub 1.4.0)', command: process.execPath,
    args: [entry, '--transport', 'stdio', '--dsn', `postgres://postgres@127.0.0.1:${pg.port}/postgres?sslmode=disable`],
    env: { PATH: process.env.PATH, HOME: state }, tool: 'execute_sql', peer: true });
}

const elapsedMs = (t0) => Number(process.hrtime.bigint() - t0) / 1e6;

// The cold start of the daemon: the first session of the run starts it.
async function startToFirstAnswer(server, Kind) {
  const t0 = process.hrtime.bigint();
  const c = new Kind(server.command, server.args, server.env);
  await c.open();
  await c.call(server.tool, { sql: 'SELECT 1' });
  const ms = elapsedMs(t0);
  await c.close();
  return ms;
}
const coldDaemon = await startToFirstAnswer(servers[0], PlainClient);

// One session per server and client, each with its own copy of the tables.
// The native client joins when it has been built (BENCH_LINE_CLIENT, or the
// build folder beside RUREZOR_BIN); session start is timed with the other
// two only.
const lineClient = process.env.BENCH_LINE_CLIENT ??
  path.resolve(path.dirname(process.env.RUREZOR_BIN), '../bench/mcp_line_client');
const sessionClients = [['plain', PlainClient], ...(existsSync(lineClient) ? [['native', NativeClient]] : []),
  ['sdk', SdkClient]];
const sessions = [];
for (const server of servers) {
  for (const [client, Kind] of sessionClients) {
    const c = new Kind(server.command, server.args, server.env);
    await c.open();
    if (server.rz) {
      for (const sql of [mixedDdl, mixedFill, wideDdl, wideFill]) {
        const r = await c.call('execute', { sql: [sql] });
        if (client === 'plain' && r.includes('"isError":true')) throw new Error(`${server.name}: ${r}`);
        if (client === 'native' && r.isError) throw new Error(`${server.name}: ${sql}`);
      }
    }
    sessions.push({ server, client, c, times: {}, bytes: {} });
  }
}

// CPU seconds used so far by a set of processes: the client's own process
// and everything under it, and every engine process (the shared daemon's
// engine is not under the session; the peer's PostgreSQL backends are
// children of its postmaster). An engine process is one running this
// bench's engine binary, or for the peer one named postgres: the engines of
// other builds' tests on the machine are left out. Only the session being
// measured is busy during its block, so the bench's other engines add next
// to nothing.
const clockTicks = 100;
const orvandExe = realpathSync(process.env.ORVAND_PATH);
function runs(pid, exe) {
  try {
    return readlinkSync(`/proc/${pid}/exe`) === exe;
  } catch {
    return false;  // ended, or not ours to read
  }
}
function processTable() {
  const table = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^[0-9]+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'latin1');
      const close = stat.lastIndexOf(')');
      const fields = stat.slice(close + 2).split(' ');
      table.set(Number(name), { comm: stat.slice(stat.indexOf('(') + 1, close), ppid: Number(fields[1]),
        ticks: Number(fields[11]) + Number(fields[12]) });
    } catch { /* the process ended */ }
  }
  return table;
}
function cpuSeconds(rootPid, engineName) {
  const table = processTable();
  const counted = new Set([rootPid]);
  for (let grew = true; grew;) {
    grew = false;
    for (const [pid, p] of table) if (!counted.has(pid) && counted.has(p.ppid)) { counted.add(pid); grew = true; }
  }
  for (const [pid, p] of table) {
    if (p.comm !== engineName || counted.has(pid)) continue;
    if (engineName === 'postgres' || runs(pid, orvandExe)) counted.add(pid);
  }
  let ticks = 0;
  for (const pid of counted) ticks += table.get(pid)?.ticks ?? 0;
  return ticks / clockTicks;
}

// A warm-up pass, then the rounds: every session takes its turn at every
// case in every round, so a change of machine load touches all alike.
async function measure(s, kase, calls) {
  if (!s.c.timed) return measureCalls(s, kase, calls);
  const engineName = s.server.peer ? 'postgres' : 'orvand';
  const before = cpuSeconds(s.c.child.pid, engineName);
  await measureCalls(s, kase, calls);
  const used = cpuSeconds(s.c.child.pid, engineName) - before;
  const cpu = ((s.cpu ??= {})[kase.name] ??= { seconds: 0, calls: 0 });
  cpu.seconds += used;
  cpu.calls += calls;
}
async function measureCalls(s, kase, calls) {
  const list = (s.times[kase.name] ??= []);
  if (s.c.timed) {
    const r = kase.ping ? await s.c.timed('ping', {}, calls)
      : await s.c.timed('tools/call', { name: s.server.tool, arguments: { sql: kase.sql } }, calls);
    list.push(...r.times);
    return;
  }
  for (let i = 0; i < calls; i++) {
    const t0 = process.hrtime.bigint();
    const r = kase.ping ? await s.c.ping() : await s.c.call(s.server.tool, { sql: kase.sql });
    list.push(elapsedMs(t0));
    if (s.client === 'plain') s.bytes[kase.name] = r.length;
  }
}
for (const s of sessions) for (const kase of cases) await measure(s, kase, Math.ceil(kase.calls / 4));
for (const s of sessions) { s.times = {}; s.cpu = {}; }
const startTimes = new Map();
for (let round = 0; round < rounds; round++) {
  for (const kase of cases) for (const s of sessions) await measure(s, kase, kase.calls);
  for (const server of servers) {
    for (const [client, Kind] of [['plain', PlainClient], ['sdk', SdkClient]]) {
      const key = `${server.name}|${client}`;
      if (!startTimes.has(key)) startTimes.set(key, []);
      startTimes.get(key).push(await startToFirstAnswer(server, Kind));
    }
  }
}
for (const s of sessions) await s.c.close();

// ---- report ----
function quantiles(list) {
  const sorted = [...list].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return { p50: at(0.5), p99: at(0.99), n: sorted.length };
}
const fmt = (ms) => (ms < 1 ? ms.toFixed(3) : ms < 100 ? ms.toFixed(2) : ms.toFixed(0));
const rows = [];
const add = (what, client, per) => {
  const peer = per.find((p) => p.server.peer);
  const cells = per.map((p) => {
    const ratio = peer && !p.server.peer ? ` (${(p.q.p50 / peer.q.p50).toFixed(2)}x)` : '';
    return `${fmt(p.q.p50)} / ${fmt(p.q.p99)}${ratio}`;
  });
  rows.push([what, client, ...cells, String(per[0].q.n)]);
};
for (const kase of cases) {
  for (const [client] of sessionClients) {
    add(kase.name, client, sessions.filter((s) => s.client === client)
      .map((s) => ({ server: s.server, q: quantiles(s.times[kase.name]) })));
  }
}
for (const client of ['plain', 'sdk']) {
  add('session start to first answer', client, servers.map((server) =>
    ({ server, q: quantiles(startTimes.get(`${server.name}|${client}`)) })));
}
const header = ['case (ms, p50 / p99, ratio of p50 to the peer)', 'client', ...servers.map((s) => s.name), 'n'];
const widths = header.map((h, i) => Math.max(h.length, ...rows.map((r) => r[i].length)));
const line = (r) => '| ' + r.map((c, i) => c.padEnd(widths[i])).join(' | ') + ' |';
console.log(line(header));
console.log('|' + widths.map((w) => '-'.repeat(w + 2)).join('|') + '|');
for (const r of rows) console.log(line(r));
const native = sessions.filter((s) => s.client === 'native');
if (native.length > 0) {
  console.log('\nCPU per call, native client (its own process, the MCP server, the engine; microseconds):');
  const peer = native.find((s) => s.server.peer);
  for (const kase of cases.filter((k) => k.ping || k.sql === 'SELECT 1')) {
    const per = native.map((s) => {
      const c = s.cpu[kase.name];
      return { s, us: c ? (c.seconds / c.calls) * 1e6 : NaN };
    });
    const peerUs = per.find((p) => p.s === peer)?.us;
    console.log(`  ${kase.name}: ` + per.map((p) => `${p.s.server.name} ${p.us.toFixed(0)}` +
      (peer && p.s !== peer ? ` (${(p.us / peerUs).toFixed(2)}x)` : '')).join(', '));
  }
}
console.log(`\ncold daemon start to first answer (plain client, one sample): ${fmt(coldDaemon)} ms`);
const sizes = sessions.filter((s) => s.client === 'plain')
  .map((s) => `${s.server.name}: ${cases.filter((k) => !k.ping).map((k) => `${k.name} ${s.bytes[k.name]} B`).join(', ')}`);
console.log(`answer sizes (plain client): \n  ${sizes.join('\n  ')}`);
console.log(`rounds ${rounds}; load average at the end ${loadavg().map((x) => x.toFixed(1)).join(' ')} on ${cpus().length} cores`);
