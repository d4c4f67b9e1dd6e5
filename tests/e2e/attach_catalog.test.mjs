// Attached databases, the table catalog, copy_query and saved queries end to
// end: the MCP TypeScript SDK as the client, the real engine stand-in behind
// the server.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, rmSync, symlinkSync } from 'node:fs';
import path from 'node:path';

import { call, connect as connectTo, engineChildren, failed, finish, makeState, ok, rows, sleep } from './support.mjs';

const state = makeState('rz-attach-');
const persistent = path.join(state, 'ws.orvan');
const dbs = path.join(state, 'dbs');
mkdirSync(dbs);
mkdirSync(path.join(state, 'dbs-other'));

const connect = (args, options = {}) => connectTo(state, args, { name: 'e2e-attach', ...options });

async function readJson(client, uri) {
  const { contents } = await client.readResource({ uri });
  return JSON.parse(contents[0].text);
}

async function attachChecks(client) {
  const sales = path.join(dbs, 'sales.orvan');
  const created = ok(await call(client, 'attach_database',
    { alias: 'Sales', kind: 'local_file', path: sales, writable: true, on_missing: '  create ' }));
  assert.deepEqual(created, {
    alias: 'sales', kind: 'local_file', source: { kind: 'local_file', path: sales }, writable: true, tables_visible: 1,
  });
  assert.ok(existsSync(sales));
  failed(await call(client, 'attach_database', { alias: 'SALES', kind: 'local_file', path: sales }),
    'INVALID_ARGUMENT', "Alias 'sales' is already in use. Detach it first or pick a different alias.");
  failed(await call(client, 'attach_database', { alias: 'LOCAL', kind: 'local_file', path: sales }),
    'INVALID_ARGUMENT', "'local' is reserved for the primary workspace and cannot be used as an attach alias.");
  failed(await call(client, 'attach_database', { alias: 'a-b', kind: 'local_file', path: sales }),
    'INVALID_ARGUMENT', "Alias 'a-b' contains invalid character '-'. Allowed: [A-Za-z_][A-Za-z0-9_]{0,62}");
  failed(await call(client, 'attach_database', { alias: 'x', kind: 'LOCAL_FILE', path: sales }),
    'INVALID_ARGUMENT', "Unsupported attach kind 'LOCAL_FILE'. Only 'local_file' is supported today; 'tcp' (remote orvand) and 'grpc' (Velkarra) are planned.");
  failed(await call(client, 'attach_database', { alias: 'x', kind: 'local_file', path: sales, writable: true, on_missing: 'Create' }),
    'INVALID_ARGUMENT', "on_missing must be 'error' or 'create', got 'Create'");
  failed(await call(client, 'attach_database', { alias: 'x', kind: 'local_file', path: sales, on_missing: 'create' }),
    'INVALID_ARGUMENT', 'on_missing=\'create\' requires writable:true — an empty .orvan file that cannot be written to cannot be populated.');
  failed(await call(client, 'attach_database', { alias: 'x', kind: 'local_file' }),
    'INVALID_ARGUMENT', "kind='local_file' requires a 'path' argument");
  failed(await call(client, 'attach_database', { alias: 'x', kind: 'local_file', path: 'dbs/sales.orvan' }),
    'INVALID_ARGUMENT', "Attach path 'dbs/sales.orvan' must be absolute. Pass a full path to a local .orvan file.");
  const nowhere = path.join(state, 'missing-dir', 'n.orvan');
  const e = failed(await call(client, 'attach_database',
    { alias: 'x', kind: 'local_file', path: nowhere, writable: true, on_missing: 'create' }), 'FILE_NOT_FOUND');
  assert.ok(e.message.startsWith(`Parent directory of attach path '${nowhere}' does not exist: `), e.message);
  assert.ok(!existsSync(path.join(state, 'missing-dir')));
  const missing = path.join(dbs, 'none.orvan');
  failed(await call(client, 'attach_database', { alias: 'x', kind: 'local_file', path: missing }), 'FILE_NOT_FOUND',
    `Cannot resolve attach path '${missing}': No such file or directory`);
  const fifo = path.join(dbs, 'pipe');
  execFileSync('mkfifo', [fifo]);
  failed(await call(client, 'attach_database', { alias: 'x', kind: 'local_file', path: fifo }), 'INVALID_ARGUMENT');
  // A link into a sibling folder whose name shares a prefix is followed to its target.
  ok(await call(client, 'attach_database',
    { alias: 'other', kind: 'local_file', path: path.join(state, 'dbs-other', 'o.orvan'), writable: true, on_missing: 'create' }));
  ok(await call(client, 'detach_database', { alias: 'other' }));
  symlinkSync(path.join(state, 'dbs-other', 'o.orvan'), path.join(dbs, 'link.orvan'));
  const linked = ok(await call(client, 'attach_database', { alias: 'linked', kind: 'local_file', path: path.join(dbs, 'link.orvan') }));
  assert.equal(linked.source.path, path.join(state, 'dbs-other', 'o.orvan'));
  assert.equal(linked.writable, false);
  ok(await call(client, 'detach_database', { alias: 'linked' }));
  assert.deepEqual(ok(await call(client, 'detach_database', { alias: 'Never' })), { alias: 'Never', detached: false });
}

