// Analytics through the MCP tools side by side, interleaved in one run:
// rurezor-ize with the shared daemon and with `--no-daemon` (tables in their
// on-disk primary database), a peer MCP server (@seed-ship/duckdb-mcp-native
// 1.6.2, tables in its in-memory DuckDB) and in-process DuckDB on a database
// file with its default threads. The data is a flights-like table made here
// through DuckDB (the one of orvand_heavy_statement_bench, with the same
// file names), written once as Parquet and as CSV; the cases are the loads of
// both files, five queries and an export to Parquet, each through the tools
// with a plain NDJSON client. Prints the p50 of every side, the ratios of
// this system to in-process DuckDB and to the peer, and the load average at
// the start and the end.
//
//   RUREZOR_BIN=$PWD/build/rurezor-ize/rurezor-ize ORVAND_PATH=$PWD/build/orvand/orvand \
//   [BENCH_ROWS=30000000] [BENCH_ROUNDS=3] [BENCH_DIR=dir] node bench/analytics_peer_bench.mjs
//
// The in-process side is bench/duckdb_statement_timer (built with the
// benchmarks; BENCH_DUCKDB_TIMER, or the build folder beside RUREZOR_BIN).
// The peer is installed on first use into .deps/peer-duckdb-mcp (npm) and
// runs with as many threads as the machine has cores and DuckDB's own memory
// limit (80% of memory) unless BENCH_PEER_THREADS / BENCH_PEER_MEMORY say
// otherwise. BENCH_DIR keeps the generated files for the next run; without it
// they go to the run's temporary folder, removed at the end.
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, renameSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:net';
import { cpus, loadavg, tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { LineChild } from './line_child.mjs';
import { installPeer, peerEnv, peerMemory as peerMemoryOf, peerName, peerThreads } from './peer_duckdb_mcp.mjs';
import { PlainClient } from './plain_client.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '..');
const rows = Number(process.env.BENCH_ROWS ?? 30_000_000);
const rounds = Number(process.env.BENCH_ROUNDS ?? 3);
if (!(rows >= 1 && rounds >= 1)) throw new Error('BENCH_ROWS and BENCH_ROUNDS must be positive');
if (!process.env.RUREZOR_BIN || !process.env.ORVAND_PATH) throw new Error('set RUREZOR_BIN and ORVAND_PATH');
const timerBin = process.env.BENCH_DUCKDB_TIMER ??
  path.resolve(path.dirname(process.env.RUREZOR_BIN), '../bench/duckdb_statement_timer');
if (!existsSync(timerBin)) throw new Error(`${timerBin} is missing: build the benchmarks`);

const state = mkdtempSync(path.join(process.env.BENCH_DIR ?? tmpdir(), 'rz-analytics-'));
const cleanups = [];
process.on('exit', () => { for (const f of cleanups.reverse()) { try { f(); } catch { /* best effort */ } } });
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => process.exit(130));
cleanups.push(() => rmSync(state, { recursive: true, force: true }));

const loadAverage = () => loadavg().map((x) => x.toFixed(1)).join(' ');
const loadAtStart = loadAverage();
const literal = (s) => `'${s.replaceAll("'", "''")}'`;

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

// ---- in-process DuckDB: one statement a line, "ok <ms>" or "error <text>" back ----
class DuckdbTimer {
  constructor(database, cwd) {
    this.lines = new LineChild(timerBin, [database], { name: 'DuckDB timer', spawn: { cwd } });
  }
  async run(sql) {
    const line = await this.lines.ask(sql);
    if (!line.startsWith('ok ')) throw new Error(`in-process DuckDB: ${sql.slice(0, 80)}: ${line}`);
    return Number(line.slice(3));
  }
  close() { return this.lines.close(); }
}

