// The load tools end to end: load_file, load_data, query_data and query_file
// through the MCP TypeScript SDK client, the real engine stand-in behind the
// server.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import {readdirSync, writeFileSync} from 'node:fs';
import path from 'node:path';

import {call, connect as connectTo, failed, finish, makeState, ok, require, rows, sleep} from './support.mjs';

const {
  ResourceUpdatedNotificationSchema,
  ResourceListChangedNotificationSchema,
} = require('@modelcontextprotocol/sdk/types.js');

const state = makeState('rz-load-');
const persistent = path.join(state, 'ws.orvan');
const data = path.join(state, 'data');
execFileSync('mkdir', ['-p', data]);
const file = (name, text) => {
  const p = path.join(data, name);
  writeFileSync(p, text);
  return p;
};

const connect = (args) => connectTo(state, args, {name: 'e2e-load'});

const describeColumns = async (client, table) =>
    ok(await call(client, 'describe', {table})).tables[0].columns.map((c) => [c.name, c.type]);
const statsKeys = [
  'operation', 'rows', 'elapsed_ms', 'bytes_read', 'bytes_stored', 'schema_inference_ms', 'table',
  'file_format'
];

async function loadCsvFile(client, notes) {
  const sales = file(
      'sales.csv',
      'id,amount,name,day,big,flag\n1,2.5,a,2024-01-15,3000000000,true\n2,3,"b, quoted",2024-01-16,1,false\n3,,c,2024-01-17,2,true\n');
  const first = ok(await call(client, 'load_file', {table: 'sales', path: sales}));
  assert.deepEqual(Object.keys(first), ['rows', 'schema', 'stats']);
  assert.equal(first.rows, 3);
  assert.deepEqual(first.schema.map((c) => [c.name, c.type, c.nullable]), [
    ['id', 'INT', true], ['amount', 'DOUBLE PRECISION', true], ['name', 'TEXT', true],
    ['day', 'DATE', true], ['big', 'BIGINT', true], ['flag', 'BOOL', true]
  ]);
  assert.deepEqual(Object.keys(first.stats).slice(0, statsKeys.length), statsKeys);
  assert.equal(first.stats.operation, 'load_file');
  assert.equal(first.stats.file_format, 'csv');
  assert.equal(first.stats.table, 'sales');
  assert.equal(first.stats.rows, 3);
  assert.equal(first.stats.bytes_stored, 0);
  assert.ok(first.stats.bytes_read > 50);
  assert.deepEqual(await describeColumns(client, 'sales'), [
    ['id', 'INTEGER'], ['amount', 'DOUBLE PRECISION'], ['name', 'TEXT'], ['day', 'DATE'],
    ['big', 'BIGINT'], ['flag', 'BOOLEAN']
  ]);
  assert.deepEqual(
      await rows(client, 'SELECT name FROM sales WHERE id = 2'), [{name: 'b, quoted'}]);
  for (let i = 0; i < 50 && !notes.listChanged; i++) await sleep(20);
  assert.ok(notes.updated.includes('orvan://tables/sales/schema'), JSON.stringify(notes));
  assert.ok(notes.listChanged > 0);

  // Append keeps the table and adds the rows; replace starts over.
  assert.equal(
      ok(await call(client, 'load_file', {table: 'sales', path: sales, mode: 'append'})).rows, 3);
  assert.deepEqual(await rows(client, 'SELECT count(*) AS n FROM sales'), [{n: 6}]);
  // A mode the tool does not know is refused, never taken for a replace.
  failed(await call(client, 'load_file', {table: 'sales', path: sales, mode: 'Append'}),
         'INVALID_ARGUMENT',
         "load_file mode 'Append' is not supported. Use 'replace', 'append', or 'merge'.");
  assert.deepEqual(await rows(client, 'SELECT count(*) AS n FROM sales'), [{n: 6}]);
  ok(await call(client, 'load_file', {table: 'sales', path: sales}));
  assert.deepEqual(await rows(client, 'SELECT count(*) AS n FROM sales'), [{n: 3}]);

  // Overrides: the text is kept upper-cased, the engine reports its own name.
  const typed = ok(await call(
      client, 'load_file',
      {table: 'typed', path: sales, schema: '{"id": " bigint ", "amount": "numeric(10, 2)"}'}));
  assert.deepEqual(typed.schema.slice(0, 2).map((c) => c.type), ['BIGINT', 'NUMERIC(10, 2)']);
  assert.deepEqual(
      (await describeColumns(client, 'typed')).slice(0, 2),
      [['id', 'BIGINT'], ['amount', 'NUMERIC(10, 2)']]);

  // A header only: TEXT columns, no rows. A later big value widens the column.
  assert.equal(
      ok(await call(client, 'load_file', {table: 'empty', path: file('empty.csv', 'x,y\n')})).rows,
      0);
  let wide = 'v\n';
  for (let i = 0; i < 2000; i++) wide += `${i}\n`;
  wide += '99999999999999999999\n';
  const widened =
      ok(await call(client, 'load_file', {table: 'wide', path: file('wide.csv', wide)}));
  assert.equal(widened.schema[0].type, 'NUMERIC(38,0)');
  assert.deepEqual(await describeColumns(client, 'wide'), [['v', 'NUMERIC(38, 0)']]);
}

