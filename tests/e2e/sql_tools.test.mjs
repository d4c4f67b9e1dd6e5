// The SQL tools, resources and prompts end to end: the MCP TypeScript SDK as
// the client, the real engine stand-in behind the server.
import assert from 'node:assert/strict';
import path from 'node:path';

import { call, connect as connectTo, engineChildren, failed, finish, makeState, ok, require, sleep } from './support.mjs';

const { McpError, ResourceUpdatedNotificationSchema } = require('@modelcontextprotocol/sdk/types.js');

const state = makeState('rz-sql-');
const persistent = path.join(state, 'ws.orvan');

const connect = (args, options = {}) => connectTo(state, args, { name: 'e2e-sql', ...options });

// The JSON answer of `query`: its second text item.
async function query(client, sql, extra = {}) {
  const result = await call(client, 'query', { sql, ...extra });
  assert.notEqual(result.isError, true, JSON.stringify(result));
  assert.equal(result.structuredContent, undefined);
  assert.equal(result.content.length, 2);
  return JSON.parse(result.content[1].text);
}

async function queryAndExecute(client) {
  const one = await call(client, 'query', { sql: 'SELECT 1 AS x' });
  assert.equal(one.content.length, 2);
  assert.ok(one.content[0].text.startsWith('```sql\n'), one.content[0].text);
  assert.ok(one.content[0].text.endsWith('\n```'));
  const answer = JSON.parse(one.content[1].text);
  assert.deepEqual(answer.result, [{ x: 1 }]);
  assert.deepEqual(Object.keys(answer.stats),
    ['operation', 'rows_returned', 'rows_scanned', 'elapsed_ms', 'result_size_bytes', 'tables_touched', 'scan_rate_rows_sec']);
  assert.equal(answer.stats.operation, 'query');
  assert.equal(answer.stats.rows_returned, 1);
  assert.equal(answer.stats.result_size_bytes, JSON.stringify([{ x: 1 }]).length);

  const commented = await query(client, '-- a note\n  select 2 as y');
  assert.deepEqual(commented.result, [{ y: 2 }]);
  // The echo lays out what the engine runs: a nested comment stays one
  // comment, the code inside it is not laid out as code.
  const nested = await call(client, 'query', { sql: 'select 3 as z /* a /* b */ from t where */' });
  assert.equal(nested.content[0].text, '```sql\nSELECT\n  3 AS z /* a /* b */ from t where */\n```');
  assert.deepEqual(JSON.parse(nested.content[1].text).result, [{ z: 3 }]);
  assert.equal((await query(client, 'SELECT 1 WHERE false')).stats.result_size_bytes, 2);

  const refused = failed(await call(client, 'query', { sql: 'INSERT INTO t VALUES (1)' }), 'SQL_ERROR');
  assert.equal(refused.message,
    'The query tool only accepts read-only SQL (SELECT, WITH, EXPLAIN, SHOW, VALUES). Use the execute tool for DDL/DML.');
  // The engine takes any letter in a dollar quote's tag: the quote inside
  // hides nothing, and the DROP after it is seen.
  const hidden = failed(await call(client, 'query', { sql: "SELECT $é$ ' $é$ AS a; DROP TABLE t; --'" }), 'SQL_ERROR');
  assert.equal(hidden.message, refused.message);
  const typo = failed(await call(client, 'query', { sql: 'SELEC 1' }), 'SQL_ERROR');
  assert.equal(typeof typo.suggestion, 'string');

  const exact = await query(client, 'SELECT * FROM generate_series(1, 10000) AS g(v)');
  assert.equal(exact.result.length, 10000);
  assert.equal(exact.truncated, undefined);
  const over = await query(client, 'SELECT * FROM generate_series(1, 10001) AS g(v)');
  assert.equal(over.result.length, 10000);
  assert.deepEqual(Object.keys(over), ['result', 'stats', 'truncated', 'total_rows', 'rows_returned', 'hint']);
  assert.equal(over.total_rows, 10001);
  assert.equal(over.rows_returned, 10000);
  assert.equal(over.stats.rows_returned, 10000);
  assert.equal(over.hint,
    'Result set has 10001 rows; only the first 10000 are shown. Add a LIMIT clause, aggregate with GROUP BY, or use the `export` tool to write the full result to a file.');

  // Statement-list checks, before any engine work.
  const empty = failed(await call(client, 'execute', { sql: [] }), 'INVALID_ARGUMENT');
  assert.equal(empty.message, '`sql` must be a non-empty array of SQL statements.');
  const blank = failed(await call(client, 'execute', { sql: ['CREATE TABLE a (x INT)', '  -- nothing\n'] }), 'INVALID_ARGUMENT');
  assert.equal(blank.message, '`sql[1]` is empty or contains only whitespace/comments.');
  const read = failed(await call(client, 'execute', { sql: ['SELECT 1'] }), 'SQL_ERROR');
  assert.equal(read.message, '`sql[0]` is a read-only statement; the `execute` tool is for DDL/DML.');
  const tx = failed(await call(client, 'execute', { sql: ['BEGIN', 'INSERT INTO t VALUES (1)'] }), 'INVALID_ARGUMENT');
  assert.ok(tx.message.startsWith('`sql[0]` is a transaction-control statement'));
  const mixed = failed(await call(client, 'execute', { sql: ['CREATE TABLE a (x INT)', 'INSERT INTO a VALUES (1)'] }), 'INVALID_ARGUMENT');
  assert.ok(mixed.message.startsWith('Cannot mix DDL'));
  const ddl2 = failed(await call(client, 'execute', { sql: ['CREATE TABLE a (x INT)', 'CREATE TABLE b (x INT)'] }), 'INVALID_ARGUMENT');
  assert.equal(ddl2.message, 'Multi-statement DDL batches are not supported.');
  await assert.rejects(call(client, 'execute', { sql: 'CREATE TABLE a (x INT)' }), McpError);

  const created = ok(await call(client, 'execute', { sql: ['CREATE TABLE t (id INTEGER, name TEXT)'] }));
  assert.deepEqual(Object.keys(created), ['statements', 'affected_rows', 'per_statement', 'stats']);
  assert.equal(created.statements, 1);
  assert.equal(created.stats.operation, 'command');
  assert.deepEqual(Object.keys(created.per_statement[0]), ['sql', 'affected_rows', 'elapsed_ms']);

  const batch = ok(await call(client, 'execute', {
    sql: ["INSERT INTO t VALUES (1, 'a')", "INSERT INTO t VALUES (2, 'b'), (3, 'c')"],
  }));
  assert.equal(batch.statements, 2);
  assert.equal(batch.affected_rows, 3);
  assert.equal(batch.stats.operation, 'transaction');

  // A failure at the second statement leaves nothing of the first.
  const broken = failed(await call(client, 'execute', {
    sql: ["INSERT INTO t VALUES (4, 'd')", 'INSERT INTO missing_table VALUES (1)', "INSERT INTO t VALUES (5, 'e')"],
  }), 'SQL_ERROR');
  assert.ok(broken.message.startsWith('statement 2 of 3 failed: '), broken.message);
  assert.ok(broken.suggestion.includes('All previous statements in this batch were rolled back.'));
  assert.deepEqual((await query(client, 'SELECT count(*) AS n FROM t')).result, [{ n: 3 }]);
}