async function catalogChecks(client) {
  ok(await call(client, 'execute', { sql: ['CREATE TABLE orders AS SELECT * FROM range(5) r(id)'], database: 'sales' }));
  const catalog = await rows(client, 'SELECT table_name, load_tool, row_count FROM sales.public._table_catalog');
  assert.deepEqual(catalog, [{ table_name: 'orders', load_tool: 'unknown', row_count: 5 }]);
  const meta = ok(await call(client, 'set_table_metadata', { table: 'orders', notes: "O'Brien's", database: 'Sales' }));
  assert.deepEqual(Object.keys(meta), ['table_name', 'source_url', 'source_description', 'purpose', 'load_tool',
    'load_params', 'license', 'loaded_at', 'last_refreshed_at', 'row_count', 'notes', 'created_by', 'last_modified_by', 'data_url']);
  assert.equal(meta.notes, "O'Brien's");
  assert.match(meta.loaded_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00$/);
  failed(await call(client, 'set_table_metadata', { table: 'orders', database: 'sales' }), 'EMPTY_DATA');
  failed(await call(client, 'set_table_metadata', { table: 'nope', notes: 'x', database: 'sales' }), 'TABLE_NOT_FOUND');

  // The persistent catalog: a renamed table keeps its metadata, a dropped one disappears.
  ok(await call(client, 'execute', { sql: ['CREATE TABLE p1 AS SELECT * FROM range(42) r(x)'], database: 'persistent' }));
  ok(await call(client, 'execute', { sql: ['CREATE TABLE p2 AS SELECT 1 AS x'], database: 'persistent' }));
  ok(await call(client, 'set_table_metadata', { table: 'p1', purpose: 'kept' }));
  ok(await call(client, 'execute', { sql: ['ALTER TABLE p1 RENAME TO p1_renamed'], database: 'persistent' }));
  ok(await call(client, 'execute', { sql: ['DROP TABLE p2'], database: 'persistent' }));
  const persisted = await rows(client, 'SELECT table_name, purpose FROM persistent.public._table_catalog ORDER BY table_name');
  assert.deepEqual(persisted, [{ table_name: 'p1_renamed', purpose: 'kept' }]);
  const cleared = ok(await call(client, 'set_table_metadata', { table: 'p1_renamed', purpose: '' }));
  assert.equal(cleared.purpose, null);
}