// ---- the data: the heavy statement benchmark's table and files ----
const flightsSelect = (n) =>
  "SELECT i AS id, DATE '2021-01-01' + CAST(i % 1461 AS INTEGER) AS flight_date, " +
  "['AA','DL','UA','WN','B6','AS','NK','F9','HA','G4','OO','YX'][1 + CAST(hash(i) % 12 AS " +
  'INTEGER)] AS carrier, CAST(hash(i, 1) % 7000 AS INTEGER) AS flight_number, ' +
  "'A' || lpad(CAST(hash(i, 2) % 300 AS VARCHAR), 3, '0') AS origin, " +
  "'A' || lpad(CAST(hash(i, 3) % 300 AS VARCHAR), 3, '0') AS dest, " +
  'CAST(hash(i, 4) % 2400 AS INTEGER) AS dep_time, ' +
  'CAST(hash(i, 5) % 1800 AS DOUBLE) / 10 - 30 AS dep_delay, ' +
  'CAST(hash(i, 6) % 1900 AS DOUBLE) / 10 - 40 AS arr_delay, ' +
  'CAST(100 + hash(i, 7) % 4900 AS INTEGER) AS distance, ' +
  `hash(i, 8) % 50 = 0 AS cancelled FROM range(${n}) t(i)`;
const airports =
  "CREATE TABLE airports AS SELECT 'A' || lpad(CAST(i AS VARCHAR), 3, '0') AS code, " +
  "'Airport ' || CAST(i AS VARCHAR) AS name, 'S' || CAST(i % 50 AS VARCHAR) AS state " +
  'FROM range(300) t(i)';

const dataDir = process.env.BENCH_DIR ?? state;
mkdirSync(dataDir, { recursive: true });
const parquet = path.join(dataDir, `flights_${rows}.parquet`);
const csv = path.join(dataDir, `flights_${rows}.csv`);
if (!existsSync(parquet) || !existsSync(csv)) {
  console.error(`writing ${rows} rows to ${parquet} and ${csv} ...`);
  const maker = new DuckdbTimer(':memory:', state);
  await maker.run(`CREATE TABLE flights AS ${flightsSelect(rows)}`);
  // Beside, then renamed into place, so an interrupted run leaves no half file.
  await maker.run(`COPY flights TO ${literal(`${parquet}.part`)} (FORMAT parquet)`);
  await maker.run(`COPY flights TO ${literal(`${csv}.part`)} (FORMAT csv, HEADER)`);
  await maker.close();
  renameSync(`${parquet}.part`, parquet);
  renameSync(`${csv}.part`, csv);
}

// ---- the sides ----
// Each MCP side says how a case's steps become tool calls; a step is
// [tool, arguments]. An answer that is an error (the tool's isError, or the
// peer's "success": false inside its text) ends the run.
const daemonPort = String(await freePort());
const rzEnv = { HOME: state, ORVANDB_STATE_DIR: path.join(state, 'rz'), ORVANDB_DAEMON_PORT: daemonPort,
  XDG_DATA_HOME: state, TMPDIR: state, PATH: '/usr/bin:/bin', ORVAND_PATH: process.env.ORVAND_PATH };
mkdirSync(rzEnv.ORVANDB_STATE_DIR, { mode: 0o700 });
cleanups.push(() => spawnSync(process.env.RUREZOR_BIN, ['daemon', 'stop'], { env: rzEnv, stdio: 'ignore' }));

const rzSteps = {
  drop: (table) => ['execute', { sql: [`DROP TABLE IF EXISTS ${table}`] }],
  make: (sql) => ['execute', { sql: [sql] }],
  load: (table, file) => ['load_file', { table, path: file }],
  query: (sql) => ['query', { sql }],
  export: (sql, file) => ['export', { sql, path: file, format: 'parquet' }],
};
const rzFailed = (line) => line.includes('"isError":true');
// The peer's query tool adds a LIMIT of its own (1,000 unless told): the
// same cap as this system's query tool, 10,000 rows.
const peerSteps = {
  drop: (table) => ['query_duckdb', { sql: `DROP TABLE IF EXISTS ${table}` }],
  make: (sql) => ['query_duckdb', { sql }],
  load: (table, file) => [file.endsWith('.csv') ? 'load_csv' : 'load_parquet', { path: file, table_name: table }],
  query: (sql) => ['query_duckdb', { sql, limit: 10000 }],
  export: (sql, file) => ['query_duckdb', { sql: `COPY (${sql}) TO ${literal(file)} (FORMAT parquet)` }],
};
const peerFailed = (line) => line.includes('"isError":true') || line.includes('\\"success\\": false');
const duckSteps = {
  drop: (table) => `DROP TABLE IF EXISTS ${table}`,
  make: (sql) => sql,
  load: (table, file) =>
    `CREATE TABLE ${table} AS SELECT * FROM ${file.endsWith('.csv') ? 'read_csv' : 'read_parquet'}(${literal(file)})`,
  query: (sql) => sql,
  export: (sql, file) => `COPY (${sql}) TO ${literal(file)} (FORMAT parquet)`,
};

