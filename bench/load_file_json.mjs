// load_file of a JSON array of 200,000 flight records, and of the same records
// as JSON Lines, through the MCP server, beside the engine stand-in's own
// reader of the same file (CREATE TABLE … AS SELECT * FROM external(…,
// format => 'json') through `execute`), rounds interleaved; medians and ratios.
// With DUCKDB_READ_FILE (build/bench/duckdb_read_file) in-process DuckDB's
// read_json of the same file into a database file is a third side; with
// BASELINE_RUREZOR_BIN and BASELINE_ORVAND_PATH another build's load_file
// in a session of its own is a fourth. Each load_file's server CPU (all the
// MCP server's threads, not the engine's) is printed beside it.
//   NODE_PATH=.deps/node/node_modules RUREZOR_BIN=... ORVAND_PATH=... \
//   [DUCKDB_READ_FILE=...] [BENCH_DIR=dir] [ROWS=200000] [ROUNDS=3] node bench/load_file_json.mjs
import { execFileSync } from 'node:child_process';
import { readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { fileOnce } from './bench_file.mjs';
import { benchSession } from './bench_session.mjs';

const rowsWanted = Number(process.env.ROWS ?? 200_000);
const rounds = Number(process.env.ROUNDS ?? 3);
const benchDir = process.env.BENCH_DIR ?? tmpdir();

// Deterministic flights: integers, texts, a timestamp, a double, a Boolean and
// a nullable delay.
function flights(n) {
  const carriers = ['AA', 'DL', 'UA', 'WN', 'B6', 'AS'];
  const airports = ['JFK', 'LAX', 'ORD', 'DFW', 'DEN', 'ATL', 'SFO', 'SEA', 'MIA', 'BOS'];
  const out = [];
  let seed = 12345;
  const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648);
  for (let i = 0; i < n; i++) {
    const day = 1 + (i % 28), hour = next() % 24, minute = next() % 60;
    out.push({
      id: i + 1,
      carrier: carriers[next() % carriers.length],
      origin: airports[next() % airports.length],
      dest: airports[next() % airports.length],
      dep: `2024-02-${String(day).padStart(2, '0')}T${String(hour).padStart(2, '0')}:${String(minute).padStart(2, '0')}:00`,
      delay: next() % 10 === 0 ? null : (next() % 3000) / 10 - 30,
      cancelled: next() % 50 === 0,
    });
  }
  return out;
}

let records = null;
const data = () => (records ??= flights(rowsWanted));
const arrayFile = fileOnce(benchDir, `flights-${rowsWanted}.json`, () => JSON.stringify(data()));
const linesFile = fileOnce(benchDir, `flights-${rowsWanted}.jsonl`, () => data().map((r) => JSON.stringify(r)).join('\n') + '\n');

const { client, tool, state, pid: serverPid } = await benchSession(benchDir, 'rz-bench-json-');
const hwmKb = () => Number(/VmHWM:\s+(\d+)/.exec(readFileSync(`/proc/${serverPid}/status`, 'utf8'))[1]);
// The server's CPU time (user and system, all its threads), in ms.
const ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK']).toString());
const cpuMs = (pid) => {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) * 1000 / ticksPerSecond;
};
const loadavg = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
const timed = async (f) => {
  const t0 = process.hrtime.bigint();
  await f();
  return Number(process.hrtime.bigint() - t0) / 1e6;
};

await tool('query', { sql: 'SELECT 1' });
const baseline = process.env.BASELINE_RUREZOR_BIN
  ? await benchSession(benchDir, 'rz-bench-json-base-', { bin: process.env.BASELINE_RUREZOR_BIN,
    orvand: process.env.BASELINE_ORVAND_PATH })
  : null;
