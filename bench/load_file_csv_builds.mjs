// load_file of one CSV through two builds side by side (each its own server),
// beside DuckDB's in-process read_csv into a database file, rounds
// interleaved (the builds' order alternating); medians, their ratios to
// DuckDB, the engine's CPU (user + system of each server's engine child)
// and the load average.
//   NODE_PATH=.deps/node/node_modules BASE_RZ=... BASE_ORV=... NEW_RZ=... NEW_ORV=... \
//   CSV_READ_DUCKDB=build/bench/duckdb_read_file [BENCH_DIR=dir] [ROWS=3000000] [ROUNDS=3] \
//   node bench/load_file_csv_builds.mjs
import { createRequire } from 'node:module';
import { mkdtempSync, rmSync, readFileSync, readdirSync } from 'node:fs';
import { execFileSync, spawnSync } from 'node:child_process';
import path from 'node:path';
import { tmpdir } from 'node:os';
import { benchCsv } from './bench_csv.mjs';
const require = createRequire(path.join(process.env.NODE_PATH, 'noop.js'));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');
const benchDir = process.env.BENCH_DIR ?? tmpdir();
const csv = benchCsv(Number(process.env.ROWS ?? 3_000_000), benchDir);
async function start(bin, orv) {
  const state = mkdtempSync(path.join(benchDir, 'rz-bench-builds-'));
  const env = { HOME: state, ORVANDB_STATE_DIR: state, XDG_DATA_HOME: state, TMPDIR: state, PATH: '/usr/bin:/bin', ORVAND_PATH: orv };
  const transport = new StdioClientTransport({ command: bin, args: ['--no-daemon', '--ephemeral-only'], env, stderr: 'ignore' });
  const client = new Client({ name: 'b', version: '0' });
  await client.connect(transport);
  const tool = async (name, args) => { const r = await client.callTool({ name, arguments: args }, undefined, { timeout: 600000 }); if (r.isError) throw new Error(r.content[0].text); return r.structuredContent; };
  await tool('query', { sql: 'SELECT 1' });
  const kids = readdirSync(`/proc/${transport.pid}/task`).flatMap((t) => readFileSync(`/proc/${transport.pid}/task/${t}/children`, 'utf8').trim().split(/\s+/).filter(Boolean));
  const cpu = () => kids.reduce((a, k) => { try { const f = readFileSync(`/proc/${k}/stat`, 'utf8').split(') ')[1].split(' '); return a + (Number(f[11]) + Number(f[12])) / 100; } catch { return a; } }, 0);
  return { tool, cpu, close: async () => { await client.close(); rmSync(state, { recursive: true, force: true }); } };
}
const sides = { base: await start(process.env.BASE_RZ, process.env.BASE_ORV), new: await start(process.env.NEW_RZ, process.env.NEW_ORV) };
const res = { duckdb: [] };
const la = [readFileSync('/proc/loadavg','utf8').split(' ').slice(0,3).join(' ')];
for (let i = 0; i < Number(process.env.ROUNDS ?? 3); i++) {
  if (process.env.CSV_READ_DUCKDB) {
    const db = path.join(benchDir, 'rz-bench-duck.db'); rmSync(db, { force: true });
    const out = spawnSync('/usr/bin/time', ['-f', 'CPU %U %S', process.env.CSV_READ_DUCKDB, csv, db]);
    res.duckdb.push(JSON.parse(out.stdout.toString()).ms);
    const m = /CPU ([\d.]+) ([\d.]+)/.exec(out.stderr.toString()); (res.duckdb_cpu ??= []).push(Number(m[1]) + Number(m[2])); rmSync(db, { force: true });
  }
  for (const [k, s] of (i % 2 ? Object.entries(sides).reverse() : Object.entries(sides))) {
    const c0 = s.cpu(); const t0 = Date.now();
    const r = await s.tool('load_file', { table: 'l', path: csv });
    (res[k] ??= []).push(Date.now() - t0);
    (res[k + '_cpu'] ??= []).push(s.cpu() - c0);
    (res[k + '_infer'] ??= []).push(r.stats.schema_inference_ms);
  }
}
la.push(readFileSync('/proc/loadavg','utf8').split(' ').slice(0,3).join(' '));
const med = xs => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
for (const [k, v] of Object.entries(res)) console.log(k.padEnd(12), 'median', med(v)?.toFixed?.(k.includes('cpu') ? 1 : 0), 'all', v.map(x => Math.round(x)).join(' '), res.duckdb.length && !k.includes('infer') && !k.includes('cpu') ? `ratio ${(med(v) / med(res.duckdb)).toFixed(2)}x` : '');
console.log('load average', la.join(' -> '));
for (const s of Object.values(sides)) await s.close();