async function readOnlyAttachment(client) {
  ok(await call(client, 'detach_database', { alias: 'SALES' }));
  const ro = ok(await call(client, 'attach_database', { alias: 'ro', kind: 'local_file', path: path.join(dbs, 'sales.orvan') }));
  assert.equal(ro.writable, false);
  assert.equal(ro.tables_visible, 2);
  assert.equal((await rows(client, 'SELECT COUNT(*) AS n FROM ro.public.orders'))[0].n, 5);
  for (const sql of ['INSERT INTO ro.public.orders VALUES (9)', 'DELETE FROM ro.public.orders',
    'DROP TABLE ro.public.orders', 'CREATE TABLE ro.public.z AS SELECT 1 AS a', 'UPDATE ro.public.orders SET id = 0']) {
    const err = failed(await call(client, 'execute', { sql: [sql] }));
    assert.ok(/read-only/.test(err.message), `${sql}: ${err.message}`);
  }
  failed(await call(client, 'execute', { sql: ['INSERT INTO orders VALUES (9)'], database: 'ro' }), 'INVALID_ARGUMENT');
  failed(await call(client, 'copy_query', { sql: 'SELECT 1 AS a', target_table: 't', mode: 'create', target_database: 'RO' }),
    'INVALID_ARGUMENT', "target_database 'ro' was attached read-only. Re-attach with writable:true to use it as a copy target.");
  failed(await call(client, 'set_table_metadata', { table: 'orders', notes: 'x', database: 'ro' }), 'INVALID_ARGUMENT');
  assert.equal((await rows(client, 'SELECT COUNT(*) AS n FROM ro.public.orders'))[0].n, 5);
}

async function copyChecks(client) {
  const first = ok(await call(client, 'copy_query', { sql: 'SELECT id FROM ro.public.orders', target_table: 'copied', mode: 'create' }));
  assert.deepEqual(Object.keys(first), ['target_table', 'target_database', 'mode', 'row_count', 'stats']);
  assert.equal(first.target_database, 'local');
  assert.equal(first.row_count, 5);
  assert.deepEqual(Object.keys(first.stats), ['operation', 'elapsed_ms']);
  failed(await call(client, 'copy_query', { sql: 'SELECT 1 AS id', target_table: 'copied', mode: 'create' }), 'INVALID_ARGUMENT',
    "Target 'copied' already exists. Use mode='append' to add rows or mode='replace' to drop and recreate.");
  failed(await call(client, 'copy_query', { sql: 'SELECT 1 AS id', target_table: 'absent', mode: 'append' }), 'INVALID_ARGUMENT');
  failed(await call(client, 'copy_query', { sql: 'SELECT 1', target_table: 'x', mode: 'CREATE' }), 'INVALID_ARGUMENT',
    "copy_query mode 'CREATE' is not supported. Use 'create', 'append', or 'replace'.");
  for (const sql of ['SHOW TABLES', 'EXPLAIN SELECT 1', 'INSERT INTO copied VALUES (1)'])
    failed(await call(client, 'copy_query', { sql, target_table: 'x', mode: 'create' }), 'SQL_ERROR');
  failed(await call(client, 'copy_query', { sql: 'SELECT 1 AS a', target_table: 'x', mode: 'create', target_database: 'persistent' }),
    'INVALID_ARGUMENT', "target_database 'persistent' is not attached. Call attach_database first.");
  assert.equal(ok(await call(client, 'copy_query', { sql: 'SELECT 100 AS id', target_table: 'copied', mode: 'append' })).row_count, 6);
  // A replacement whose query fails at run time leaves the former table with its rows.
  failed(await call(client, 'copy_query', { sql: "SELECT CAST('x' || id AS INTEGER) AS id FROM copied", target_table: 'copied', mode: 'replace' }));
  assert.equal((await rows(client, 'SELECT COUNT(*) AS n FROM copied'))[0].n, 6);
  assert.equal(ok(await call(client, 'copy_query', { sql: 'SELECT 1 AS id', target_table: 'copied', mode: 'replace' })).row_count, 1);
  assert.deepEqual(await rows(client, 'SELECT id FROM copied'), [{ id: 1 }]);
  const recorded = await rows(client, "SELECT load_tool, row_count FROM persistent.public._table_catalog WHERE table_name = 'copied'");
  assert.deepEqual(recorded, [{ load_tool: 'copy_query', row_count: 1 }]);

  // Temporary attachments, into a writable attachment, replace there too.
  const target = path.join(dbs, 'target.orvan');
  ok(await call(client, 'attach_database', { alias: 'tgt', kind: 'local_file', path: target, writable: true, on_missing: 'create' }));
  const temp = path.join(dbs, 'temp.orvan');
  ok(await call(client, 'attach_database', { alias: 'mk', kind: 'local_file', path: temp, writable: true, on_missing: 'create' }));
  ok(await call(client, 'execute', { sql: ['CREATE TABLE src AS SELECT * FROM range(3) r(v)'], database: 'mk' }));
  ok(await call(client, 'detach_database', { alias: 'mk' }));
  for (const mode of ['create', 'replace', 'append']) {
    const res = ok(await call(client, 'copy_query', {
      sql: 'SELECT v FROM tmp.public.src', target_table: 'landed', mode, target_database: 'TGT',
      temp_attach: [{ alias: 'Tmp', kind: 'local_file', path: temp }],
    }));
    assert.equal(res.target_database, 'tgt');
    assert.equal(res.row_count, mode === 'append' ? 6 : 3);
  }
  const listed = ok(await call(client, 'list_attached_databases', {}));
  assert.deepEqual(listed.attachments.map((a) => a.alias), ['ro', 'tgt']);
  failed(await call(client, 'copy_query', {
    sql: 'SELECT 1 AS a', target_table: 'x', mode: 'create',
    temp_attach: [{ alias: 'tmp', kind: 'local_file', path: temp }, { alias: 'ro', kind: 'local_file', path: temp }],
  }), 'INVALID_ARGUMENT', "Alias 'ro' is already in use. Detach it first or pick a different alias.");
  assert.deepEqual(ok(await call(client, 'list_attached_databases', {})).attachments.map((a) => a.alias), ['ro', 'tgt']);
  const tables = await rows(client, "SELECT tablename FROM tgt.pg_catalog.pg_tables WHERE schemaname = 'public' ORDER BY tablename");
  assert.deepEqual(tables.map((t) => t.tablename), ['_table_catalog', 'landed']);
}