async function describeSampleStatus(client) {
  const described = ok(await call(client, 'describe', {}));
  assert.deepEqual(described.tables.map((t) => t.name), ['t']);
  assert.equal(described.tables[0].row_count, 3);
  const one = ok(await call(client, 'describe', { table: 't' }));
  assert.equal(one.tables.length, 1);
  failed(await call(client, 'describe', { table: 'nope' }), 'TABLE_NOT_FOUND');
  // A name no table can have is the caller's mistake.
  failed(await call(client, 'describe', { table: 'n'.repeat(10000) }), 'INVALID_ARGUMENT',
    /identifier limit/);

  const sample = ok(await call(client, 'sample', { table: 't' }));
  assert.deepEqual(Object.keys(sample), ['table', 'row_count', 'sample_size', 'schema', 'rows', 'stats']);
  assert.equal(sample.row_count, 3);
  assert.equal(sample.sample_size, 3);
  assert.equal(sample.stats.operation, 'sample');
  assert.equal(ok(await call(client, 'sample', { table: 't', n: 0 })).sample_size, 1);
  const missing = failed(await call(client, 'sample', { table: 'nope' }), 'TABLE_NOT_FOUND');
  assert.equal(missing.message, "Table 'nope' does not exist");
  await assert.rejects(call(client, 'sample', { table: 't', n: -1 }), McpError);

  const status = ok(await call(client, 'status', {}));
  assert.equal(status.engine_busy, false);
  assert.equal(status.table_count, 1);
  assert.equal(status.total_rows, 3);
  assert.equal(status.has_persistent, true);
  assert.equal(status.persistent_path, persistent);
  assert.equal(status.engine.mode, 'local');
  assert.equal(status.orvan_api_version, '0.5.5.rcdbcd8e6');
  assert.equal(status.read_only, false);
  assert.deepEqual(status.attachments, []);
  assert.deepEqual(Object.keys(status).slice(-4), ['engine_busy', 'watchers', 'read_only', 'attachments']);

  assert.deepEqual(ok(await call(client, 'list_attached_databases', {})), { attachments: [] });

  // While a long query holds the engine, status answers at once without it.
  const long = call(client, 'query', {
    sql: 'SELECT count(*) AS n FROM generate_series(1, 10000) AS a(v), generate_series(1, 10000) AS b(w) WHERE (a.v * b.w) % 7 = 3',
  });
  await sleep(100);
  const busy = ok(await call(client, 'status', {}));
  assert.equal(busy.engine_busy, true);
  assert.equal(busy.has_persistent, true);
  assert.equal((await long).isError, false);

  const readme = await call(client, 'get_readme', {});
  assert.equal(readme.structuredContent, undefined);
  assert.equal(readme.content.length, 1);
  assert.ok(readme.content[0].text.startsWith('# OrvanDB MCP\n\n## What this is\n'));
  assert.equal((await call(client, 'get_readme', {})).content[0].text, readme.content[0].text);
}

