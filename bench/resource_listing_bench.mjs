// The table listings and `describe` with 1 table and with 200 tables, side
// by side in one run: resources/list, a read of the workspace readme and
// `describe {}` answer every table with its columns and row count, so a cost
// per table shows as a ratio well above one; `describe` of one table is
// timed in both sessions too. Beside them, when PostgreSQL 15 is installed,
// the peer MCP server (dbhub over PostgreSQL, bench/peer_dbhub.mjs) answers
// the same two questions with its `search_objects` at full detail (one
// table; every table of the schema), and with BASELINE_RUREZOR_BIN (and
// BASELINE_ORVAND_PATH) another build runs the same sessions. Medians over
// ROUNDS calls each, every session taking its turn at every case in every
// round.
import { mkdtempSync, rmSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import path from 'node:path';

import { benchSession } from './bench_session.mjs';
import { installPeer, peerAvailable, peerSession, startPostgres } from './peer_dbhub.mjs';

const dir = mkdtempSync(path.join(process.env.BENCH_DIR ?? tmpdir(), 'rz-resources-'));
const rounds = Number(process.env.ROUNDS ?? 20);
const many = Number(process.env.TABLES ?? 200);
const withPeer = !process.env.BENCH_NO_PEER && peerAvailable();

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};

const builds = [{ name: 'this build', bin: process.env.RUREZOR_BIN, orvand: process.env.ORVAND_PATH }];
if (process.env.BASELINE_RUREZOR_BIN) {
  builds.push({ name: 'baseline', bin: process.env.BASELINE_RUREZOR_BIN,
    orvand: process.env.BASELINE_ORVAND_PATH ?? process.env.ORVAND_PATH });
}

async function session(build, tables) {
  const s = await benchSession(dir, `t${tables}-`, { bin: build.bin, orvand: build.orvand });
  // The set-up is not what is measured.
  for (let i = 0; i < tables; i++) {
    await s.tool('execute',
      { sql: [`CREATE TABLE t${i} AS SELECT range AS id, range * 1.5 AS v, 'x' || range AS s FROM range(${i + 1})`] });
  }
  return s;
}

const cases = {
  'resources/list': (s) => s.client.listResources(),
  'read orvan://readme': (s) => s.client.readResource({ uri: 'orvan://readme' }),
  'describe {} (the table list)': (s) => s.tool('describe', {}),
  'describe of one table': (s) => s.tool('describe', { table: 't0' }),
};
const peerCases = {
  'describe {} (the table list)': (p) => p.tool('search_objects',
    { object_type: 'table', pattern: '%', schema: 'public', detail_level: 'full', limit: 1000 }),
  'describe of one table': (p) => p.tool('search_objects',
    { object_type: 'table', pattern: 't0', schema: 'public', detail_level: 'full' }),
};

async function peerSessions() {
  const entry = installPeer();
  const pg = await startPostgres();
  const sessions = {};
  for (const n of [1, many]) {
    const db = `t${n}`;
    pg.psql(`CREATE DATABASE ${db}`);
    let ddl = '';
    for (let i = 0; i < n; i++) {
      ddl += `CREATE TABLE t${i} AS SELECT g AS id, g * 1.5 AS v, 'x' || g AS s FROM generate_series(0, ${i}) g;`;
    }
    pg.psql(ddl, db);
    sessions[n] = await peerSession(entry, pg.port, db, dir);
  }
  return sessions;
}

async function timed(fn) {
  const started = process.hrtime.bigint();
  await fn();
  return Number(process.hrtime.bigint() - started) / 1e6;
}

async function main() {
  const load = [loadavg()];
  const sides = [];
  for (const build of builds) {
    sides.push({ name: build.name, sessions: { 1: await session(build, 1), [many]: await session(build, many) },
      cases, times: {} });
  }
  if (withPeer) sides.push({ name: 'peer (dbhub 1.4.0)', sessions: await peerSessions(), cases: peerCases, times: {} });
  // One warming call of each case, then the rounds.
  for (const side of sides) {
    for (const fn of Object.values(side.cases)) for (const n of [1, many]) await fn(side.sessions[n]);
  }
  load.push(loadavg());
  for (let r = 0; r < rounds; r++) {
    for (const what of Object.keys(cases)) {
      for (const side of sides) {
        const fn = side.cases[what];
        if (!fn) continue;
        for (const n of [1, many]) {
          ((side.times[what] ??= { 1: [], [many]: [] })[n]).push(await timed(() => fn(side.sessions[n])));
        }
      }
    }
  }
  load.push(loadavg());
  const peer = sides.find((s) => s.cases === peerCases);
  const baseline = sides.find((s) => s.name === 'baseline');
  for (const what of Object.keys(cases)) {
    for (const side of sides) {
      const t = side.times[what];
      if (!t) continue;
      const a = median(t[1]);
      const b = median(t[many]);
      const row = { what, side: side.name, ms_1_table: Number(a.toFixed(2)),
        [`ms_${many}_tables`]: Number(b.toFixed(2)), ratio: Number((b / a).toFixed(2)) };
      for (const [label, other] of [['peer', peer], ['baseline', baseline]]) {
        if (!other || other === side || !other.times[what]) continue;
        row[`x_${label}_1_table`] = Number((a / median(other.times[what][1])).toFixed(2));
        row[`x_${label}_${many}_tables`] = Number((b / median(other.times[what][many])).toFixed(2));
      }
      console.log(JSON.stringify(row));
    }
  }
  const listed = (await sides[0].sessions[many].client.listResources()).resources.length;
  console.log(JSON.stringify({ resources_listed_with_many: listed, rounds,
    load_average: load.map((l) => l.map((x) => Number(x.toFixed(1)))) }));
  for (const side of sides) for (const s of Object.values(side.sessions)) await s.client.close();
}

main()
  .catch((err) => {
    console.error(err);
    process.exitCode = 1;
  })
  .finally(() => rmSync(dir, { recursive: true, force: true }));