async function mergeCsv(client) {
  const target = file('target.csv', 'id,amount\n1,10\n2,20\n3,30\n');
  ok(await call(client, 'load_file', {table: 'm', path: target}));
  const incoming = file('incoming.csv', 'id,amount,note\n2,200,new\n4,400,\n');
  const merged = ok(await call(
      client, 'load_file', {table: 'm', path: incoming, mode: 'merge', merge_key: 'id'}));
  assert.equal(merged.rows, 2);
  assert.equal(merged.stats.schema_changed, true);
  assert.equal(merged.stats.table, 'm');
  assert.deepEqual(merged.schema.map((c) => c.name), ['id', 'amount', 'note']);
  assert.deepEqual(await rows(client, 'SELECT id, amount, note FROM m ORDER BY id'), [
    {id: 1, amount: 10, note: null}, {id: 2, amount: 200, note: 'new'},
    {id: 3, amount: 30, note: null}, {id: 4, amount: 400, note: null}
  ]);

  // Key checks leave the target as it was and no temporary table behind.
  const before = await rows(client, 'SELECT * FROM m ORDER BY id');
  const missingKey = failed(
      await call(
          client, 'load_file', {table: 'm', path: incoming, mode: 'merge', merge_key: ['nope']}),
      'INVALID_ARGUMENT');
  assert.equal(missingKey.message, 'merge_key column \'nope\' is not in target table \'m\'');
  const typeClash = file('clash.csv', 'id,amount\nx,1\n');
  const clash = failed(
      await call(
          client, 'load_file', {table: 'm', path: typeClash, mode: 'merge', merge_key: 'id'}),
      'INVALID_ARGUMENT');
  assert.equal(
      clash.message,
      'merge_key column \'id\' type mismatch: target is INTEGER but incoming is TEXT. Use mode=replace or apply a schema override.');
  assert.deepEqual(await rows(client, 'SELECT * FROM m ORDER BY id'), before);
  assert.deepEqual(
      await rows(
          client,
          'SELECT count(*) AS n FROM pg_catalog.pg_tables WHERE tablename LIKE \'__orvandb_merge_%\''),
      [{n: 0}]);

  // Tool checks come first: a key without merge, merge without a key.
  assert.equal(
      failed(
          await call(client, 'load_file', {table: 'm', path: incoming, merge_key: 'id'}),
          'INVALID_ARGUMENT')
          .message,
      'merge_key is only valid with mode=merge');
  assert.equal(
      failed(
          await call(client, 'load_file', {table: 'm', path: incoming, mode: 'merge'}),
          'INVALID_ARGUMENT')
          .message,
      'mode=merge requires merge_key (a column name or list of column names)');
  assert.equal(
      failed(
          await call(
              client, 'load_file',
              {table: 'm', path: incoming, mode: 'merge', merge_key: ['id', '']}),
          'INVALID_ARGUMENT')
          .message,
      'merge_key must be a non-empty list of non-empty column names');

  // An insert that fails after the delete takes the delete back with it: the
  // target's NOT NULL column gets no value from the incoming rows.
  ok(await call(client, 'execute', { sql: ['CREATE TABLE nn (id INTEGER, amount INTEGER, extra TEXT NOT NULL)'] }));
  ok(await call(client, 'execute', { sql: ["INSERT INTO nn VALUES (2, 1, 'keep'), (3, 1, 'keep')"] }));
  failed(await call(client, 'load_file', { table: 'nn', path: target, mode: 'merge', merge_key: 'id' }), 'SQL_ERROR');
  assert.deepEqual(await rows(client, 'SELECT id, extra FROM nn ORDER BY id'), [{ id: 2, extra: 'keep' }, { id: 3, extra: 'keep' }]);
  assert.deepEqual(await rows(client, "SELECT count(*) AS n FROM pg_catalog.pg_tables WHERE tablename LIKE '__orvandb_merge_%'"), [{ n: 0 }]);

  // A merge into a missing table renames the temporary table.
  const created = ok(await call(
      client, 'load_file', {table: 'fresh', path: incoming, mode: 'merge', merge_key: ['id']}));
  assert.equal(created.stats.schema_changed, true);
  assert.deepEqual(await rows(client, 'SELECT count(*) AS n FROM fresh'), [{n: 2}]);
}

