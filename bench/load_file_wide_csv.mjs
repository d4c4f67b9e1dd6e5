// load_file of a CSV file holding a header line and ROWS rows of N columns
// (N = 1,000, 4,000, 10,000 and 25,000 by default), through the MCP server,
// beside the engine stand-in's own reader of the same file (CREATE TABLE … AS
// SELECT * FROM external(…, format => 'csv') through `execute`); sizes
// interleaved within each round, medians, and the time per column, which
// stays level when the load is linear in the file's width. With
// BASELINE_RUREZOR_BIN (and BASELINE_ORVAND_PATH) another build loads the
// same files in the same rounds, interleaved, and the ratio is printed.
//   NODE_PATH=.deps/node/node_modules RUREZOR_BIN=... ORVAND_PATH=... \
//   [BASELINE_RUREZOR_BIN=... BASELINE_ORVAND_PATH=...] [BENCH_DIR=dir] \
//   [COLUMNS=1000,4000,10000,25000] [ROWS=1] [ROUNDS=3] [ENGINE=0|1] \
//   node bench/load_file_wide_csv.mjs
import { existsSync, readFileSync, renameSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { benchSession } from './bench_session.mjs';

const sizes = (process.env.COLUMNS ?? '1000,4000,10000,25000').split(',').map(Number);
const rounds = Number(process.env.ROUNDS ?? 3);
const rowCount = Number(process.env.ROWS ?? 1);
const withEngine = (process.env.ENGINE ?? '1') !== '0';
const benchDir = process.env.BENCH_DIR ?? tmpdir();

// Integers, doubles and texts in turn, under names of mixed case and length
// so that names are kept as written.
function table(n, rows) {
  const names = [];
  for (let i = 0; i < n; i++) names.push(`Field_${i}_${'x'.repeat(i % 5)}`);
  const lines = [names.join(',')];
  for (let r = 0; r < rows; r++) {
    const cells = [];
    for (let i = 0; i < n; i++) cells.push(i % 3 === 0 ? i + r : i % 3 === 1 ? i + r + 0.5 : `v${i}`);
    lines.push(cells.join(','));
  }
  return `${lines.join('\n')}\n`;
}

function fileOnce(name, make) {
  const file = path.join(benchDir, name);
  if (!existsSync(file)) {
    const temp = `${file}.${process.pid}.tmp`;
    writeFileSync(temp, make(), { flag: 'wx', mode: 0o600 });
    renameSync(temp, file);
  }
  return file;
}
const files = Object.fromEntries(sizes.map((n) => [n, fileOnce(`wide-${n}x${rowCount}.csv`, () => table(n, rowCount))]));

const builds = [{ name: 'build', bin: process.env.RUREZOR_BIN, orvand: process.env.ORVAND_PATH }];
if (process.env.BASELINE_RUREZOR_BIN) {
  builds.push({ name: 'baseline', bin: process.env.BASELINE_RUREZOR_BIN,
    orvand: process.env.BASELINE_ORVAND_PATH ?? process.env.ORVAND_PATH });
}
for (const b of builds) {
  Object.assign(b, await benchSession(benchDir, 'rz-bench-wide-csv-', { bin: b.bin, orvand: b.orvand }));
  await b.tool('query', { sql: 'SELECT 1' });
}
const loadavg = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
const timed = async (f) => {
  const t0 = process.hrtime.bigint();
  await f();
  return Number(process.hrtime.bigint() - t0) / 1e6;
};

const loadStart = loadavg();
const results = Object.fromEntries(sizes.map((n) => [n, { engine: [],
  ...Object.fromEntries(builds.map((b) => [b.name, []])) }]));
for (let round = 0; round < rounds; round++) {
  // Each round alternates the order of the sizes and of the builds.
  const order = round % 2 === 0 ? sizes : [...sizes].reverse();
  const turn = round % 2 === 0 ? builds : [...builds].reverse();
  for (const n of order) {
    const file = files[n];
    if (withEngine) {
      const { tool } = builds[0];
      const literal = `'${file.replaceAll("'", "''")}'`;
      await tool('execute', { sql: ['DROP TABLE IF EXISTS e'] });
      results[n].engine.push(await timed(() =>
        tool('execute', { sql: [`CREATE TABLE e AS SELECT * FROM external(${literal}, format => 'csv')`] })));
      await tool('execute', { sql: ['DROP TABLE IF EXISTS e'] });
    }
    for (const { name, tool } of turn) {
      results[n][name].push(await timed(async () => {
        const loaded = await tool('load_file', { table: 'w', path: file });
        if (loaded.rows !== rowCount) throw new Error(`${name}: loaded ${loaded.rows} rows`);
      }));
      await tool('execute', { sql: ['DROP TABLE IF EXISTS w'] });
    }
  }
}
for (const b of builds) {
  await b.client.close();
  rmSync(b.state, { recursive: true, force: true });
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const perColumn = (ms, n) => `${ms.toFixed(0).padStart(7)} ms ${(ms * 1000 / n).toFixed(1).padStart(7)} us/col`;
console.log(`${rowCount} row(s) of N columns; median of ${rounds}; load average ${loadStart} -> ${loadavg()}`);
for (const n of sizes) {
  const kb = statSync(files[n]).size / 1024;
  const l = median(results[n].build);
  let line = `${String(n).padStart(6)} cols ${kb.toFixed(0).padStart(5)} KB   load_file ${perColumn(l, n)}`;
  if (builds.length > 1) {
    const b = median(results[n].baseline);
    line += `   baseline ${perColumn(b, n)}   build/baseline ${(l / b).toFixed(2)}x`;
  }
  if (withEngine) {
    const e = median(results[n].engine);
    line += `   external() ${perColumn(e, n)}   load_file/external ${(l / e).toFixed(2)}x`;
  }
  console.log(line);
}
