// CSV export and a wide answer through the tools beside in-process DuckDB,
// interleaved in one run: rurezor-ize with `--no-daemon` (one build, or two
// with RUREZOR_BASELINE_BIN / ORVAND_BASELINE_PATH beside it) and DuckDB on a
// database file with its default threads: through its C API
// (bench/duckdb_statement_timer) and, for the answer, through its Node API
// (bench/duckdb_node_timer.mjs, @duckdb/node-api at the engine library's
// version) as a JavaScript program reading the rows into its own values.
// Every side makes the same 16-column table (integers, doubles, texts with
// and without quoting, a date, a timestamp with fractions on one row in
// four, a timestamp with time zone, a decimal, NULLs) and then, round by
// round with the order of the sides alternating:
//   - `export` of the whole table to CSV (in process: `COPY … TO … (FORMAT
//     csv, HEADER)`), with the engine's CPU over the call;
//   - `query` of a 10,000-row table of the same columns (about 6 MB of
//     answer), against DuckDB running the same statement: streamed through
//     the C API, every chunk fetched and no cell read; streamed through the
//     Node API, each chunk turned into row objects (column name -> JS value)
//     as it comes; materialized through the Node API, then all of it turned
//     into row objects. The tool's whole call is split into the answer's own
//     `elapsed_ms` (the server's side: the statement, the wire and the rows
//     written into the answer), the time until the answer line has arrived
//     in the client, and the client's decoding and JSON.parse of the line
//     and JSON.parse of the answer text (after which it holds the rows as
//     JS values too); and the floor of that road: the tool's own answer
//     line, saved once, written by a bare process (python3) into the same
//     client through the same kind of pipe.
// Prints the p50 of every side, the ratios to DuckDB and to the baseline,
// and the load average at the start and the end.
//
//   RUREZOR_BIN=$PWD/build/rurezor-ize/rurezor-ize ORVAND_PATH=$PWD/build/orvand/orvand \
//   [RUREZOR_BASELINE_BIN=… ORVAND_BASELINE_PATH=…] [BENCH_ROWS=30000000] \
//   [BENCH_ROUNDS=3] [BENCH_ANSWER_CALLS=10] [BENCH_ONLY=export|answer] [BENCH_DIR=dir] \
//   node bench/export_wide_answer_bench.mjs
import { spawn } from 'node:child_process';
import { appendFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { cpus, loadavg, tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { LineChild } from './line_child.mjs';
import { installDuckdbNode } from './peer_duckdb_node.mjs';
import { PlainClient } from './plain_client.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const rows = Number(process.env.BENCH_ROWS ?? 30_000_000);
const rounds = Number(process.env.BENCH_ROUNDS ?? 3);
const answerCalls = Number(process.env.BENCH_ANSWER_CALLS ?? 10);
const only = process.env.BENCH_ONLY;  // 'export' or 'answer': that case alone
if (only && only !== 'export' && only !== 'answer') throw new Error('BENCH_ONLY is export or answer');
if (!(rows >= 10_000 && rounds >= 1 && answerCalls >= 1))
  throw new Error('BENCH_ROWS must be at least 10000, BENCH_ROUNDS and BENCH_ANSWER_CALLS positive');
if (!process.env.RUREZOR_BIN || !process.env.ORVAND_PATH) throw new Error('set RUREZOR_BIN and ORVAND_PATH');
const timerBin = process.env.BENCH_DUCKDB_TIMER ??
  path.resolve(path.dirname(process.env.RUREZOR_BIN), '../bench/duckdb_statement_timer');
if (!existsSync(timerBin)) throw new Error(`${timerBin} is missing: build the benchmarks`);

const state = mkdtempSync(path.join(process.env.BENCH_DIR ?? tmpdir(), 'rz-export-wide-'));
process.on('exit', () => rmSync(state, { recursive: true, force: true }));
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => process.exit(130));
const loadAverage = () => loadavg().map((x) => x.toFixed(1)).join(' ');
const loadAtStart = loadAverage();
const literal = (s) => `'${s.replaceAll("'", "''")}'`;

// The table: every column a function of the row number.
const wideSelect = (n) =>
  "SELECT i AS id, DATE '2021-01-01' + CAST(i % 1461 AS INTEGER) AS flight_date, " +
  "['AA','DL','UA','WN','B6','AS','NK','F9','HA','G4','OO','YX'][1 + CAST(hash(i) % 12 AS INTEGER)] AS carrier, " +
  'CAST(hash(i, 1) % 7000 AS INTEGER) AS flight_number, ' +
  "'A' || lpad(CAST(hash(i, 2) % 300 AS VARCHAR), 3, '0') AS origin, " +
  "'A' || lpad(CAST(hash(i, 3) % 300 AS VARCHAR), 3, '0') AS dest, " +
  'CAST(hash(i, 4) % 2400 AS INTEGER) AS dep_time, ' +
  'CAST(hash(i, 5) % 1800 AS DOUBLE) / 10 - 30 AS dep_delay, ' +
  'CAST(hash(i, 6) % 1900 AS DOUBLE) / 10 - 40 AS arr_delay, ' +
  'CAST(100 + hash(i, 7) % 4900 AS INTEGER) AS distance, ' +
  'hash(i, 8) % 50 = 0 AS cancelled, ' +
  "TIMESTAMP '2021-01-01' + to_seconds(CAST(hash(i, 9) % 126230400 AS BIGINT)) + " +
  'to_microseconds(CAST(CASE WHEN i % 4 = 0 THEN hash(i, 10) % 1000000 ELSE 0 END AS BIGINT)) AS dep_at, ' +
  "CAST(TIMESTAMP '2021-01-01' + to_seconds(CAST(hash(i, 11) % 126230400 AS BIGINT)) AS TIMESTAMPTZ) AS arr_at, " +
  'CAST(CAST(hash(i, 12) % 100000 AS DECIMAL(12,0)) / 100 AS DECIMAL(10,2)) AS fare, ' +
  "'N' || CAST(10000 + hash(i, 13) % 90000 AS VARCHAR) AS tail, " +
  "CASE WHEN i % 7 = 0 THEN 'late, \"weather\"' WHEN i % 7 = 1 THEN NULL ELSE 'on time' END AS note " +
  `FROM range(${n}) t(i)`;
const answerSql = 'SELECT * FROM answer';

// CPU seconds (user + system) of a process and of everything under it.
const clock = 100;  // USER_HZ on Linux
function treeCpu(pid) {
  let total = 0;
  try {
    const f = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
    total += (Number(f[11]) + Number(f[12])) / clock;
  } catch { return 0; }
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    let kids = '';
    try { kids = readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8'); } catch { continue; }
    for (const kid of kids.split(' ').filter(Boolean)) total += treeCpu(Number(kid));
  }
  return total;
}

// ---- the sides ----
class DuckdbSide {
  constructor() { this.name = 'DuckDB C API, streaming'; this.times = {}; }
  async open() {
    this.t = new LineChild(timerBin, [path.join(state, 'duckdb.db')], { name: 'DuckDB timer', spawn: { cwd: state } });
    if (only !== 'answer') await this.run(`CREATE TABLE wide AS ${wideSelect(rows)}`);
    await this.run(`CREATE TABLE answer AS ${wideSelect(10_000)}`);
  }
  async run(sql) {
    const line = await this.t.ask(sql);
    if (!line.startsWith('ok ')) throw new Error(`in-process DuckDB: ${sql.slice(0, 80)}: ${line}`);
    return Number(line.slice(3));
  }
  async exportCsv(file) {
    const cpu0 = treeCpu(this.t.child.pid);
    const ms = await this.run(`COPY (SELECT * FROM wide) TO ${literal(file)} (FORMAT csv, HEADER)`);
    return { ms, cpu: treeCpu(this.t.child.pid) - cpu0 };
  }
  async answer() { return { ms: await this.run(`stream ${answerSql}`) }; }
  close() { return this.t.close(); }
}

// Both Node API sides share one process, one database file and one
// connection, as a program would; each reads the whole answer into row
// objects.
class DuckdbNodeTimer {
  async open() {
    if (this.t) return;
    const from = installDuckdbNode();
    const script = path.join(here, 'duckdb_node_timer.mjs');
    this.t = new LineChild(process.execPath, [script, from, path.join(state, 'duckdb-node.db')],
      { name: 'DuckDB Node API timer', spawn: { cwd: state } });
    await this.run(`CREATE TABLE answer AS ${wideSelect(10_000)}`);
  }
  async run(line) {
    const answer = await this.t.ask(line);
    const m = /^ok (\S+) (\d+)$/.exec(answer);
    if (!m) throw new Error(`DuckDB Node API: ${line.slice(0, 80)}: ${answer}`);
    return { ms: Number(m[1]), rows: Number(m[2]) };
  }
  close() { const t = this.t; this.t = null; return t ? t.close() : undefined; }
}

class DuckdbNodeSide {
  constructor(name, verb, timer) { Object.assign(this, { name, verb, timer, times: {} }); }
  open() { return this.timer.open(); }
  async answer() {
    const { ms, rows } = await this.timer.run(`${this.verb} ${answerSql}`);
    if (rows !== 10_000) throw new Error(`${this.name}: ${rows} rows`);
    return { ms };
  }
  close() { return this.timer.close(); }
}

class ToolSide {
  constructor(name, bin, orvand) {
    Object.assign(this, { name, bin, orvand, times: {} });
    this.dir = path.join(state, name.replace(/[^a-z0-9]+/gi, '-'));
    mkdirSync(this.dir, { mode: 0o700 });
  }
  async open() {
    const env = { HOME: this.dir, ORVANDB_STATE_DIR: path.join(this.dir, 'rz'), XDG_DATA_HOME: this.dir,
      TMPDIR: this.dir, PATH: '/usr/bin:/bin', ORVAND_PATH: this.orvand };
    mkdirSync(env.ORVANDB_STATE_DIR, { mode: 0o700 });
    this.c = new PlainClient(this.bin, ['--no-daemon', '--persistent-db', path.join(this.dir, 'private.orvan')], env,
      { cwd: this.dir });
    await this.c.open();
    if (only !== 'answer') await this.call('execute', { sql: [`CREATE TABLE wide AS ${wideSelect(rows)}`] });
    await this.call('execute', { sql: [`CREATE TABLE answer AS ${wideSelect(10_000)}`] });
  }
  async call(tool, args) {
    const line = await this.c.call(tool, args);
    if (line.includes('"isError":true')) throw new Error(`${this.name}: ${tool}: ${line.toString('utf8', 0, 600)}`);
    return line;
  }
  async exportCsv(file) {
    const cpu0 = treeCpu(this.c.child.pid);
    const t0 = process.hrtime.bigint();
    await this.call('export', { sql: 'SELECT * FROM wide', path: file, format: 'csv' });
    return { ms: Number(process.hrtime.bigint() - t0) / 1e6, cpu: treeCpu(this.c.child.pid) - cpu0 };
  }
  // The whole call is the answer line's arrival, then the client's decoding
  // and parse of the line and its parse of the answer text inside it.
  async answer() {
    const t0 = process.hrtime.bigint();
    const line = await this.c.call('query', { sql: answerSql });
    const t1 = process.hrtime.bigint();
    const text = line.toString('utf8');
    const t2 = process.hrtime.bigint();
    const response = JSON.parse(text);
    const t3 = process.hrtime.bigint();
    const failed = () => new Error(`${this.name}: query: ${text.slice(0, 600)}`);
    if (!response.result || response.result.isError) throw failed();
    const answer = JSON.parse(response.result.content.at(-1).text);
    const t4 = process.hrtime.bigint();
    if (answer.result?.length !== 10_000) throw failed();
    this.bytes = line.length;
    const ms = (a, b) => Number(b - a) / 1e6;
    return { ms: ms(t0, t4), server: answer.stats.elapsed_ms, arrived: ms(t0, t1), decodeLine: ms(t1, t2),
      parseLine: ms(t2, t3), parseText: ms(t3, t4) };
  }
  close() { return this.c.close(); }
}

// The floor of the answer's road into the client: the tool's own answer
// line, saved once, written by a process that does nothing else through the
// same kind of pipe into the same line reading. No server work at all, only
// the bytes on their way.
class PipeSide {
  constructor(tool) {
    Object.assign(this, { name: 'the answer line alone, written by a bare process', tool, times: {} });
  }
  async open() {
    this.file = path.join(state, 'answer-line.json');
    writeFileSync(this.file, await this.tool.c.call('query', { sql: answerSql }));
    appendFileSync(this.file, '\n');
    // One process for every call, the line written with one call as the
    // tool writes it (Python's blocking write: Node's own writes of a line
    // this long into a pipe took twice as long).
    const writer = 'import sys\nline = open(sys.argv[1], "rb").read()\n' +
      'for _ in sys.stdin:\n    sys.stdout.buffer.write(line)\n    sys.stdout.buffer.flush()\n';
    this.child = spawn('python3', ['-c', writer, this.file], { stdio: ['pipe', 'pipe', 'inherit'] });
    this.buffer = [];
    this.child.stdout.on('data', (chunk) => {
      this.buffer.push(chunk);
      if (chunk[chunk.length - 1] !== 10) return;
      const line = Buffer.concat(this.buffer);
      this.buffer = [];
      this.waiting?.(line);
    });
  }
  async answer() {
    const t0 = process.hrtime.bigint();
    const line = await new Promise((resolve) => {
      this.waiting = resolve;
      this.child.stdin.write('go\n');
    });
    if (line.length < 1000) throw new Error('the saved answer line did not come back whole');
    return { ms: Number(process.hrtime.bigint() - t0) / 1e6 };
  }
  close() {
    return new Promise((resolve) => {
      this.child.once('exit', resolve);
      this.child.stdin.end();
    });
  }
}

const duck = new DuckdbSide();
const tools = [new ToolSide('rurezor-ize --no-daemon', process.env.RUREZOR_BIN, process.env.ORVAND_PATH)];
if (process.env.RUREZOR_BASELINE_BIN || process.env.ORVAND_BASELINE_PATH) {
  tools.push(new ToolSide('baseline --no-daemon', process.env.RUREZOR_BASELINE_BIN ?? process.env.RUREZOR_BIN,
    process.env.ORVAND_BASELINE_PATH ?? process.env.ORVAND_PATH));
}
const nodeTimer = new DuckdbNodeTimer();
const nodeSides = only === 'export' ? [] : [new DuckdbNodeSide('DuckDB Node API, streaming', 'stream', nodeTimer),
  new DuckdbNodeSide('DuckDB Node API, materialized', 'materialized', nodeTimer)];
const pipe = only === 'export' ? null : new PipeSide(tools[0]);
const sides = [duck, ...nodeSides, ...tools, ...(pipe ? [pipe] : [])];
console.error(`load average ${loadAtStart}; ${rows} rows, ${rounds} rounds, ${answerCalls} answers a round`);
for (const s of sides) await s.open();
console.error(`tables made, load average ${loadAverage()}`);

const record = (s, key, v) => (s.times[key] ??= []).push(v);
for (let round = 0; round < rounds; round++) {
  const order = round % 2 === 0 ? sides : [...sides].reverse();
  for (const s of only === 'answer' ? [] : order.filter((x) => !nodeSides.includes(x) && x !== pipe)) {
    const file = path.join(state, `export-${sides.indexOf(s)}.csv`);
    rmSync(file, { force: true });
    const { ms, cpu } = await s.exportCsv(file);
    record(s, 'export', ms);
    record(s, 'export cpu', cpu);
    s.csvBytes = statSync(file).size;
    rmSync(file, { force: true });
  }
  for (const s of only === 'export' ? [] : order) {
    for (let i = 0; i < answerCalls; i++) {
      const { ms, server, arrived, decodeLine, parseLine, parseText } = await s.answer();
      record(s, 'answer', ms);
      if (server !== undefined) {
        record(s, 'answer server', server);
        record(s, 'answer arrived', arrived);
        record(s, 'answer after server', arrived - server);
        record(s, 'answer decode line', decodeLine);
        record(s, 'answer parse line', parseLine);
        record(s, 'answer parse text', parseText);
      }
    }
  }
  console.error(`round ${round + 1} done, load average ${loadAverage()}`);
}
for (const s of sides) await s.close();

const median = (xs) => {
  const v = [...xs].sort((a, b) => a - b);
  return v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
};
const p50 = (s, key) => (s.times[key] ? median(s.times[key]) : undefined);
const fmt = (x, digits = 0) => (x === undefined ? '' : x.toLocaleString('en-US', { maximumFractionDigits: digits, minimumFractionDigits: digits }));
const ratio = (a, b) => (a === undefined || b === undefined ? '' : `${(a / b).toFixed(2)}x`);
console.log(`\n${rows.toLocaleString('en-US')} rows exported, 10,000-row answer; ${rounds} rounds (p50); load average at the ` +
  `start ${loadAtStart}, at the end ${loadAverage()}; ${cpus().length} cores`);
if (only !== 'answer')
  console.log(`CSV file ${fmt(duck.csvBytes)} B (DuckDB), ${tools.map((s) => `${fmt(s.csvBytes)} B`).join(', ')}`);
if (only !== 'export') console.log(`answer ${tools.map((s) => `${fmt(s.bytes)} B`).join(', ')}`);
const row = (label, key, duckKey, digits = 0) => {
  const d = p50(duck, duckKey);
  console.log(`| ${label} | ${fmt(d, digits)} | ` + tools.map((s) => `${fmt(p50(s, key), digits)} | ${ratio(p50(s, key), d)}`).join(' | ') + ' |');
};
if (only !== 'answer') {
  console.log('| case | DuckDB | ' + tools.map((s) => `${s.name} | ÷ DuckDB`).join(' | ') + ' |');
  console.log('|---|---|' + tools.map(() => '---|---|').join(''));
  row('CSV export, ms', 'export', 'export');
  row('CSV export, engine + server CPU s', 'export cpu', 'export cpu', 1);
}
if (only !== 'export') {
  // Every side's p50 (each step's p50 on its own: they need not add up to
  // the whole call's), then the tool's whole call, its line's arrival and
  // its server side over each DuckDB side.
  const duckSides = [duck, ...nodeSides];
  const what = new Map([[duck, 'chunks fetched, no cell read'],
    [nodeSides[0], 'rows into JS objects'], [nodeSides[1], 'rows into JS objects']]);
  console.log('\n| 10,000-row answer | p50 ms |\n|---|---:|');
  for (const s of duckSides) console.log(`| ${s.name}: ${what.get(s)} | ${fmt(p50(s, 'answer'), 1)} |`);
  console.log(`| ${pipe.name}: into the same client | ${fmt(p50(pipe, 'answer'), 1)} |`);
  for (const s of tools) {
    for (const [key, label] of [['answer server', 'server side (`elapsed_ms`)'], ['answer arrived', 'answer line arrived'],
      ['answer after server', 'of which after the server side (the pipe, the line)'],
      ['answer decode line', 'the line decoded from UTF-8'], ['answer parse line', 'JSON.parse of the line'],
      ['answer parse text', 'JSON.parse of the answer text'], ['answer', 'whole call']])
      console.log(`| ${s.name}: ${label} | ${fmt(p50(s, key), 1)} |`);
  }
  console.log('\n| tool ÷ DuckDB | ' + duckSides.map((s) => s.name).join(' | ') + ' |');
  console.log('|---|' + duckSides.map(() => '---:|').join(''));
  for (const s of tools) {
    for (const [key, label] of [['answer', 'whole call'], ['answer arrived', 'answer line arrived'],
      ['answer server', 'server side']])
      console.log(`| ${s.name}: ${label} | ` + duckSides.map((d) => ratio(p50(s, key), p50(d, 'answer'))).join(' | ') +
        ' |');
  }
  console.log(`| ${pipe.name} | ` + duckSides.map((d) => ratio(p50(pipe, 'answer'), p50(d, 'answer'))).join(' | ') + ' |');
}
if (tools.length > 1) {
  const [now, before] = tools;
  console.log(`\nthis build ÷ baseline: export ${ratio(p50(now, 'export'), p50(before, 'export'))}, export CPU ` +
    `${ratio(p50(now, 'export cpu'), p50(before, 'export cpu'))}, answer ${ratio(p50(now, 'answer'), p50(before, 'answer'))}, ` +
    `answer server side ${ratio(p50(now, 'answer server'), p50(before, 'answer server'))}`);
}