async function savedQueries(client) {
  const saved = ok(await call(client, 'save_query', { name: 'top orders', sql: 'SELECT id FROM copied ORDER BY id', description: "it's" }));
  assert.deepEqual(Object.keys(saved), ['saved', 'name', 'resources', 'created_at']);
  assert.deepEqual(saved.resources, ['orvan://queries/top orders/definition', 'orvan://queries/top orders/result']);
  assert.match(saved.created_at, /\+00:00$/);
  failed(await call(client, 'save_query', { name: 'top orders', sql: 'SELECT 2' }), 'INVALID_ARGUMENT');
  failed(await call(client, 'save_query', { name: 'w', sql: 'UPDATE copied SET id = 2' }), 'SQL_ERROR');
  failed(await call(client, 'save_query', { name: '', sql: 'SELECT 1' }), 'INVALID_ARGUMENT', 'Saved query name must not be empty.');
  ok(await call(client, 'save_query', { name: 'answer', sql: '/* c */ SELECT 42 AS answer' }));
  ok(await call(client, 'save_query', { name: 'explained', sql: 'EXPLAIN SELECT 1' }));
  assert.deepEqual(ok(await call(client, 'delete_query', { name: 'explained' })), { deleted: true, name: 'explained' });
  assert.deepEqual(ok(await call(client, 'delete_query', { name: 'explained' })), { deleted: false, name: 'explained' });
  const def = await readJson(client, 'orvan://queries/top orders/definition');
  assert.equal(def.sql, 'SELECT id FROM copied ORDER BY id');
  assert.equal(def.description, "it's");
  const result = await readJson(client, 'orvan://queries/top orders/result');
  assert.deepEqual(result.result, [{ id: 1 }]);
  // A stored text that writes is refused when it would run, however it got there.
  ok(await call(client, 'execute', {
    sql: ["INSERT INTO persistent.public._orvandb_saved_queries VALUES ('sneaky', 'DROP TABLE copied', NULL, TIMESTAMP '2025-03-01 12:00:00')"],
  }));
  const refused = await readJson(client, 'orvan://queries/sneaky/result');
  assert.equal(refused.error.code, 'SQL_ERROR', JSON.stringify(refused));
  assert.deepEqual(await rows(client, 'SELECT id FROM copied'), [{ id: 1 }]);
  ok(await call(client, 'delete_query', { name: 'sneaky' }));
}

