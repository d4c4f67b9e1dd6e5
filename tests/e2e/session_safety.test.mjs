// A session keeps its own databases and its work can be stopped: the search
// path of one call does not carry into the next, the session's own databases
// cannot be detached, a cancelled request stops its engine statement and gets
// no answer, and the end of input stops running statements. In daemon mode,
// no bad input of one session makes its connection look lost, so another
// session's tables survive all of it. The MCP TypeScript SDK is the client.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import path from 'node:path';

import { bin, call, connect as connectTo, finish, makeState, rows, sessionEnv, sleep } from './support.mjs';

const state = makeState('rz-safety-');
// Long enough that only a cancel ends it.
const endless = 'SELECT count(*) AS n FROM range(1000000000000) a';

async function connect(args) {
  const client = await connectTo(state, args, { name: 'e2e-safety' });
  const unexpected = [];
  // An answer to a cancelled request would show up here as an unknown id.
  client.onerror = (err) => unexpected.push(String(err));
  return { client, unexpected };
}

async function execute(client, sql) {
  const result = await call(client, 'execute', { sql: [sql] });
  assert.notEqual(result.isError, true, JSON.stringify(result));
  return result.structuredContent;
}

// Starts the endless statement, cancels it through the SDK and checks that
// the session answers at once and never answers the cancelled request.
async function cancelsItsStatement(session) {
  const controller = new AbortController();
  const running = call(session.client, 'query', { sql: endless }, { signal: controller.signal });
  await sleep(700);
  controller.abort('stopped by the test');
  await assert.rejects(running);
  // The engine slot is free again: without the cancel this would wait for
  // the endless statement and time out.
  assert.deepEqual(await rows(session.client, 'SELECT 1 AS one'), [{ one: 1 }]);
  await sleep(200);
  assert.deepEqual(session.unexpected, []);
}

async function searchPathAndDetach() {
  const session = await connect(['--no-daemon', '--persistent-db', path.join(state, 'ws.orvan')]);
  const { client } = session;
  await execute(client, 'CREATE TABLE own_t (x INT)');
  // A search path set by one call holds only for that call.
  await execute(client, "SET schema_search_path = 'persistent'");
  await execute(client, 'CREATE TABLE after_set (x INT)');
  const primary = await rows(client,
    "SELECT tablename FROM scratch.pg_catalog.pg_tables WHERE tablename = 'after_set'");
  assert.deepEqual(primary, [{ tablename: 'after_set' }]);
  await execute(client, 'SET search_path TO "persistent", public');
  assert.deepEqual(await rows(client, 'SELECT count(*) AS n FROM own_t'), [{ n: 0 }]);

  // The session's own databases cannot be detached by SQL.
  for (const sql of ['DETACH DATABASE scratch', 'detach "persistent"',
    'DETACH DATABASE IF EXISTS /* own */ Scratch']) {
    const result = await call(client, 'execute', { sql: [sql] });
    assert.equal(result.isError, true, sql);
    assert.equal(result.structuredContent.error.code, 'INVALID_ARGUMENT', sql);
    assert.match(result.structuredContent.error.message, /detaches the session's own database/);
  }
  assert.deepEqual(await rows(client,
    "SELECT count(*) AS n FROM persistent.pg_catalog.pg_tables WHERE tablename = 'after_set'"),
  [{ n: 0 }]);

  // A tool not in this build names the SQL that works today.
  const pending = await call(client, 'inspect_file', { path: path.join(state, 'x.csv') });
  if (pending.isError && /not available in this build/.test(pending.structuredContent.error.message)) {
    assert.match(pending.structuredContent.error.suggestion, /read_csv/);
  }

  await cancelsItsStatement(session);
  await client.close();
}

// The end of input stops a running statement: the program ends on its own,
// without being signalled.
async function endOfInputStopsWork() {
  const { client } = await connect(['--no-daemon', '--ephemeral-only']);
  const child = client.transport._process;
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  call(client, 'query', { sql: endless }).catch(() => {});
  await sleep(700);
  child.stdin.end();
  const { code, signal } = await exited;
  assert.equal(signal, null);
  assert.equal(code, 0);
}

async function badInputKeepsTheSharedEngine() {
  const a = await connect(['--ephemeral-only']);
  const b = await connect(['--ephemeral-only']);
  const status = await call(a.client, 'status', {});
  assert.equal(status.structuredContent.engine.mode, 'daemon', JSON.stringify(status));
  await execute(a.client, 'CREATE TABLE kept_a AS SELECT 42 AS v');
  await execute(b.client, 'CREATE TABLE kept_b AS SELECT 7 AS v');

  const bad = path.join(state, 'bad.csv');
  writeFileSync(bad, Buffer.concat([Buffer.from('name\n'), Buffer.from([0x61, 0xff, 0xfe, 0x0a])]));
  const inputs = [
    ['query', { sql: "SELECT 'a\u0000b' AS x" }],
    ['execute', { sql: ["INSERT INTO kept_b VALUES (1)\u0000"] }],
    ['query', { sql: `SELECT length('${'x'.repeat(4 << 20)}') AS n` }],
    ['query', { sql: `SELECT * FROM read_csv('${bad}', header = true)` }],
    ['query', { sql: "SELECT error('connection reset by peer') AS x" }],
    ['query', { sql: `SELECT * FROM read_csv('${path.join(state, 'connection closed.csv')}')` }],
    ['describe', { table: 'x'.repeat(100) }],
  ];
  for (const [name, args] of inputs) {
    const label = `${name} ${JSON.stringify(args).slice(0, 80)}`;
    const result = await call(b.client, name, args);
    if (result.isError) {
      assert.notEqual(result.structuredContent.error.code, 'CONNECTION_LOST', label);
    }
    // B keeps its own connection (its ephemeral table is still there) ...
    assert.deepEqual(await rows(b.client, 'SELECT v FROM kept_b ORDER BY v LIMIT 1'), [{ v: 7 }], label);
  }
  await cancelsItsStatement(b);
  assert.deepEqual(await rows(b.client, 'SELECT v FROM kept_b ORDER BY v LIMIT 1'), [{ v: 7 }]);
  // ... and the shared engine never restarted under A.
  assert.deepEqual(await rows(a.client, 'SELECT v FROM kept_a'), [{ v: 42 }]);
  await a.client.close();
  await b.client.close();
}

function stopDaemon() {
  spawnSync(bin, ['daemon', 'stop'], { env: sessionEnv(state), stdio: 'ignore', timeout: 30000 });
}

async function main() {
  try {
    await searchPathAndDetach();
    await endOfInputStopsWork();
    await badInputKeepsTheSharedEngine();
  } finally {
    stopDaemon();
  }
}

finish(main, state);