async function loadJsonFiles(client) {
  const array = file(
      'events.json',
      '  \n[{"b": 1, "a": "x", "o": {"k": [1]}}, {"a": "it\'s", "b": 2, "o": null}]');
  const j = ok(await call(client, 'load_file', {table: 'ev', path: array}));
  assert.equal(j.rows, 2);
  assert.equal(j.stats.file_format, 'json');
  assert.deepEqual(
      j.schema.map((c) => [c.name, c.type, c.nullable]),
      [['a', 'TEXT', false], ['b', 'INT', false], ['o', 'TEXT', true]]);
  assert.deepEqual(
      await rows(client, 'SELECT a, o FROM ev ORDER BY b'),
      [{a: 'x', o: '{"k":[1]}'}, {a: 'it\'s', o: null}]);
  const lines = file('events.data', '{"id": 1}\r\n\n{"id": 2, "x": true}\n');
  const l = ok(await call(client, 'load_file', {table: 'evl', path: lines}));
  assert.equal(l.stats.file_format, 'jsonl');
  assert.equal(l.rows, 2);
  assert.deepEqual(await describeColumns(client, 'evl'), [['id', 'INTEGER'], ['x', 'BOOLEAN']]);

  // Records picked out of a wrapped document.
  const wrapped = file(
      'wrapped.txt', JSON.stringify({content: [{text: JSON.stringify([{v: 1}, {v: 2}, {v: 3}])}]}));
  const picked = ok(await call(
      client, 'load_file', {table: 'picked', path: wrapped, json_extract_path: 'content.0.text'}));
  assert.equal(picked.rows, 3);
  assert.equal(picked.stats.file_format, 'json');
  assert.equal(picked.stats.operation, 'load_file');
  const walk = failed(
      await call(
          client, 'load_file', {table: 'picked', path: wrapped, json_extract_path: 'content.5'}),
      'SCHEMA_MISMATCH');
  assert.equal(
      walk.message,
      'json_extract_path \'content.5\': at segment \'5\' (after \'content\'): array index 5 out of bounds (length 1)');

  // JSON merge: one statement per record into the temporary table, then the merge.
  const more = file('more.json', '[{"a": "z", "b": 2, "o": null}]');
  const jm =
      ok(await call(client, 'load_file', {table: 'ev', path: more, mode: 'merge', merge_key: 'b'}));
  assert.equal(jm.rows, 1);
  assert.deepEqual(await rows(client, 'SELECT a FROM ev ORDER BY b'), [{a: 'x'}, {a: 'z'}]);
}

async function loadInline(client) {
  const csv = ok(await call(client, 'load_data', {table: 'inline', data: 'a,b\n1,x\n2,y\n'}));
  assert.equal(csv.rows, 2);
  assert.equal(csv.stats.operation, 'load_data');
  assert.equal(csv.stats.file_format, 'csv');
  assert.equal(csv.stats.warning, undefined);
  const json = ok(await call(
      client, 'load_data', {table: 'inline_j', data: ' [{"a": 1}, {"a": 2, "b": "q"}]'}));
  assert.equal(json.stats.file_format, 'json');
  assert.equal(json.rows, 2);
  // The temporary CSV file is gone after every load, failed ones included.
  failed(
      await call(
          client, 'load_data',
          {table: 'inline', data: 'a\nx\n', mode: 'append', schema: {a: 'INT'}}),
      'SCHEMA_MISMATCH');
  assert.deepEqual(readdirSync(state).filter((n) => n.startsWith('orvandb_mcp_csv_')), []);
  assert.equal(
      failed(
          await call(client, 'load_data', {table: 'inline', data: 'a\n1\n', mode: 'merge'}),
          'INVALID_ARGUMENT')
          .message,
      'merge mode requires merge_key (a column name or list of column names)');
  failed(
      await call(client, 'load_data', {table: 'inline', data: 'a\n1\n', format: 'CSV'}),
      'SCHEMA_MISMATCH');
  // A NUL in a JSON string is refused before anything is sent.
  const nul = failed(
      await call(client, 'load_data', {table: 'nul', data: '[{"a": "x\\u0000y"}]'}),
      'SCHEMA_MISMATCH');
  assert.ok(nul.message.startsWith('Invalid JSON array: '), nul.message);
  // Large inline text still loads, with the warning.
  const big = 'v\n' + ('x'.repeat(999) + '\n').repeat(50001);
  assert.ok(big.length > 50000000);
  const large = ok(await call(client, 'load_data', {table: 'large', data: big}));
  assert.equal(large.rows, 50001);
  assert.equal(
      large.stats.warning, 'Large inline data. Consider using load_file for better performance.');
  assert.deepEqual(readdirSync(state).filter((n) => n.startsWith('orvandb_mcp_csv_')), []);
}

