// load_file of a 1 GB CSV (10,000,000 rows x 8 mixed columns) through the MCP
// server, beside the engine stand-in's own COPY of the same file and DuckDB's
// in-process read_csv, in one run; the server's peak resident memory.
//   NODE_PATH=.deps/node/node_modules RUREZOR_BIN=... ORVAND_PATH=... \
//   CSV_READ_DUCKDB=build/bench/csv_read_duckdb [BENCH_DIR=dir] [ROUNDS=2] node bench/load_file_csv.mjs
import { createRequire } from 'node:module';
import { closeSync, existsSync, mkdtempSync, openSync, readFileSync, rmSync, statSync, writeSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import path from 'node:path';

const require = createRequire(path.join(process.env.NODE_PATH, 'noop.js'));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

const rowsWanted = Number(process.env.ROWS ?? 10_000_000);
const rounds = Number(process.env.ROUNDS ?? 2);
const benchDir = process.env.BENCH_DIR ?? tmpdir();
const csv = path.join(benchDir, `rz_bench_v2_${rowsWanted}.csv`);

function generate() {
  const days = Array.from({ length: 1000 }, (_, i) => new Date(Date.UTC(2020, 0, 1) + i * 86400000).toISOString().slice(0, 10));
  const stamps = Array.from({ length: 1000 }, (_, i) => new Date(Date.UTC(2024, 0, 1) + i * 3600_000).toISOString().slice(0, 19));
  const fd = openSync(csv + '.part', 'w');
  let chunk = 'id,big,amount,name,flag,day,ts,note\n';
  for (let i = 1; i <= rowsWanted; i++) {
    const note = i % 7 === 0 ? `"note, ${i % 100}"` : `note_text_${i % 1000}`;
    chunk += `${i},${i * 1000003},${(i % 100000) / 100},customer_name_${i},${i % 2 === 0},${days[i % 1000]},${stamps[i % 1000]},${note}\n`;
    if (chunk.length > 4_000_000) {
      writeSync(fd, chunk);
      chunk = '';
    }
  }
  writeSync(fd, chunk);
  closeSync(fd);
  execFileSync('mv', [csv + '.part', csv]);
}

if (!existsSync(csv)) {
  const t0 = Date.now();
  generate();
  console.error(`generated ${csv} in ${((Date.now() - t0) / 1000).toFixed(1)} s`);
}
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
