// Latency of `tools/call query` through stdio with the MCP TypeScript SDK as
// the client, on a warm engine: SELECT 1 over 2,000 calls, then a 10,000-row
// by 6-column result over 200 calls.
//   NODE_PATH=.deps/node/node_modules RUREZOR_BIN=... ORVAND_PATH=... node bench/query_tool_latency.mjs
import { createRequire } from 'node:module';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

const require = createRequire(path.join(process.env.NODE_PATH, 'noop.js'));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

const state = mkdtempSync(path.join(tmpdir(), 'rz-bench-'));
const env = { HOME: state, ORVANDB_STATE_DIR: state, XDG_DATA_HOME: state, TMPDIR: state,
  PATH: '/usr/bin:/bin', ORVAND_PATH: process.env.ORVAND_PATH };
const transport = new StdioClientTransport({
  command: process.env.RUREZOR_BIN,
  args: ['--no-daemon', '--persistent-db', path.join(state, 'ws.orvan')],
  env, stderr: 'ignore',
});
const client = new Client({ name: 'bench', version: '0' });
await client.connect(transport);

async function measure(sql, calls) {
  const times = [];
  for (let i = 0; i < calls; i++) {
    const t0 = process.hrtime.bigint();
    const r = await client.callTool({ name: 'query', arguments: { sql } });
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
    if (r.isError) throw new Error(r.content[0].text);
  }
  times.sort((a, b) => a - b);
  const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
  return { p50: at(0.5), p99: at(0.99) };
}

await measure('SELECT 1', 200);
const one = await measure('SELECT 1', 2000);
async function execute(sql) {
  const r = await client.callTool({ name: 'execute', arguments: { sql: [sql] } });
  if (r.isError) throw new Error(r.content[0].text);
}
await execute('CREATE TABLE t (id INTEGER, amount DOUBLE PRECISION, name TEXT, flag BOOLEAN, day DATE, big BIGINT)');
await execute("INSERT INTO t SELECT i, i * 1.5, 'name_' || CAST(i AS TEXT), i % 2 = 0, " +
  "DATE '2020-01-01' + CAST(i % 1000 AS INTEGER), CAST(i AS BIGINT) * 1000 FROM generate_series(1, 10000) AS g(i)");
await measure('SELECT * FROM t', 10);
const wide = await measure('SELECT * FROM t', 200);
console.log(`SELECT 1           p50 ${one.p50.toFixed(3)} ms  p99 ${one.p99.toFixed(3)} ms  (2000 calls)`);
console.log(`10000 rows x 6     p50 ${wide.p50.toFixed(3)} ms  p99 ${wide.p99.toFixed(3)} ms  (200 calls)`);
await client.close();
rmSync(state, { recursive: true, force: true });
