// resources/list and a read of the workspace readme with 1 table and with
// 200 tables, side by side in one run: both answers list every table with
// its columns and row count, so a cost per table shows as a ratio well above
// one. Medians over ROUNDS calls each, rounds of the two sessions
// interleaved.
import { mkdtempSync, rmSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import path from 'node:path';

import { benchSession } from './bench_session.mjs';

const dir = mkdtempSync(path.join(process.env.BENCH_DIR ?? tmpdir(), 'rz-resources-'));
const rounds = Number(process.env.ROUNDS ?? 20);
const many = Number(process.env.TABLES ?? 200);

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};

async function session(tables) {
  const s = await benchSession(dir, `t${tables}-`);
  // The set-up is not what is measured.
  for (let i = 0; i < tables; i++) {
    await s.tool('execute',
      { sql: [`CREATE TABLE t${i} AS SELECT range AS id, range * 1.5 AS v, 'x' || range AS s FROM range(${i + 1})`] });
  }
  return s;
}

async function timed(fn) {
  const started = process.hrtime.bigint();
  await fn();
  return Number(process.hrtime.bigint() - started) / 1e6;
}

async function main() {
  const one = await session(1);
  const lots = await session(many);
  const times = { list: { 1: [], [many]: [] }, readme: { 1: [], [many]: [] } };
  for (let r = 0; r < rounds; r++) {
    for (const [n, s] of [[1, one], [many, lots]]) {
      times.list[n].push(await timed(() => s.client.listResources()));
      times.readme[n].push(await timed(() => s.client.readResource({ uri: 'orvan://readme' })));
    }
  }
  const listed = (await lots.client.listResources()).resources.length;
  for (const [what, t] of Object.entries(times)) {
    const a = median(t[1]);
    const b = median(t[many]);
    console.log(JSON.stringify({
      what: what === 'list' ? 'resources/list' : 'read orvan://readme',
      ms_1_table: Number(a.toFixed(2)),
      [`ms_${many}_tables`]: Number(b.toFixed(2)),
      ratio: Number((b / a).toFixed(2)),
    }));
  }
  console.log(JSON.stringify({ resources_listed_with_many: listed, rounds, load_average: loadavg() }));
  await one.client.close();
  await lots.client.close();
}

main()
  .catch((err) => {
    console.error(err);
    process.exitCode = 1;
  })
  .finally(() => rmSync(dir, { recursive: true, force: true }));