if (baseline) await baseline.tool('query', { sql: 'SELECT 1' });
const sides = { json: arrayFile, jsonl: linesFile };
const duckdbBin = process.env.DUCKDB_READ_FILE;
const results = { engine_json: [], load_file_json: [], duckdb_json: [], baseline_json: [], engine_jsonl: [], load_file_jsonl: [], duckdb_jsonl: [], baseline_jsonl: [] };
const cpu = { load_file_json: [], baseline_json: [], load_file_jsonl: [], baseline_jsonl: [] };
const loads = [];
for (let round = 0; round < rounds; round++) {
  for (const [kind, file] of Object.entries(sides)) {
    const literal = `'${file.replaceAll("'", "''")}'`;
    await tool('execute', { sql: ['DROP TABLE IF EXISTS e'] });
    results[`engine_${kind}`].push(await timed(() =>
      tool('execute', { sql: [`CREATE TABLE e AS SELECT * FROM external(${literal}, format => 'json')`] })));
    if (duckdbBin) {
      const db = path.join(benchDir, `duckdb-json-${process.pid}.db`);
      rmSync(db, { force: true });
      rmSync(`${db}.wal`, { force: true });
      results[`duckdb_${kind}`].push(JSON.parse(execFileSync(duckdbBin, [file, db, 'read_json']).toString()).ms);
      rmSync(db, { force: true });
      rmSync(`${db}.wal`, { force: true });
    }
    if (baseline) {
      const before = cpuMs(baseline.pid);
      results[`baseline_${kind}`].push(await timed(async () => {
        const loaded = await baseline.tool('load_file', { table: 'l', path: file });
        if (loaded.rows !== rowsWanted) throw new Error(`baseline loaded ${loaded.rows} rows`);
      }));
      cpu[`baseline_${kind}`].push(cpuMs(baseline.pid) - before);
    }
    loads.push(loadavg().split(' ')[0]);
    const before = cpuMs(serverPid);
    results[`load_file_${kind}`].push(await timed(async () => {
      const loaded = await tool('load_file', { table: 'l', path: file });
      if (loaded.rows !== rowsWanted) throw new Error(`loaded ${loaded.rows} rows`);
    }));
    cpu[`load_file_${kind}`].push(cpuMs(serverPid) - before);
  }
}
const peakMb = hwmKb() / 1024;
await client.close();
rmSync(state, { recursive: true, force: true });
if (baseline) {
  await baseline.client.close();
  rmSync(baseline.state, { recursive: true, force: true });
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
console.log(`load average (1 min) at each load_file: ${loads.join(' ')}`);
console.log(`${rowsWanted} flights x 7 keys; JSON ${(statSync(arrayFile).size / 1e6).toFixed(1)} MB, ` +
            `JSON Lines ${(statSync(linesFile).size / 1e6).toFixed(1)} MB; median of ${rounds}; load average ${loadavg()}`);
for (const kind of Object.keys(sides)) {
  const e = median(results[`engine_${kind}`]), l = median(results[`load_file_${kind}`]);
  let line = `${kind.padEnd(5)}  external() ${e.toFixed(0).padStart(6)} ms   load_file ${l.toFixed(0).padStart(6)} ms   ratio ${(l / e).toFixed(2)}x`;
  if (duckdbBin) {
    const d = median(results[`duckdb_${kind}`]);
    line += `   DuckDB read_json ${d.toFixed(0).padStart(6)} ms   ratio ${(l / d).toFixed(2)}x`;
  }
  if (baseline) {
    const b = median(results[`baseline_${kind}`]);
    line += `   baseline load_file ${b.toFixed(0).padStart(6)} ms (${(b / e).toFixed(2)}x external())`;
  }
  line += `   server CPU per load_file ${median(cpu[`load_file_${kind}`]).toFixed(0)} ms`;
  if (baseline) line += ` (baseline ${median(cpu[`baseline_${kind}`]).toFixed(0)} ms)`;
  console.log(line);
}
console.log(`rurezor-ize peak RSS ${peakMb.toFixed(1)} MB`);