function mcpSide(name, command, args, env, steps, failed, cwd) {
  const side = { name, steps, times: {}, bytes: {} };
  side.open = async () => {
    side.c = new PlainClient(command, args, env, cwd ? { cwd } : {});
    await side.c.open();
  };
  side.call = async ([tool, params]) => {
    const line = await side.c.call(tool, params);
    if (failed(line)) throw new Error(`${name}: ${tool}: ${line.toString('utf8', 0, 600)}`);
    return line;
  };
  side.timed = async (step) => {
    const t0 = process.hrtime.bigint();
    const line = await side.call(step);
    return { ms: Number(process.hrtime.bigint() - t0) / 1e6, bytes: line.length };
  };
  side.close = () => side.c.close();
  return side;
}

const threads = peerThreads();
const peerMemory = peerMemoryOf();
const peerDir = path.join(state, 'peer');
mkdirSync(peerDir, { mode: 0o700 });
const sides = [
  mcpSide('rurezor-ize daemon', process.env.RUREZOR_BIN, [], rzEnv, rzSteps, rzFailed),
  mcpSide('rurezor-ize --no-daemon', process.env.RUREZOR_BIN,
    ['--no-daemon', '--persistent-db', path.join(state, 'private.orvan')], rzEnv, rzSteps, rzFailed),
  mcpSide(`peer (${peerName})`, process.execPath, [installPeer()], peerEnv(peerDir), peerSteps, peerFailed,
    peerDir),
];
const duck = { name: 'DuckDB in process', steps: duckSteps, times: {}, bytes: {} };
duck.open = async () => { duck.t = new DuckdbTimer(path.join(state, 'duckdb.db'), state); };
duck.call = (sql) => duck.t.run(sql);
duck.timed = async (sql) => ({ ms: await duck.t.run(sql), bytes: 0 });
duck.close = () => duck.t.close();
sides.push(duck);
// The same in-process DuckDB running each query as a streaming answer, as
// the engine server runs every answer so that it never holds a whole one:
// the yardstick for what streaming itself costs. It shares the database of
// the side above and takes part in the query cases only.
const duckStream = {
  name: 'DuckDB in process, streaming', queriesOnly: true, times: {}, bytes: {},
  steps: { ...duckSteps, query: (sql) => `stream ${sql}` },
  open: async () => {}, close: async () => {},
  call: (sql) => duck.t.run(sql), timed: async (sql) => ({ ms: await duck.t.run(sql), bytes: 0 }),
};
sides.push(duckStream);

// ---- the cases: the statements of orvand_heavy_statement_bench ----
const step = Math.max(1, Math.floor(rows / 10_000));
const query = (name, sql) => ({ name, timed: (s) => s.steps.query(sql) });
const exportFile = (s) => path.join(state, `export-${sides.indexOf(s)}.parquet`);
const cases = [
  { name: 'load_file Parquet', before: (s) => [s.steps.drop('flights')], timed: (s) => s.steps.load('flights', parquet) },
  // The CSV's table goes again at once: only the Parquet one is queried.
  { name: 'load_file CSV', before: (s) => [s.steps.drop('flights_csv')], timed: (s) => s.steps.load('flights_csv', csv),
    after: (s) => [s.steps.drop('flights_csv')] },
  query('query GROUP BY origin',
    'SELECT carrier, origin, count(*) AS n, avg(dep_delay) AS delay, sum(distance) AS miles ' +
    'FROM flights GROUP BY carrier, origin ORDER BY carrier, origin'),
  query('query rank() per month, top 3',
    "SELECT m, id, dep_delay, r FROM (SELECT date_trunc('month', flight_date) AS m, id, dep_delay, " +
    "rank() OVER (PARTITION BY date_trunc('month', flight_date) ORDER BY dep_delay DESC, id) AS r " +
    'FROM flights) s WHERE r <= 3 ORDER BY m, r'),
  query('query COUNT(DISTINCT) per airport',
    'SELECT origin, count(DISTINCT dest) AS dests, count(DISTINCT flight_number) AS numbers ' +
    'FROM flights GROUP BY origin ORDER BY origin'),
  query('query filter, 10,000 rows', `SELECT * FROM flights WHERE id % ${step} = 0`),
  query('query top routes joined with airports',
    'SELECT a.state, count(*) AS n, avg(f.arr_delay) AS delay FROM flights f JOIN airports a ' +
    'ON f.dest = a.code GROUP BY a.state ORDER BY a.state'),
  { name: 'export to Parquet', before: (s) => { rmSync(exportFile(s), { force: true }); return []; },
    timed: (s) => s.steps.export('SELECT * FROM flights', exportFile(s)) },
];

