// What the wide-file load benches share: each file written once into
// BENCH_DIR, one session per build (the baseline's when BASELINE_RUREZOR_BIN
// is set), `load_file` of each width timed beside the engine stand-in's own
// reader of the same file, sizes and builds alternating round by round,
// medians and the time per unit of width.
import { readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { fileOnce } from './bench_file.mjs';
import { benchSession } from './bench_session.mjs';

// sizes: the widths; format: the engine reader's format; fileName(n) and
// content(n): each width's file; rows: the rows a load must report; unit:
// the width's word in the table ("key", "col"); title: the heading's
// subject; prefix: the session folders' prefix.
export async function runWideLoadBench({ sizes, format, fileName, content, rows, unit, title, prefix }) {
  const rounds = Number(process.env.ROUNDS ?? 3);
  const withEngine = (process.env.ENGINE ?? '1') !== '0';
  const benchDir = process.env.BENCH_DIR ?? tmpdir();

  const files = Object.fromEntries(sizes.map((n) => [n, fileOnce(benchDir, fileName(n), () => content(n))]));

  const builds = [{ name: 'build', bin: process.env.RUREZOR_BIN, orvand: process.env.ORVAND_PATH }];
  if (process.env.BASELINE_RUREZOR_BIN) {
    builds.push({ name: 'baseline', bin: process.env.BASELINE_RUREZOR_BIN,
      orvand: process.env.BASELINE_ORVAND_PATH ?? process.env.ORVAND_PATH });
  }
  for (const b of builds) {
    Object.assign(b, await benchSession(benchDir, prefix, { bin: b.bin, orvand: b.orvand }));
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
          tool('execute', { sql: [`CREATE TABLE e AS SELECT * FROM external(${literal}, format => '${format}')`] })));
        await tool('execute', { sql: ['DROP TABLE IF EXISTS e'] });
      }
      for (const { name, tool } of turn) {
        results[n][name].push(await timed(async () => {
          const loaded = await tool('load_file', { table: 'w', path: file });
          if (loaded.rows !== rows) throw new Error(`${name}: loaded ${loaded.rows} rows`);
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
  const perUnit = (ms, n) => `${ms.toFixed(0).padStart(7)} ms ${(ms * 1000 / n).toFixed(1).padStart(7)} us/${unit}`;
  console.log(`${title}; median of ${rounds}; load average ${loadStart} -> ${loadavg()}`);
  for (const n of sizes) {
    const kb = statSync(files[n]).size / 1024;
    const l = median(results[n].build);
    let line = `${String(n).padStart(6)} ${unit}s ${kb.toFixed(0).padStart(5)} KB   load_file ${perUnit(l, n)}`;
    if (builds.length > 1) {
      const b = median(results[n].baseline);
      line += `   baseline ${perUnit(b, n)}   build/baseline ${(l / b).toFixed(2)}x`;
    }
    if (withEngine) {
      const e = median(results[n].engine);
      line += `   external() ${perUnit(e, n)}   load_file/external ${(l / e).toFixed(2)}x`;
    }
    console.log(line);
  }
}
