// load_file of a JSON file holding one record of N keys (N = 1,000, 4,000,
// 10,000 and 25,000 by default), through the MCP server, beside the engine
// stand-in's own reader of the same file (CREATE TABLE … AS SELECT * FROM
// external(…, format => 'json') through `execute`); sizes interleaved within
// each round, medians, and the time per key, which stays level when the load
// is linear in the record's width. With BASELINE_RUREZOR_BIN (and
// BASELINE_ORVAND_PATH) another build loads the same files in the same
// rounds, interleaved, and the ratio of the two is printed.
//   NODE_PATH=.deps/node/node_modules RUREZOR_BIN=... ORVAND_PATH=... \
//   [BASELINE_RUREZOR_BIN=... BASELINE_ORVAND_PATH=...] [BENCH_DIR=dir] \
//   [KEYS=1000,4000,10000,25000] [ROUNDS=3] [ENGINE=0|1] \
//   node bench/load_file_wide_json.mjs
import { existsSync, readFileSync, renameSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { benchSession } from './bench_session.mjs';

const sizes = (process.env.KEYS ?? '1000,4000,10000,25000').split(',').map(Number);
const rounds = Number(process.env.ROUNDS ?? 3);
const withEngine = (process.env.ENGINE ?? '1') !== '0';
const benchDir = process.env.BENCH_DIR ?? tmpdir();

// One record: integers, doubles and texts in turn, under keys of mixed case
// and length so that names are kept as written.
function record(n) {
  const parts = [];
  for (let i = 0; i < n; i++) {
    const key = `Field_${i}_${'x'.repeat(i % 5)}`;
    const value = i % 3 === 0 ? i : i % 3 === 1 ? i + 0.5 : `v${i}`;
    parts.push(`${JSON.stringify(key)}:${JSON.stringify(value)}`);
  }
  return `[{${parts.join(',')}}]\n`;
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
const files = Object.fromEntries(sizes.map((n) => [n, fileOnce(`wide-${n}.json`, () => record(n))]));

const builds = [{ name: 'build', bin: process.env.RUREZOR_BIN, orvand: process.env.ORVAND_PATH }];
if (process.env.BASELINE_RUREZOR_BIN) {
  builds.push({ name: 'baseline', bin: process.env.BASELINE_RUREZOR_BIN,
    orvand: process.env.BASELINE_ORVAND_PATH ?? process.env.ORVAND_PATH });
}
for (const b of builds) {
  Object.assign(b, await benchSession(benchDir, 'rz-bench-wide-', { bin: b.bin, orvand: b.orvand }));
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
        tool('execute', { sql: [`CREATE TABLE e AS SELECT * FROM external(${literal}, format => 'json')`] })));
      await tool('execute', { sql: ['DROP TABLE IF EXISTS e'] });
    }
    for (const { name, tool } of turn) {
      results[n][name].push(await timed(async () => {
        const loaded = await tool('load_file', { table: 'w', path: file });
        if (loaded.rows !== 1) throw new Error(`${name}: loaded ${loaded.rows} rows`);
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
const perKey = (ms, n) => `${ms.toFixed(0).padStart(7)} ms ${(ms * 1000 / n).toFixed(1).padStart(7)} us/key`;
console.log(`one record of N keys; median of ${rounds}; load average ${loadStart} -> ${loadavg()}`);
for (const n of sizes) {
  const kb = statSync(files[n]).size / 1024;
  const l = median(results[n].build);
  let line = `${String(n).padStart(6)} keys ${kb.toFixed(0).padStart(5)} KB   load_file ${perKey(l, n)}`;
  if (builds.length > 1) {
    const b = median(results[n].baseline);
    line += `   baseline ${perKey(b, n)}   build/baseline ${(l / b).toFixed(2)}x`;
  }
  if (withEngine) {
    const e = median(results[n].engine);
    line += `   external() ${perKey(e, n)}   load_file/external ${(l / e).toFixed(2)}x`;
  }
  console.log(line);
}
