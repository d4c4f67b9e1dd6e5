// The peak memory of each reader: the MCP server's and the engine's resident
// high-water marks (VmHWM) over one load_file, load_iceberg or inspect_file of
// a file, each call in a fresh --no-daemon session so the engine is the
// server's child and neither carries another call's peak; beside each peak,
// the peak of the anonymous part alone (sampled), which leaves out the pages
// of a file the reader maps. The files are made
// once by the engine itself (COPY … TO for JSON and JSON Lines, the export
// tool for CSV, Parquet, Arrow IPC and Iceberg) from the same ROWS rows of
// five mixed columns; a CSV whose one cell is CELL_MB long stands beside them.
//   NODE_PATH=.deps/node/node_modules RUREZOR_BIN=build/rurezor-ize/rurezor-ize \
//   ORVAND_PATH=build/orvand/orvand [BENCH_DIR=dir] [ROWS=22000000] [CELL_MB=512] \
//   [ONLY=csv,json,...] node bench/reader_memory_bench.mjs
// ROWS=22000000 makes a CSV of about 1 GB; JSON is about twice that.
import { closeSync, existsSync, mkdirSync, openSync, readdirSync, readFileSync, renameSync, rmSync,
  statSync, writeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { benchSession } from './bench_session.mjs';

const rows = Number(process.env.ROWS ?? 22_000_000);
const cellMb = Number(process.env.CELL_MB ?? 512);
const benchDir = process.env.BENCH_DIR ?? tmpdir();
const only = process.env.ONLY ? process.env.ONLY.split(',') : null;
const MiB = 2 ** 20;

const loadavg = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
const since = (t0) => Number(process.hrtime.bigint() - t0) / 1e6;
const statusMb = (pid, field) =>
  Number(new RegExp(`${field}:\\s+(\\d+) kB`).exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;
const children = (pid) => readdirSync(`/proc/${pid}/task`).flatMap((task) => {
  const text = readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').trim();
  return text ? text.split(/\s+/).map(Number) : [];
});
const sizeOf = (p) => statSync(p).isDirectory()
  ? readdirSync(p, { recursive: true }).reduce((n, f) => {
    const s = statSync(path.join(p, f));
    return n + (s.isFile() ? s.size : 0);
  }, 0)
  : statSync(p).size;

// A fresh session: the server, its engine, and what each holds after warming up.
async function session() {
  const { client, tool, state, pid: server } = await benchSession(benchDir, 'rz-bench-memory-', {
    timeout: 3_600_000,
  });
  await tool('query', { sql: 'SELECT 1' });
  const [engine] = children(server);
  return {
    tool, server, engine,
    close: async () => {
      await client.close();
      // The state folder goes once the server and its engine have ended.
      for (let k = 0; k < 200 && [server, engine].some((p) => existsSync(`/proc/${p}/status`)); k++)
        await new Promise((done) => setTimeout(done, 25));
      rmSync(state, { recursive: true, force: true });
    },
  };
}

const quote = (p) => `'${p.replaceAll("'", "''")}'`;
const rowsSql = 'SELECT i AS id, i * 1.5 AS amount, \'name_\' || CAST(i % 100000 AS VARCHAR) AS name, ' +
  "DATE '2020-01-01' + CAST(i % 1000 AS INTEGER) AS day, i % 3 = 0 AS flag " +
  `FROM range(${rows}) t(i)`;
const dataDir = path.join(benchDir, `rz_bench_readers_${rows}`);
const files = {
  csv: path.join(dataDir, 'data.csv'),
  json: path.join(dataDir, 'data.json'),
  jsonl: path.join(dataDir, 'data.jsonl'),
  parquet: path.join(dataDir, 'data.parquet'),
  arrow: path.join(dataDir, 'data.arrow'),
  iceberg: path.join(dataDir, 'iceberg'),
  cell: path.join(benchDir, `rz_bench_one_cell_${cellMb}.csv`),
};

// Each file is written beside its name and renamed into place once whole.
async function makeFiles() {
  mkdirSync(dataDir, { recursive: true, mode: 0o700 });
  const missing = Object.entries(files).filter(([kind, p]) => (!only || only.includes(kind)) && !existsSync(p));
  if (missing.length === 0) return;
  const s = await session();
  for (const [kind, p] of missing) {
    const part = p.replace(/(\.[a-z]+)?$/, '.part$1');
    rmSync(part, { recursive: true, force: true });
    if (kind === 'json' || kind === 'jsonl') {
      await s.tool('execute', {
        sql: [`COPY (${rowsSql}) TO ${quote(part)} (FORMAT json${kind === 'json' ? ', ARRAY true' : ''})`],
      });
    } else if (kind === 'cell') {
      const fd = openSync(part, 'wx', 0o600);
      writeSync(fd, 'id,text,n\n1,"');
      const piece = Buffer.from('a cell, "" and a line end\n '.repeat(MiB / 32).padEnd(MiB, ' '));
      for (let k = 0; k < cellMb; k++) writeSync(fd, piece);
      writeSync(fd, '",5\n2,short,6\n');
      closeSync(fd);
    } else {
      const format = kind === 'arrow' ? 'arrow_ipc' : kind;
      await s.tool('export', { sql: rowsSql, path: part, format });
    }
    renameSync(part, p);
  }
  await s.close();
}

const subjects = [
  ['csv', 'load_file', (p) => ({ table: 't', path: p })],
  ['csv', 'inspect_file', (p) => ({ path: p })],
  ['cell', 'inspect_file', (p) => ({ path: p })],
  ['json', 'load_file', (p) => ({ table: 't', path: p })],
  ['json', 'inspect_file', (p) => ({ path: p })],
  ['jsonl', 'load_file', (p) => ({ table: 't', path: p })],
  ['jsonl', 'inspect_file', (p) => ({ path: p })],
  ['parquet', 'load_file', (p) => ({ table: 't', path: p })],
  ['parquet', 'inspect_file', (p) => ({ path: p })],
  // The export tool writes an Arrow IPC stream, which inspect_file does not read.
  ['arrow', 'load_file', (p) => ({ table: 't', path: p })],
  ['iceberg', 'load_iceberg', (p) => ({ table: 't', path: p })],
];

console.log(`load average at the start: ${loadavg()}`);
await makeFiles();
const table = [];
for (const [kind, name, args] of subjects) {
  if (only && !only.includes(kind)) continue;
  const file = files[kind];
  const s = await session();
  const before = { server: statusMb(s.server, 'VmHWM'), engine: statusMb(s.engine, 'VmHWM') };
  // The anonymous part (heap, not pages of a mapped file) is sampled while
  // the call runs: the kernel keeps no high-water mark of it.
  const anon = { server: 0, engine: 0 };
  const sample = () => {
    for (const k of ['server', 'engine']) anon[k] = Math.max(anon[k], statusMb(s[k], 'RssAnon'));
  };
  const sampler = setInterval(sample, 10);
  const t0 = process.hrtime.bigint();
  const answer = await s.tool(name, args(file));
  const ms = since(t0);
  clearInterval(sampler);
  sample();
  const got = answer.rows ?? answer.row_count;
  const expected = kind === 'cell' ? 2 : rows;
  if (got !== expected) throw new Error(`${kind} ${name}: ${got} rows, not ${expected}`);
  table.push({
    reader: kind === 'cell' ? `csv, one ${cellMb} MiB cell` : kind, tool: name,
    'file MB': (sizeOf(file) / 1e6).toFixed(0),
    'server idle': before.server.toFixed(0), 'server peak': statusMb(s.server, 'VmHWM').toFixed(0),
    'server anon': anon.server.toFixed(0),
    'engine idle': before.engine.toFixed(0), 'engine peak': statusMb(s.engine, 'VmHWM').toFixed(0),
    'engine anon': anon.engine.toFixed(0),
    ms: ms.toFixed(0),
  });
  await s.close();
}
console.log(`${rows} rows x 5 columns (BIGINT, DOUBLE, VARCHAR, DATE, BOOLEAN); MB resident: idle and peak ` +
  '(VmHWM, mapped file pages included), and the sampled peak of the anonymous part:');
console.table(table);
console.log(`load average at the end: ${loadavg()}`);