async function queryOverData(client) {
  const before = ok(await call(client, 'describe', {})).tables.map((t) => t.name);
  const qd = ok(await call(client, 'query_data', {
    data: 'v,metadata\n1,a\n2,b\n',
    sql: 'SELECT sum(v) AS s, max(metadata) AS m, \'data\' AS lit FROM data'
  }));
  assert.deepEqual(Object.keys(qd), ['sql', 'result', 'stats']);
  assert.deepEqual(qd.result, [{s: 3, m: 'b', lit: 'data'}]);
  assert.ok(qd.stats.table.startsWith('_tmp_data_'), qd.stats.table);
  assert.ok(!qd.sql.includes('_tmp_'));
  const qj = ok(await call(
      client, 'query_data',
      {data: '[{"x": 1}, {"x": 5}]', table_name: 'sales', sql: 'SELECT max(x) AS top FROM sales'}));
  assert.deepEqual(qj.result, [{top: 5}]);
  assert.equal(qj.stats.file_format, 'json');
  const qf = ok(await call(
      client, 'query_file',
      {path: path.join(data, 'sales.csv'), sql: 'SELECT count(*) AS n FROM sales'}));
  assert.deepEqual(qf.result, [{n: 3}]);
  assert.equal(qf.stats.operation, 'load_file');
  const qx = ok(await call(client, 'query_file', {
    path: path.join(data, 'wrapped.txt'),
    json_extract_path: 'content.0.text',
    sql: 'SELECT sum(v) AS s FROM wrapped'
  }));
  assert.deepEqual(qx.result, [{s: 6}]);
  assert.equal(qx.stats.operation, 'query_file');
  // Failures leave no table behind; a writing statement is refused.
  failed(
      await call(client, 'query_data', {data: 'v\n1\n', sql: 'SELEC nope FROM data'}), 'SQL_ERROR');
  failed(await call(client, 'query_data', {data: 'v\n1\n', sql: 'DROP TABLE sales'}), 'SQL_ERROR');
  failed(
      await call(
          client, 'query_data', {data: 'v\n1\n', sql: 'SELECT 1 FROM data; DROP TABLE sales'}),
      'SQL_ERROR');
  assert.deepEqual(ok(await call(client, 'describe', {})).tables.map((t) => t.name), before);
}