async function lostEngine(client) {
  const gone = path.join(dbs, 'gone.orvan');
  ok(await call(client, 'attach_database', { alias: 'gone', kind: 'local_file', path: gone, writable: true, on_missing: 'create' }));
  const before = ok(await call(client, 'list_attached_databases', {})).attachments;
  const children = engineChildren(client.transport.pid);
  assert.equal(children.length, 1);
  process.kill(children[0], 'SIGKILL');
  await sleep(200);
  rmSync(gone);
  failed(await call(client, 'query', { sql: 'SELECT 1' }), 'CONNECTION_LOST');
  const after = ok(await call(client, 'list_attached_databases', {})).attachments;
  assert.deepEqual(after.map((a) => a.alias), ['ro', 'tgt']);
  assert.equal(after[0].attached_at, before[0].attached_at);
  assert.equal(after[0].writable, false);
  assert.ok(!existsSync(gone));
  // Still read-only after the replay.
  failed(await call(client, 'execute', { sql: ['DELETE FROM ro.public.orders'] }));
  assert.equal((await rows(client, 'SELECT COUNT(*) AS n FROM ro.public.orders'))[0].n, 5);
}

async function statusChecks(client) {
  const status = ok(await call(client, 'status', {}));
  assert.equal(status.has_persistent, true);
  assert.equal(status.persistent_path, persistent);
  assert.equal(status.orvan_api_version, '0.5.5.rcdbcd8e6');
  assert.equal(typeof status.disk_usage_bytes, 'number');
  assert.deepEqual(status.engine, { mode: 'local', orvand_endpoint: status.engine.orvand_endpoint, daemon_health_port: null });
}

async function restart() {
  const client = await connect(['--no-daemon', '--persistent-db', persistent]);
  const { resources } = await client.listResources();
  assert.ok(resources.some((r) => r.uri === 'orvan://queries/top orders/definition'), JSON.stringify(resources));
  assert.equal((await readJson(client, 'orvan://queries/top orders/definition')).description, "it's");
  assert.deepEqual((await readJson(client, 'orvan://queries/answer/result')).result, [{ answer: 42 }]);
  await client.close();
}

async function ephemeral() {
  const client = await connect(['--no-daemon', '--ephemeral-only'], { withEngine: false });
  ok(await call(client, 'save_query', { name: 'mem', sql: 'SELECT 1 AS one' }));
  const { resources } = await client.listResources();
  assert.ok(resources.some((r) => r.uri === 'orvan://queries/mem/definition'));
  assert.equal((await readJson(client, 'orvan://queries/mem/definition')).sql, 'SELECT 1 AS one');
  assert.deepEqual(ok(await call(client, 'delete_query', { name: 'mem' })), { deleted: true, name: 'mem' });
  await client.close();
  const again = await connect(['--no-daemon', '--ephemeral-only']);
  ok(await call(again, 'save_query', { name: 'mem2', sql: 'SELECT 2 AS two' }));
  assert.deepEqual((await readJson(again, 'orvan://queries/mem2/result')).result, [{ two: 2 }]);
  failed(await call(again, 'set_table_metadata', { table: 't', notes: 'x' }), 'READ_ONLY_VIOLATION',
    'set_table_metadata is unavailable in --ephemeral-only mode because the catalog has nowhere durable to live.');
  await again.close();
  const third = await connect(['--no-daemon', '--ephemeral-only']);
  const { resources: none } = await third.listResources();
  assert.ok(!none.some((r) => r.uri.startsWith('orvan://queries/')));
  await third.close();
}

async function main() {
  const client = await connect(['--no-daemon', '--persistent-db', persistent]);
  await attachChecks(client);
  await catalogChecks(client);
  await readOnlyAttachment(client);
  await copyChecks(client);
  await savedQueries(client);
  await lostEngine(client);
  await statusChecks(client);
  await client.close();
  await restart();
  await ephemeral();
}

finish(main, state);
