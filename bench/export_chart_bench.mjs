// Export and chart timings through the MCP tools (the TypeScript SDK client
// over stdio, warm engine), side by side with in-process DuckDB in one run:
//  - 10,000,000 rows to Parquet by the `export` tool, against the same query's
//    COPY … TO … (FORMAT parquet) in an in-process DuckDB (duckdb_copy_parquet);
//  - a 50,000-point line chart rendered to PNG by the `chart` tool.
//   NODE_PATH=.deps/node/node_modules RUREZOR_BIN=... ORVAND_PATH=... \
//   DUCKDB_COPY_BIN=build/bench/duckdb_copy_parquet node bench/export_chart_bench.mjs
import { createRequire } from 'node:module';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, statSync } from 'node:fs';
import { tmpdir, loadavg } from 'node:os';
import path from 'node:path';

const require = createRequire(path.join(process.env.NODE_PATH, 'noop.js'));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

const rounds = Number(process.env.ROUNDS ?? 5);
const state = mkdtempSync(path.join(tmpdir(), 'rz-bench-export-'));
const env = { HOME: state, ORVANDB_STATE_DIR: state, XDG_DATA_HOME: state, TMPDIR: state,
  PATH: '/usr/bin:/bin', ORVAND_PATH: process.env.ORVAND_PATH };
const client = new Client({ name: 'bench', version: '0' });
await client.connect(new StdioClientTransport({ command: process.env.RUREZOR_BIN, args: ['--no-daemon'], env, stderr: 'ignore' }));

async function tool(name, args) {
  const t0 = process.hrtime.bigint();
  const r = await client.callTool({ name, arguments: args });
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  if (r.isError) throw new Error(r.content[0].text);
  return { ms, r };
}
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const query = "SELECT i, i * 1.5 AS amount, 'name_' || CAST(i AS VARCHAR) AS name, i % 7 AS k FROM range(10000000) t(i)";
const toolFile = path.join(state, 'tool.parquet');
const duckFile = path.join(state, 'duck.parquet');
await tool('export', { sql: query, path: toolFile, format: 'parquet' });  // warm-up
const toolTimes = [], duckTimes = [];
for (let k = 0; k < rounds; k++) {
  toolTimes.push((await tool('export', { sql: query, path: toolFile, format: 'parquet' })).ms);
  duckTimes.push(Number(execFileSync(process.env.DUCKDB_COPY_BIN, [query, duckFile]).toString().trim()));
}
const tm = median(toolTimes), dm = median(duckTimes);
console.log(`export 10,000,000 rows to Parquet: tool ${tm.toFixed(0)} ms, in-process DuckDB ${dm.toFixed(0)} ms, ratio ${(tm / dm).toFixed(2)}x` +
  ` (files ${statSync(toolFile).size} / ${statSync(duckFile).size} bytes)`);

const chartArgs = { sql: 'SELECT i AS x, sin(i / 500.0) * 100 + i / 1000.0 AS y FROM range(50000) t(i)', chart_type: 'line', x: 'x', y: 'y', format: 'png' };
await tool('chart', chartArgs);
const chartCall = [], chartInner = [];
for (let k = 0; k < rounds * 2; k++) {
  const { ms, r } = await tool('chart', chartArgs);
  chartCall.push(ms);
  chartInner.push(JSON.parse(r.content.at(-1).text).elapsed_ms);
}
console.log(`line chart, 50,000 points, PNG: ${median(chartInner)} ms inside the tool (query + render), ${median(chartCall).toFixed(0)} ms per call with the base64 answer`);
console.log(`load average at the end: ${loadavg().map((x) => x.toFixed(2)).join(' ')}`);
await client.close();
rmSync(state, { recursive: true, force: true });
