// load_file of a 1 GB CSV (10,000,000 rows x 8 mixed columns) through the MCP
// server, beside the engine stand-in's own COPY of the same file and DuckDB's
// in-process read_csv, in one run; the server's peak resident memory.
//   NODE_PATH=.deps/node/node_modules RUREZOR_BIN=... ORVAND_PATH=... \
//   CSV_READ_DUCKDB=build/bench/duckdb_read_file [BENCH_DIR=dir] [ROUNDS=2] node bench/load_file_csv.mjs
import { createRequire } from 'node:module';
import { mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { benchCsv } from './bench_csv.mjs';

const require = createRequire(path.join(process.env.NODE_PATH, 'noop.js'));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

const rowsWanted = Number(process.env.ROWS ?? 10_000_000);
const rounds = Number(process.env.ROUNDS ?? 2);
const benchDir = process.env.BENCH_DIR ?? tmpdir();
const csv = benchCsv(rowsWanted, benchDir);
const size = statSync(csv).size;

const state = mkdtempSync(path.join(benchDir, 'rz-bench-load-'));
const env = { HOME: state, ORVANDB_STATE_DIR: state, XDG_DATA_HOME: state, TMPDIR: state,
  PATH: '/usr/bin:/bin', ORVAND_PATH: process.env.ORVAND_PATH };
const transport = new StdioClientTransport({
  command: process.env.RUREZOR_BIN, args: ['--no-daemon', '--ephemeral-only'], env, stderr: 'ignore',
});
const client = new Client({ name: 'bench', version: '0' });
await client.connect(transport);
const serverPid = transport.pid;

async function tool(name, args) {
  const r = await client.callTool({ name, arguments: args });
  if (r.isError) throw new Error(r.content[0].text);
  return r.structuredContent;
}
const hwmKb = () => Number(/VmHWM:\s+(\d+)/.exec(readFileSync(`/proc/${serverPid}/status`, 'utf8'))[1]);
const loadavg = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

await tool('query', { sql: 'SELECT 1' });
const before = hwmKb();
const results = { duckdb: [], copy: [], load_file: [] };
let lastStats = null;
for (let round = 0; round < rounds; round++) {
  const duck = JSON.parse(execFileSync(process.env.CSV_READ_DUCKDB, [csv, path.join(state, 'duck.db')]).toString());
  results.duckdb.push(duck.ms);
  rmSync(path.join(state, 'duck.db'), { force: true });

  await tool('execute', { sql: ['DROP TABLE IF EXISTS c'] });
  await tool('execute', { sql: ['CREATE TABLE c (id INT, big BIGINT, amount DOUBLE PRECISION, name TEXT, flag BOOL, day DATE, ts TIMESTAMP, note TEXT)'] });
  let t0 = process.hrtime.bigint();
  await tool('execute', { sql: [`COPY c FROM '${csv.replaceAll("'", "''")}' WITH (FORMAT csv, NULL '', DELIMITER ',', HEADER)`] });
  results.copy.push(Number(process.hrtime.bigint() - t0) / 1e6);

  t0 = process.hrtime.bigint();
  const loaded = await tool('load_file', { table: 'l', path: csv });
  results.load_file.push(Number(process.hrtime.bigint() - t0) / 1e6);
  if (loaded.rows !== rowsWanted) throw new Error(`loaded ${loaded.rows} rows`);
  lastStats = loaded.stats;
}
const peakMb = hwmKb() / 1024;
await client.close();
rmSync(state, { recursive: true, force: true });

const best = (xs) => Math.min(...xs);
const d = best(results.duckdb), c = best(results.copy), l = best(results.load_file);
console.log(`CSV ${(size / 1e9).toFixed(2)} GB, ${rowsWanted} rows x 8 columns; best of ${rounds}; load average ${loadavg()}`);
console.log(`DuckDB read_csv in process   ${d.toFixed(0)} ms`);
console.log(`stand-in COPY via execute    ${c.toFixed(0)} ms   (${(c / d).toFixed(2)}x DuckDB)`);
console.log(`load_file through MCP        ${l.toFixed(0)} ms   (${(l / d).toFixed(2)}x DuckDB, ${(l / c).toFixed(2)}x COPY)`);
console.log(`  of which schema inference  ${lastStats.schema_inference_ms} ms (64 MiB sample, widening included)`);
console.log(`rurezor-ize peak RSS          ${peakMb.toFixed(1)} MB (before the loads ${(before / 1024).toFixed(1)} MB)`);
