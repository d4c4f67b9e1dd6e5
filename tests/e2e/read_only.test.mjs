// Read-only means read-only in the engine: the statements of the reading
// tools (and every statement of a --read-only session) cannot change a
// database, a sequence advanced inside a SELECT included; a --read-only
// session creates no persistent file; `execute` attaches, detaches and
// switches no database. The MCP TypeScript SDK is the client.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';

import { call, connect, failed, finish, makeState, ok, rows } from './support.mjs';

const state = makeState('rz-read-only-');
const persistent = path.join(state, 'ws.orvan');
const readOnlyFailure = /25006/;

async function execute(client, sql, database) {
  return ok(await call(client, 'execute', { sql: [sql], ...(database ? { database } : {}) }));
}

// A writer's next value of persistent's sequence: what no reading call moved.
async function writersNextValue(expected) {
  const client = await connect(state, ['--no-daemon', '--persistent-db', persistent]);
  const table = `nv_${expected}`;
  await execute(client, `CREATE TABLE ${table} AS SELECT nextval('seq') AS v`, 'persistent');
  assert.deepEqual(await rows(client, `SELECT v FROM ${table}`, { database: 'persistent' }),
    [{ v: expected }]);
  await client.close();
}

// Every tool path that runs a statement, each one trying to advance the
// persistent database's sequence (the view `vv` advances it when read).
async function everyPathRefuses(client) {
  const out = path.join(state, 'out.csv');
  const tries = [
    ['query', { sql: "SELECT nextval('seq') AS v", database: 'persistent' }],
    ['query', { sql: "select NEXTVAL('public.seq') AS v", database: 'persistent' }],
    ['query', { sql: 'SELECT bump() AS v', database: 'persistent' }],
    ['sample', { table: 'vv', database: 'persistent' }],
    ['export', { sql: "SELECT nextval('seq') AS v", database: 'persistent', path: out, format: 'csv' }],
    ['chart', { sql: "SELECT nextval('seq') AS v, 1 AS y", database: 'persistent', chart_type: 'bar', x: 'v', y: 'y', format: 'svg' }],
    ['query_data', { data: 'a\n1\n', format: 'csv', sql: 'SELECT a, (SELECT v FROM persistent.public.vv) AS v FROM data' }],
  ];
  for (const [tool, args] of tries) {
    const result = await call(client, tool, args);
    assert.equal(result.isError, true, `${tool} ${JSON.stringify(args)}: ${JSON.stringify(result)}`);
    assert.match(result.structuredContent.error.message, readOnlyFailure, `${tool} ${JSON.stringify(args)}`);
  }
  assert.equal(existsSync(out), false);
  // Reads are served as before.
  assert.deepEqual(await rows(client, "SELECT 'nextval' AS nextval", { database: 'persistent' }),
    [{ nextval: 'nextval' }]);
  ok(await call(client, 'describe', { database: 'persistent' }));
}

async function normalSession() {
  const client = await connect(state, ['--no-daemon', '--persistent-db', persistent]);
  await execute(client, 'CREATE SEQUENCE seq', 'persistent');
  await execute(client, "CREATE MACRO bump() AS nextval('seq')", 'persistent');
  await execute(client, "CREATE VIEW vv AS SELECT nextval('seq') AS v", 'persistent');
  await everyPathRefuses(client);

  // execute attaches, detaches and switches no database.
  const other = path.join(state, 'other.orvan');
  const refusals = [
    `ATTACH '${other}' AS x`,
    `  attach database '${other}' AS x (READ_ONLY)`,
    `/* why */ -- and
     ATTACH '${other}' AS x`,
    'DETACH x',
    'detach database persistent',
    'USE persistent',
    'use scratch.public',
  ];
  for (const sql of refusals) {
    const error = failed(await call(client, 'execute', { sql: [sql] }), 'INVALID_ARGUMENT');
    assert.match(`${error.message} ${error.suggestion ?? ''}`, /attach_database|detach_database/, sql);
  }
  assert.equal(existsSync(other), false);
  assert.deepEqual(ok(await call(client, 'list_attached_databases', {})).databases ?? [], []);
  await client.close();
}

async function readOnlySession() {
  const client = await connect(state, ['--no-daemon', '--read-only', '--persistent-db', persistent]);
  await everyPathRefuses(client);
  await client.close();
}

// A read-only session with no persistent file makes none; what needs it says so.
async function readOnlyWithoutFile() {
  const missing = path.join(state, 'none', 'missing.orvan');
  const client = await connect(state, ['--no-daemon', '--read-only', '--persistent-db', missing]);
  assert.deepEqual(await rows(client, 'SELECT 1 AS one'), [{ one: 1 }]);
  for (const [tool, args] of [
    ['query', { sql: 'SELECT 1 AS one', database: 'persistent' }],
    ['describe', { database: 'persistent' }],
  ]) {
    failed(await call(client, tool, args), 'INVALID_ARGUMENT', /missing\.orvan does not exist, and a --read-only session creates none/);
  }
  await client.listResources();
  await client.close();
  assert.equal(existsSync(missing), false);
}

finish(async () => {
  await normalSession();
  await writersNextValue(1);
  await readOnlySession();
  await writersNextValue(2);
  await readOnlyWithoutFile();
}, state);
