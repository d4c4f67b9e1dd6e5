// The columnar load and the file inspection through the MCP tools (the
// TypeScript SDK client over stdio, warm engine), each beside its yardstick in
// the same run:
//  - load_file of a 10,000,000-row Parquet file (6 mixed columns) against
//    in-process DuckDB's CREATE TABLE … AS SELECT * FROM read_parquet(…) of the
//    same file into a database file (duckdb_read_file);
//  - load_file of a 3,000,000-row Arrow IPC stream against load_file of the
//    same rows from Parquet (both written by the export tool), interleaved;
//  - inspect_file of the 1 GB CSV of bench_csv.mjs (the whole text read,
//    inference, widening, the statistics scan) against a plain read of the
//    same file in 4 MiB chunks; the server's peak resident memory.
// With BASELINE_RUREZOR_BIN and BASELINE_ORVAND_PATH another build makes the
// same Arrow and Parquet loads in the same rounds (its own server, the two
// builds' order alternating round by round).
//   NODE_PATH=.deps/node/node_modules RUREZOR_BIN=... ORVAND_PATH=... \
//   DUCKDB_READ_FILE=build/bench/duckdb_read_file DUCKDB_COPY_BIN=build/bench/duckdb_copy_parquet \
//   [BASELINE_RUREZOR_BIN=... BASELINE_ORVAND_PATH=...] \
//   [BENCH_DIR=dir] [ROUNDS=5] [ONLY=parquet|arrow|inspect] node bench/columnar_inspect_bench.mjs
import { execFileSync } from 'node:child_process';
import { closeSync, existsSync, readdirSync, openSync, readFileSync, readSync, renameSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { benchCsv } from './bench_csv.mjs';
import { benchSession } from './bench_session.mjs';


const rounds = Number(process.env.ROUNDS ?? 5);
const benchDir = process.env.BENCH_DIR ?? tmpdir();
const only = process.env.ONLY ?? '';
const parquetRows = 10_000_000;

function benchParquet() {
  const file = path.join(benchDir, `rz_bench_mixed_${parquetRows}.parquet`);
  if (existsSync(file)) return file;
  const query = 'SELECT i AS id, i * 1.5 AS amount, \'name_\' || CAST(i % 100000 AS VARCHAR) AS name, ' +
    "DATE '2020-01-01' + CAST(i % 1000 AS INTEGER) AS day, TIMESTAMP '2024-01-01' + to_seconds(i % 86400) AS ts, " +
    `i % 3 = 0 AS flag FROM range(${parquetRows}) t(i)`;
  execFileSync(process.env.DUCKDB_COPY_BIN, [query, file + '.part.parquet']);
  renameSync(file + '.part.parquet', file);
  return file;
}

// One server of a build, in a state folder of its own.
const serve = (bin, orvand) => benchSession(benchDir, 'rz-bench-columnar-', { bin, orvand });
const primary = await serve(process.env.RUREZOR_BIN, process.env.ORVAND_PATH);
const { client, state } = primary;
const serverPid = primary.pid;
const baseline = process.env.BASELINE_RUREZOR_BIN
  ? await serve(process.env.BASELINE_RUREZOR_BIN, process.env.BASELINE_ORVAND_PATH)
  : null;
const hwmMb = () => Number(/VmHWM:\s+(\d+)/.exec(readFileSync(`/proc/${serverPid}/status`, 'utf8'))[1]) / 1024;
const loadavg = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const since = (t0) => Number(process.hrtime.bigint() - t0) / 1e6;

async function tool(name, args, on = primary) {
  const t0 = process.hrtime.bigint();
  const r = await on.client.callTool({ name, arguments: args });
  const ms = since(t0);
  if (r.isError) throw new Error(r.content[0].text);
  return { ms, answer: r.structuredContent };
}

console.log(`load average at the start: ${loadavg()}`);
await tool('query', { sql: 'SELECT 1' });

if (only === '' || only === 'parquet') {
  const parquet = benchParquet();
  const duckDb = path.join(state, 'duck.db');
  const duck = () => {
    const ms = JSON.parse(execFileSync(process.env.DUCKDB_READ_FILE, [parquet, duckDb, 'read_parquet']).toString()).ms;
    rmSync(duckDb, { force: true });
    rmSync(duckDb + '.wal', { force: true });
    return ms;
  };
  duck();  // warm the page cache and both engines
  await tool('load_file', { table: 'p', path: parquet });
  const toolTimes = [], duckTimes = [];
  for (let k = 0; k < rounds; k++) {
    duckTimes.push(duck());
    const { ms, answer } = await tool('load_file', { table: 'p', path: parquet });
    if (answer.rows !== parquetRows) throw new Error(`loaded ${answer.rows} rows`);
    toolTimes.push(ms);
  }
  const t = median(toolTimes), d = median(duckTimes);
  console.log(`load_file, Parquet ${parquetRows} rows x 6 columns (${(statSync(parquet).size / 1e6).toFixed(0)} MB), median of ${rounds}:`);
  console.log(`  tool ${t.toFixed(0)} ms, in-process DuckDB read_parquet ${d.toFixed(0)} ms, ratio ${(t / d).toFixed(2)}x`);
  console.log(`  (tool ${toolTimes.map((x) => x.toFixed(0)).join(' ')}; DuckDB ${duckTimes.map((x) => x.toFixed(0)).join(' ')})`);
  await tool('execute', { sql: ['DROP TABLE p'] });
}

if (only === '' || only === 'arrow') {
  const rows = 3_000_000;
  const sql = 'SELECT i AS id, i * 1.5 AS amount, \'name_\' || CAST(i % 100000 AS VARCHAR) AS name, ' +
    "DATE '2020-01-01' + CAST(i % 1000 AS INTEGER) AS day, i % 3 = 0 AS flag " + `FROM range(${rows}) t(i)`;
  const files = {};
  for (const [kind, format] of [['arrow', 'arrow_ipc'], ['parquet', 'parquet']]) {
    files[kind] = path.join(benchDir, `rz_bench_same_rows_${rows}.${kind}`);
    if (existsSync(files[kind])) continue;
    const part = path.join(benchDir, `rz_bench_same_rows_${rows}.part.${kind}`);
    rmSync(part, { force: true });
    await tool('export', { sql, path: part, format });
    renameSync(part, files[kind]);
  }
  // The engine's CPU (user + system) over each load: the server's child.
  const engineCpuMs = (on) => {
    const children = readdirSync(`/proc/${on.pid}/task`).flatMap((t) =>
      readFileSync(`/proc/${on.pid}/task/${t}/children`, 'utf8').trim().split(/\s+/));
    let ticks = 0;
    for (const pid of children.filter(Boolean)) {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      ticks += Number(fields[11]) + Number(fields[12]);
    }
    return ticks * 10;
  };
  const builds = [primary, baseline].filter(Boolean);
  for (const on of builds) Object.assign(on, { times: { arrow: [], parquet: [] }, cpu: { arrow: [], parquet: [] } });
  for (let k = -1; k < rounds; k++) {
    for (const on of (k % 2 === 0 ? builds : [...builds].reverse())) {
      for (const kind of ['parquet', 'arrow']) {
        const c0 = engineCpuMs(on);
        const { ms, answer } = await tool('load_file', { table: `same_${kind}`, path: files[kind] }, on);
        if (answer.rows !== rows) throw new Error(`loaded ${answer.rows} rows from ${kind}`);
        if (k >= 0) on.times[kind].push(ms);  // the first round warms the page cache
        if (k >= 0) on.cpu[kind].push(engineCpuMs(on) - c0);
        await tool('execute', { sql: [`DROP TABLE same_${kind}`] }, on);
      }
    }
  }
  for (const on of builds) {
    const { times, cpu } = on;
    const a = median(times.arrow), p = median(times.parquet);
    console.log(`${on === baseline ? 'baseline ' : ''}load_file, ${rows} rows x 5 columns, Arrow IPC ` +
      `(${(statSync(files.arrow).size / 1e6).toFixed(0)} MB) ` +
      `against Parquet (${(statSync(files.parquet).size / 1e6).toFixed(0)} MB), median of ${rounds}:`);
    console.log(`  Arrow IPC ${a.toFixed(0)} ms, Parquet ${p.toFixed(0)} ms, ratio ${(a / p).toFixed(2)}x`);
    console.log(`  (Arrow ${times.arrow.map((x) => x.toFixed(0)).join(' ')}; Parquet ${times.parquet.map((x) => x.toFixed(0)).join(' ')})`);
    const ac = median(cpu.arrow), pc = median(cpu.parquet);
    console.log(`  engine CPU: Arrow IPC ${ac} ms (${(ac / a).toFixed(1)} cores), Parquet ${pc} ms ` +
      `(${(pc / p).toFixed(1)} cores), ratio ${(ac / pc).toFixed(2)}x`);
  }
}

if (only === '' || only === 'inspect') {
  const csv = benchCsv(10_000_000, benchDir);
  const size = statSync(csv).size;
  const plainRead = () => {
    const t0 = process.hrtime.bigint();
    const fd = openSync(csv, 'r');
    const buf = Buffer.allocUnsafe(4 << 20);
    while (readSync(fd, buf, 0, buf.length, null) > 0);
    closeSync(fd);
    return since(t0);
  };
  plainRead();
  const before = hwmMb();
  await tool('inspect_file', { path: csv });
  const inspectTimes = [], readTimes = [];
  let answer = null;
  for (let k = 0; k < Math.max(1, Math.ceil(rounds / 2)); k++) {
    readTimes.push(plainRead());
    const r = await tool('inspect_file', { path: csv });
    inspectTimes.push(r.ms);
    answer = r.answer;
  }
  if (answer.row_count !== 10_000_000) throw new Error(`inspected ${answer.row_count} rows`);
  const i = median(inspectTimes), r = median(readTimes);
  const mbs = (ms) => (size / 1e6 / (ms / 1000)).toFixed(0);
  console.log(`inspect_file, CSV ${(size / 1e9).toFixed(2)} GB, median of ${inspectTimes.length}:`);
  console.log(`  tool ${i.toFixed(0)} ms = ${mbs(i)} MB/s; plain read ${r.toFixed(0)} ms = ${mbs(r)} MB/s; ratio ${(i / r).toFixed(2)}x`);
  console.log(`  server peak RSS ${hwmMb().toFixed(0)} MB (before the inspections ${before.toFixed(0)} MB)`);
}
console.log(`load average at the end: ${loadavg()}`);
for (const on of [primary, baseline].filter(Boolean)) {
  await on.client.close();
  rmSync(on.state, { recursive: true, force: true });
}
