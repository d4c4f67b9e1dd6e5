// Parallel loading and watched folders through the MCP server, in one run:
//  1. eight CSV files (about 100 MB each) loaded one after the other with
//     load_file, against the same eight in one load_files call at
//     concurrency 8 (the ratio is the figure);
//  2. a watched folder's latency from the sentinel's rename to the rows
//     being visible, for a 1 MB CSV (p50, p90, max over SAMPLES files).
//   NODE_PATH=.deps/node/node_modules RUREZOR_BIN=build/rurezor-ize/rurezor-ize \
//   ORVAND_PATH=build/orvand/orvand [BENCH_DIR=dir] [FILE_MB=100] [FILES=8] \
//   [ROUNDS=1] [SAMPLES=40] node bench/load_files_parallel.mjs
import { createRequire } from 'node:module';
import {
  closeSync, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, renameSync, rmSync,
  statSync, writeFileSync, writeSync,
} from 'node:fs';
import { execFileSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import path from 'node:path';

const require = createRequire(path.join(process.env.NODE_PATH, 'noop.js'));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

const fileMb = Number(process.env.FILE_MB ?? 100);
const files = Number(process.env.FILES ?? 8);
const rounds = Number(process.env.ROUNDS ?? 1);
const samples = Number(process.env.SAMPLES ?? 40);
const benchDir = process.env.BENCH_DIR ?? tmpdir();

// Mixed columns, distinct rows per file: id,big,amount,name,flag,day,note.
function csvText(targetBytes, offset) {
  const parts = ['id,big,amount,name,flag,day,note\n'];
  let size = parts[0].length;
  for (let i = 0; size < targetBytes; i++) {
    const id = offset + i;
    const line = `${id},${id * 1000003},${(id % 100000) / 100},customer_${id},${id % 2 === 0},` +
        `2024-0${1 + (id % 9)}-1${id % 10},note_${id % 1000}\n`;
    parts.push(line);
    size += line.length;
  }
  return parts.join('');
}

function generate(p, index) {
  const fd = openSync(p + '.part', 'w');
  const perChunk = 8 * 1024 * 1024;
  const rowsPerChunk = 100_000;
  let written = 0;
  for (let chunk = 0; written < fileMb * 1024 * 1024; chunk++) {
    let text = csvText(perChunk, index * 1_000_000_000 + chunk * rowsPerChunk * 10);
    if (chunk > 0) text = text.slice(text.indexOf('\n') + 1);
    writeSync(fd, text);
    written += text.length;
  }
  closeSync(fd);
  execFileSync('mv', [p + '.part', p]);
}

const inputs = [];
for (let i = 0; i < files; i++) {
  const p = path.join(benchDir, `rz_bench_parallel_${fileMb}mb_${i}.csv`);
  if (!existsSync(p)) generate(p, i);
  inputs.push(p);
}
const totalMb = inputs.reduce((s, p) => s + statSync(p).size, 0) / 1e6;

const state = mkdtempSync(path.join(benchDir, 'rz-bench-parallel-'));
const env = { HOME: state, ORVANDB_STATE_DIR: state, XDG_DATA_HOME: state, TMPDIR: state,
  PATH: '/usr/bin:/bin', ORVAND_PATH: process.env.ORVAND_PATH };
const transport = new StdioClientTransport({
  command: process.env.RUREZOR_BIN, args: ['--no-daemon', '--ephemeral-only'], env, stderr: 'ignore',
});
const client = new Client({ name: 'bench', version: '0' });
await client.connect(transport);

async function tool(name, args) {
  const r = await client.callTool({ name, arguments: args });
  if (r.isError) throw new Error(JSON.stringify(r.structuredContent ?? r.content));
  return r.structuredContent;
}
async function count(table) {
  const r = await client.callTool({ name: 'query', arguments: { sql: `SELECT count(*) AS n FROM ${table}` } });
  if (r.isError) return -1;
  return JSON.parse(r.content[1].text).result[0].n;
}
const loadavg = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
const ms = (t0) => Number(process.hrtime.bigint() - t0) / 1e6;

await tool('query', { sql: 'SELECT 1' });
const load = { before: loadavg() };
const sequential = [];
const parallel = [];
let expectedRows = 0;
for (let round = 0; round < rounds; round++) {
  // Alternate which side goes first, so that neither always meets a warm cache.
  const order = round % 2 === 0 ? ['sequential', 'parallel'] : ['parallel', 'sequential'];
  for (const side of order) {
    for (let i = 0; i < files; i++) await tool('execute', { sql: [`DROP TABLE IF EXISTS t${i}`] });
    const t0 = process.hrtime.bigint();
    let rows = 0;
    if (side === 'sequential') {
      for (let i = 0; i < files; i++) rows += (await tool('load_file', { table: `t${i}`, path: inputs[i] })).rows;
      sequential.push(ms(t0));
    } else {
      const answer = await tool('load_files', {
        files: inputs.map((p, i) => ({ table: `t${i}`, path: p })), concurrency: 8,
      });
      if (answer.summary.failed !== 0) throw new Error(JSON.stringify(answer.results));
      rows = answer.results.reduce((s, r) => s + r.rows, 0);
      parallel.push(ms(t0));
    }
    if (expectedRows === 0) expectedRows = rows;
    if (rows !== expectedRows) throw new Error(`${side} loaded ${rows} rows, expected ${expectedRows}`);
  }
}
for (let i = 0; i < files; i++) await tool('execute', { sql: [`DROP TABLE IF EXISTS t${i}`] });
load.after_loads = loadavg();

// Watcher latency: each 1 MB file is written under a temporary name and
// renamed into place, then its sentinel; the clock starts at the sentinel's
// rename and stops at the first query that sees the file's rows.
const inbox = path.join(state, 'inbox');
mkdirSync(inbox);
const oneMb = csvText(1024 * 1024, 0);
const rowsPerFile = oneMb.split('\n').length - 2;
await tool('watch_directory', { path: inbox, table: 'w', max_concurrent: 2 });
const latencies = [];
for (let s = 0; s < samples; s++) {
  const name = `f${s}.csv`;
  writeFileSync(path.join(inbox, `.${name}.tmp`), oneMb);
  renameSync(path.join(inbox, `.${name}.tmp`), path.join(inbox, name));
  writeFileSync(path.join(inbox, `.${name}.ready.tmp`), '');
  const want = (s + 1) * rowsPerFile;
  const t0 = process.hrtime.bigint();
  renameSync(path.join(inbox, `.${name}.ready.tmp`), path.join(inbox, `${name}.ready`));
  for (;;) {
    if ((await count('w')) >= want) break;
    if (ms(t0) > 30_000) throw new Error(`file ${name} not visible after 30 s`);
  }
  latencies.push(ms(t0));
}
await tool('unwatch_directory', { path: inbox });
// The yardstick: the same 1 MB file through load_file, the tool call's own
// round trip included.
const reference = [];
const one = path.join(state, 'one.csv');
writeFileSync(one, oneMb);
for (let s = 0; s < Math.min(samples, 20); s++) {
  const t0 = process.hrtime.bigint();
  await tool('load_file', { table: 'r', path: one });
  reference.push(ms(t0));
}
load.after = loadavg();

await client.close();
rmSync(state, { recursive: true, force: true });

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))];
const seq = median(sequential);
const par = median(parallel);
console.log(JSON.stringify({
  files, file_mb: fileMb, total_mb: Math.round(totalMb), rows: expectedRows, rounds,
  load_file_sequential_ms: Math.round(seq),
  load_files_concurrency_8_ms: Math.round(par),
  speedup: Number((seq / par).toFixed(2)),
  watcher_1mb_latency_ms: {
    samples, p50: Number(median(latencies).toFixed(1)), p90: Number(pct(latencies, 0.9).toFixed(1)),
    max: Number(Math.max(...latencies).toFixed(1)),
    load_file_same_file_p50: Number(median(reference).toFixed(1)),
    ratio_to_load_file: Number((median(latencies) / median(reference)).toFixed(2)),
  },
  nproc: Number(execFileSync('nproc').toString().trim()),
  loadavg: load,
}, null, 2));
