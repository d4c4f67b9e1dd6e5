// The table listings and `describe` with 1 table and with 200 tables, side
// by side in one run: resources/list, a read of the workspace readme and
// `describe {}` answer every table with its columns and row count, so a cost
// per table shows as a ratio well above one; `describe` of one table is
// timed in both sessions too. Beside them two peer MCP servers answer the
// same two questions: the in-memory DuckDB peer (duckdb-mcp-native,
// bench/peer_duckdb_mcp.mjs) with its `list_tables` and `describe_table`,
// and, when PostgreSQL 15 is installed, dbhub over PostgreSQL
// (bench/peer_dbhub.mjs) with its `search_objects` at full detail (one
// table; every table of the schema). With BASELINE_RUREZOR_BIN (and
// BASELINE_ORVAND_PATH) another build runs the same sessions. Medians over
// ROUNDS calls each, every session taking its turn at every case in every
// round, the order of the sides alternating round by round; the size of
// each answer (the whole tool result as JSON, in bytes) beside its time.
import { mkdtempSync, rmSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import path from 'node:path';

import { benchSession } from './bench_session.mjs';
import { installPeer, peerAvailable, peerSession, startPostgres } from './peer_dbhub.mjs';
import * as duckdbPeer from './peer_duckdb_mcp.mjs';

const dir = mkdtempSync(path.join(process.env.BENCH_DIR ?? tmpdir(), 'rz-resources-'));
const rounds = Number(process.env.ROUNDS ?? 20);
const many = Number(process.env.TABLES ?? 200);
const withPeer = !process.env.BENCH_NO_PEER && peerAvailable();
const withDuckdbPeer = !process.env.BENCH_NO_DUCKDB_PEER;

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

// Each case answers what the client received, whose JSON length is the
// answer's size.
const ourTool = async (s, name, args) => {
  const r = await s.client.callTool({ name, arguments: args });
  if (r.isError) throw new Error(`${name}: ${r.content[0].text}`);
  return r;
};
const cases = {
  'resources/list': (s) => s.client.listResources(),
  'read orvan://readme': (s) => s.client.readResource({ uri: 'orvan://readme' }),
  'describe {} (the table list)': (s) => ourTool(s, 'describe', {}),
  'describe of one table': (s) => ourTool(s, 'describe', { table: 't0' }),
};
const peerCases = {
  'describe {} (the table list)': (p) => p.tool('search_objects',
    { object_type: 'table', pattern: '%', schema: 'public', detail_level: 'full', limit: 1000 }),
  'describe of one table': (p) => p.tool('search_objects',
    { object_type: 'table', pattern: 't0', schema: 'public', detail_level: 'full' }),
};

// The in-memory DuckDB peer's list names each table and its type; its
// `describe_table` answers one table's columns (no row count).
const duckdbPeerCases = {
  'describe {} (the table list)': (p) => p.tool('list_tables', {}),
  'describe of one table': (p) => p.tool('describe_table', { table_name: 't0' }),
};

async function duckdbPeerSessions() {
  const entry = duckdbPeer.installPeer();
  const sessions = {};
  for (const n of [1, many]) {
    const p = await duckdbPeer.peerSession(path.join(dir, `duckdb-peer-${n}`), entry);
    for (let i = 0; i < n; i++) {
      await p.tool('query_duckdb',
        { sql: `CREATE TABLE t${i} AS SELECT range AS id, range * 1.5 AS v, 'x' || range AS s FROM range(${i + 1})` });
    }
    sessions[n] = p;
  }
  return sessions;
}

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
  const answer = await fn();
  return { ms: Number(process.hrtime.bigint() - started) / 1e6, bytes: Buffer.byteLength(JSON.stringify(answer)) };
}

async function main() {
  const load = [loadavg()];
  const sides = [];
  for (const build of builds) {
    sides.push({ name: build.name, sessions: { 1: await session(build, 1), [many]: await session(build, many) },
      cases, times: {} });
  }
  if (withDuckdbPeer) {
    sides.push({ name: `peer (${duckdbPeer.peerName})`, label: 'duckdb_mcp', sessions: await duckdbPeerSessions(),
      cases: duckdbPeerCases, times: {} });
  }
  if (withPeer) {
    sides.push({ name: 'peer (dbhub 1.4.0)', label: 'peer', sessions: await peerSessions(), cases: peerCases,
      times: {} });
  }
  // One warming call of each case, then the rounds.
  for (const side of sides) {
    for (const fn of Object.values(side.cases)) for (const n of [1, many]) await fn(side.sessions[n]);
  }
  load.push(loadavg());
  for (let r = 0; r < rounds; r++) {
    const order = r % 2 === 0 ? sides : [...sides].reverse();
    for (const what of Object.keys(cases)) {
      for (const side of order) {
        const fn = side.cases[what];
        if (!fn) continue;
        for (const n of [1, many]) {
          const { ms, bytes } = await timed(() => fn(side.sessions[n]));
          ((side.times[what] ??= { 1: [], [many]: [] })[n]).push(ms);
          (side.bytes ??= {})[what] = { ...side.bytes[what], [n]: bytes };
        }
      }
    }
  }
  load.push(loadavg());
  // x_<label>_… is this side's median over that side's: `duckdb_mcp` the
  // in-memory DuckDB peer, `peer` dbhub, `baseline` the other build.
  const others = [...sides.filter((s) => s.label), sides.find((s) => s.name === 'baseline')]
    .filter(Boolean).map((s) => [s.label ?? 'baseline', s]);
  for (const what of Object.keys(cases)) {
    for (const side of sides) {
      const t = side.times[what];
      if (!t) continue;
      const a = median(t[1]);
      const b = median(t[many]);
      const row = { what, side: side.name, ms_1_table: Number(a.toFixed(2)),
        [`ms_${many}_tables`]: Number(b.toFixed(2)), ratio: Number((b / a).toFixed(2)),
        bytes_1_table: side.bytes[what][1], [`bytes_${many}_tables`]: side.bytes[what][many] };
      for (const [label, other] of others) {
        if (other === side || side.label || !other.times[what]) continue;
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