async function resourcesAndPrompts(client) {
  const { resources } = await client.listResources();
  const uris = resources.map((r) => r.uri);
  for (const form of ['schema', 'sample', 'csv-sample']) assert.ok(uris.includes(`orvan://tables/t/${form}`), form);

  const schema = JSON.parse((await client.readResource({ uri: 'orvan://tables/t/schema' })).contents[0].text);
  assert.equal(schema.name, 't');
  const csv = (await client.readResource({ uri: 'orvan://tables/t/csv-sample' })).contents[0];
  assert.equal(csv.mimeType, 'text/csv');
  assert.equal(csv.text, 'id,name\n1,a\n2,b\n3,c\n');
  const readme = (await client.readResource({ uri: 'orvan://readme' })).contents[0];
  assert.equal(readme.mimeType, 'text/markdown');
  assert.ok(readme.text.includes('- Tables: **1**\n\n## Tables\n'), readme.text);
  assert.ok(readme.text.includes('| `t` | 3 | `id` INTEGER, `name` TEXT |') || readme.text.includes('| `t` | 3 |'), readme.text);
  const ws = JSON.parse((await client.readResource({ uri: 'orvan://workspace' })).contents[0].text);
  assert.equal(ws.table_count, 1);
  await assert.rejects(client.readResource({ uri: 'orvan://tables/t/schema/' }), (e) => e.code === -32602);
  await assert.rejects(client.readResource({ uri: 'orvan://Tables/t/schema' }), (e) => e.code === -32602);

  // Subscribers hear of a change.
  const updates = [];
  client.setNotificationHandler(ResourceUpdatedNotificationSchema, (n) => updates.push(n.params.uri));
  await client.subscribeResource({ uri: 'orvan://tables' });
  ok(await call(client, 'execute', { sql: ["INSERT INTO t VALUES (9, 'z')"] }));
  for (let i = 0; i < 50 && updates.length === 0; i++) await sleep(20);
  assert.deepEqual(updates, ['orvan://tables']);

  for (const [name, args] of [
    ['analyze-table', { table: 't' }],
    ['data-quality', { table: 't' }],
    ['suggest-queries', { table: 't', goal: 'top names' }],
    ['compare-tables', { table_a: 't', table_b: 't' }],
  ]) {
    const prompt = await client.getPrompt({ name, arguments: args });
    assert.ok(prompt.messages.length >= 1, name);
    assert.ok(prompt.messages[0].content.text.includes('```json\n'), name);
    assert.ok(prompt.messages[0].content.text.includes('"row_count": 4'), name);
  }
  const absent = await client.getPrompt({ name: 'data-quality', arguments: { table: 'nope' } });
  assert.ok(absent.messages[0].content.text.includes(
    "(Could not load table context: [TableNotFound] Table 'nope' does not exist)"), absent.messages[0].content.text);
}