async function errors(client) {
  const missing = failed(
      await call(client, 'load_file', {table: 'x', path: path.join(data, 'nope.csv')}),
      'FILE_NOT_FOUND');
  assert.ok(missing.message.startsWith('Cannot resolve data file path'), missing.message);
  assert.ok(missing.suggestion);
  const ragged = failed(
      await call(client, 'load_file', {table: 'x', path: file('ragged.csv', 'a,b\n1,2\n3\n')}),
      'SCHEMA_MISMATCH');
  assert.equal(
      ragged.message,
      'CSV parse error at row 2: CSV error: record 2 (line: 3, byte: 8): found record with 1 fields, but the previous record has 2 fields');
  assert.equal(ragged.suggestion, 'Retry with an explicit schema override');
  const badJson = failed(
      await call(client, 'load_file', {table: 'x', path: file('bad.json', '[{"a": 1},')}),
      'SCHEMA_MISMATCH');
  assert.ok(badJson.message.startsWith('Invalid JSON array: '), badJson.message);
  const badLine = failed(
      await call(client, 'load_file', {table: 'x', path: file('bad.jsonl', '{"a": 1}\n{"a": \n')}),
      'SCHEMA_MISMATCH');
  assert.ok(badLine.message.startsWith('Invalid JSON on line 2: '), badLine.message);
  const override = failed(
      await call(client, 'load_file', {
        table: 'x',
        path: path.join(data, 'sales.csv'),
        schema: {id: 'NUMERIC); DROP TABLE sales; --'}
      }),
      'SCHEMA_MISMATCH');
  assert.equal(
      override.message, 'Unknown type \'NUMERIC); DROP TABLE sales; --\' for column \'id\'');
  const unknownKey = failed(
      await call(
          client, 'load_file',
          {table: 'x', path: path.join(data, 'sales.csv'), schema: {ID: 'TEXT'}}),
      'SCHEMA_MISMATCH');
  assert.ok(
      unknownKey.message.startsWith(
          'Override key \'ID\' does not match any column. Known columns: ["id", '),
      unknownKey.message);
  // "NA" is a missing value for the load as for the inference; a cell the
  // engine refuses gets the advice of a TEXT override.
  let na = 'n\n';
  for (let i = 0; i < 5; i++) na += `${i}\n`;
  na += 'NA\n';
  const naFile = file('na.csv', na);
  ok(await call(client, 'load_file', {table: 'na_numbers', path: naFile}));
  assert.deepEqual(await rows(client, 'SELECT count(*) AS n, count(n) AS v FROM na_numbers'), [{n: 6, v: 5}]);
  const naErr = failed(
      await call(client, 'load_file', {table: 'sales', path: naFile, schema: {n: 'DATE'}}),
      'SCHEMA_MISMATCH');
  assert.ok(naErr.suggestion.includes('TEXT'), JSON.stringify(naErr));
  // The failed replace left the old table as it was.
  assert.deepEqual(await rows(client, 'SELECT count(*) AS n FROM sales'), [{n: 3}]);
  assert.equal(
      ok(await call(client, 'load_file', {table: 'na', path: naFile, schema: {n: 'TEXT'}})).rows,
      6);
  assert.deepEqual(await rows(client, "SELECT count(*) AS n FROM na WHERE n = 'NA'"), [{n: 1}]);
  // Not a regular file: refused before anything is opened.
  const fifo = path.join(data, 'pipe.csv');
  execFileSync('mkfifo', [fifo]);
  const piped =
      failed(await call(client, 'load_file', {table: 'x', path: fifo}), 'INVALID_ARGUMENT');
  assert.ok(piped.message.includes('is not a regular file or directory'), piped.message);
  const folder =
      failed(await call(client, 'load_file', {table: 'x', path: data}), 'FILE_NOT_FOUND');
  assert.equal(folder.message, 'Cannot read file: Is a directory');
  const folderJson = failed(
      await call(client, 'load_file', {table: 'x', path: data, json_extract_path: 'a'}),
      'FILE_NOT_FOUND');
  assert.equal(folderJson.message, `Cannot read file '${data}': Is a directory`);
  assert.equal(
      failed(await call(client, 'load_file', {table: 'x', path: 'rel.csv'}), 'INVALID_ARGUMENT')
          .message,
      'data file path \'rel.csv\' must be absolute');
}

async function readOnly() {
  const client = await connect(['--no-daemon', '--persistent-db', persistent, '--read-only']);
  failed(
      await call(
          client, 'load_file', {table: 'x', path: path.join(data, 'sales.csv'), merge_key: []}),
      'READ_ONLY_VIOLATION');
  const qd = ok(await call(client, 'query_data', {data: 'v\n4\n', sql: 'SELECT v FROM data'}));
  assert.deepEqual(qd.result, [{v: 4}]);
  await client.close();
}

async function main() {
  const client = await connect(['--no-daemon', '--persistent-db', persistent]);
  const notes = {updated: [], listChanged: 0};
  client.setNotificationHandler(
      ResourceUpdatedNotificationSchema, (n) => notes.updated.push(n.params.uri));
  client.setNotificationHandler(ResourceListChangedNotificationSchema, () => {
    notes.listChanged += 1;
  });
  await client.subscribeResource({uri: 'orvan://tables/sales/schema'});
  await loadCsvFile(client, notes);
  await mergeCsv(client);
  await loadJsonFiles(client);
  await loadInline(client);
  await queryOverData(client);
  await errors(client);
  // The loads into the primary are recorded in the persistent catalog.
  const catalog = await rows(
      client,
      'SELECT load_tool, row_count FROM persistent.public._table_catalog WHERE table_name = \'inline\'');
  assert.deepEqual(catalog, [{load_tool: 'load_data', row_count: 2}]);
  await client.close();
  await readOnly();
}

finish(main, state);