console.error(`load average ${loadAtStart}; ${rows} rows, ${rounds} rounds; ` +
  `CSV ${(statSync(csv).size / 1e9).toFixed(2)} GB, Parquet ${(statSync(parquet).size / 1e9).toFixed(2)} GB`);
for (const s of sides.filter((x) => !x.queriesOnly)) {
  await s.open();
  await s.call(s.steps.make(airports));
}

// Every side takes its turn at every case in every round, the order of the
// sides alternating round by round, so a change of machine load touches all.
for (let round = 0; round < rounds; round++) {
  for (const kase of cases) {
    const order = round % 2 === 0 ? sides : [...sides].reverse();
    for (const s of order) {
      if (s.queriesOnly && !kase.name.startsWith('query')) continue;
      for (const st of kase.before?.(s) ?? []) await s.call(st);
      const { ms, bytes } = await s.timed(kase.timed(s));
      (s.times[kase.name] ??= []).push(ms);
      s.bytes[kase.name] = bytes;
      for (const st of kase.after?.(s) ?? []) await s.call(st);
    }
  }
  console.error(`round ${round + 1} done, load average ${loadAverage()}`);
}
for (const s of sides) await s.close();
const loadAtEnd = loadAverage();

// ---- report ----
const median = (xs) => {
  const v = [...xs].sort((a, b) => a - b);
  return v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
};
const ms = (x) => Math.round(x).toLocaleString('en-US');
const [daemon, private_, peer] = sides;
console.log(`\n${rows.toLocaleString('en-US')} rows, ${rounds} rounds (p50, ms); load average at the start ${loadAtStart}, ` +
  `at the end ${loadAtEnd}; ${cpus().length} cores; peer with ${threads} threads, memory limit ${peerMemory}`);
console.log('| case | daemon | --no-daemon | peer | DuckDB | DuckDB streaming | daemon ÷ DuckDB | --no-daemon ÷ DuckDB | daemon ÷ DuckDB streaming | daemon ÷ peer | --no-daemon ÷ peer |');
console.log('|---|---|---|---|---|---|---|---|---|---|---|');
for (const kase of cases) {
  const p = Object.fromEntries(sides.map((s) => [s.name, s.times[kase.name] ? median(s.times[kase.name]) : undefined]));
  const d = p[duck.name], ds = p[duckStream.name], r = p[daemon.name], n = p[private_.name], q = p[peer.name];
  const x = (a, b) => (b === undefined ? '' : `${(a / b).toFixed(2)}x`);
  const t = (v) => (v === undefined ? '' : ms(v));
  console.log(`| ${kase.name} | ${ms(r)} | ${ms(n)} | ${ms(q)} | ${ms(d)} | ${t(ds)} | ${x(r, d)} | ${x(n, d)} | ${x(r, ds)} | ${x(r, q)} | ${x(n, q)} |`);
}
console.log('\nanswer sizes (bytes, last round): ' + cases.filter((k) => k.name.startsWith('query'))
  .map((k) => `${k.name}: ${sides.slice(0, 3).map((s) => s.bytes[k.name]).join(' / ')}`).join('; '));