async function lostEngine(client) {
  ok(await call(client, 'execute', { sql: ['CREATE TABLE kept (v INTEGER)'], database: 'persistent' }));
  ok(await call(client, 'execute', { sql: ['INSERT INTO kept VALUES (7)'], database: 'persistent' }));
  const children = engineChildren(client.transport.pid);
  assert.equal(children.length, 1, `engine children: ${children}`);
  process.kill(children[0], 'SIGKILL');
  await sleep(200);
  failed(await call(client, 'query', { sql: 'SELECT 1' }), 'CONNECTION_LOST');
  assert.deepEqual((await query(client, 'SELECT 1 AS x')).result, [{ x: 1 }]);
  assert.deepEqual(ok(await call(client, 'describe', {})).tables, []);
  assert.deepEqual((await query(client, 'SELECT v FROM kept', { database: 'persistent' })).result, [{ v: 7 }]);
  const fresh = engineChildren(client.transport.pid);
  assert.equal(fresh.length, 1);
  assert.notEqual(fresh[0], children[0]);
}

async function readOnly() {
  const client = await connect(['--no-daemon', '--persistent-db', persistent, '--read-only']);
  const { tools } = await client.listTools();
  const sample = { string: 'x', boolean: true, integer: 1, number: 1, array: ['x'], object: {} };
  const writing = ['execute', 'load_file', 'load_files', 'load_data', 'load_iceberg', 'copy_query',
    'save_query', 'delete_query', 'set_table_metadata', 'watch_directory', 'attach_database'];
  for (const name of writing) {
    const tool = tools.find((t) => t.name === name);
    const args = {};
    for (const key of tool.inputSchema.required ?? []) {
      const prop = tool.inputSchema.properties[key] ?? {};
      const type = Array.isArray(prop.type) ? prop.type[0] : prop.type;
      args[key] = prop.enum ? prop.enum[0] : sample[type] ?? 'x';
    }
    if (name === 'execute') args.sql = ['CREATE TABLE ro (x INT)'];
    if (name === 'load_files') args.files = [{ table: 'x', path: '/tmp/x.csv' }];
    if (name === 'attach_database') args.writable = true;
    const result = await call(client, name, args);
    const error = failed(result, 'READ_ONLY_VIOLATION');
    const op = name === 'attach_database' ? 'attach_database(writable)' : name;
    assert.equal(error.message, `Operation '${op}' is not permitted in read-only mode`);
  }
  assert.deepEqual((await query(client, 'SELECT v FROM kept', { database: 'persistent' })).result, [{ v: 7 }]);
  assert.equal(ok(await call(client, 'status', {})).read_only, true);
  await client.close();
}

async function noEngine() {
  // Without an engine server the status still answers, from the session alone.
  const client = await connect(['--no-daemon', '--ephemeral-only'], { withEngine: false });
  const status = ok(await call(client, 'status', {}));
  assert.deepEqual(Object.keys(status), ['engine_busy', 'orvand_running', 'persistent_path', 'has_persistent',
    'engine', 'orvan_api_version', 'watchers', 'read_only', 'attachments']);
  assert.equal(status.engine_busy, true);
  assert.equal(status.persistent_path, null);
  assert.deepEqual(status.engine, { mode: 'local', orvand_endpoint: null, daemon_health_port: null });
  const readme = await call(client, 'get_readme', {});
  assert.ok(readme.content[0].text.startsWith('# OrvanDB MCP'));
  await client.close();
}

async function main() {
  const client = await connect(['--no-daemon', '--persistent-db', persistent]);
  await queryAndExecute(client);
  await describeSampleStatus(client);
  await resourcesAndPrompts(client);
  await lostEngine(client);
  await client.close();
  await readOnly();
  await noEngine();
}

finish(main, state);
