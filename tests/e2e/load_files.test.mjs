// load_files end to end through the MCP TypeScript SDK client: a batch of
// real CSV, JSON Lines, Parquet and Arrow IPC files loaded side by side on
// pooled connections, per-file answers, one failing entry beside loaded ones,
// the batch checks.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import {copyFileSync, writeFileSync} from 'node:fs';
import path from 'node:path';

import {call, connect as connectTo, failed, finish, makeState, ok, rows} from './support.mjs';

const state = makeState('rz-loadfiles-');
const persistent = path.join(state, 'ws.orvan');
const data = path.join(state, 'data');
execFileSync('mkdir', ['-p', data]);
const fixtures = path.join(process.env.RZ_SOURCE_DIR, 'platform', 'arrow', 'fixtures');
const fixture = (name, as) => {
  const p = path.join(data, as);
  copyFileSync(path.join(fixtures, name), p);
  return p;
};
const file = (name, text) => {
  const p = path.join(data, name);
  writeFileSync(p, text);
  return p;
};

const connect = (args) => connectTo(state, args, {name: 'e2e-load-files'});

function csvFile(name, n, offset) {
  let text = 'id,label\n';
  for (let i = 0; i < n; i++) text += `${i + offset},x${i}\n`;
  return file(name, text);
}
function jsonlFile(name, n) {
  let text = '';
  for (let i = 0; i < n; i++) text += JSON.stringify({k: i, s: `v${i}`, ok: i % 2 === 0}) + '\n';
  return file(name, text);
}

async function batch(client, concurrency) {
  const entries = [];
  for (let i = 0; i < 6; i++) {
    entries.push({table: `c${concurrency}_${i}`, path: csvFile(`c${concurrency}_${i}.csv`, 100 + i, i)});
  }
  // Table names the engine reserves load as any other (always quoted).
  entries.push({table: 'order', path: csvFile(`order${concurrency}.csv`, 3, 0)});
  entries.push({table: `j${concurrency}`, path: jsonlFile(`j${concurrency}.jsonl`, 300)});
  // A folder passes the batch's path check but no loader can read it.
  entries.push({table: `missing${concurrency}`, path: data});
  entries.push({
    table: `bad${concurrency}`,
    path: file(`bad${concurrency}.jsonl`, '{"a": 1}\n{broken\n')
  });
  const answer = ok(await call(client, 'load_files', {files: entries, concurrency}));
  assert.deepEqual(Object.keys(answer), ['results', 'summary']);
  assert.deepEqual(
      answer.summary, {total: 10, succeeded: 8, failed: 2, concurrency: Math.min(concurrency, 10)});
  assert.deepEqual(answer.results.map((r) => r.table), entries.map((e) => e.table));
  for (let i = 0; i < 6; i++) {
    const r = answer.results[i];
    assert.deepEqual(Object.keys(r), ['table', 'rows', 'schema', 'stats']);
    assert.equal(r.rows, 100 + i);
    assert.deepEqual(r.schema.map((c) => [c.name, c.type]), [['id', 'INT'], ['label', 'TEXT']]);
    assert.equal(r.stats.operation, 'load_file');
    assert.equal(r.stats.file_format, 'csv');
    assert.equal(r.stats.table, entries[i].table);
    assert.deepEqual(
        await rows(client, `SELECT count(*) AS n, sum(id) AS s FROM ${entries[i].table}`),
        [{n: 100 + i, s: (100 + i) * (99 + i) / 2 + i * (100 + i)}]);
  }
  assert.equal(answer.results[6].rows, 3);
  assert.deepEqual(await rows(client, 'SELECT count(*) AS n FROM "order"'), [{n: 3}]);
  const json = answer.results[7];
  assert.equal(json.rows, 300);
  assert.equal(json.stats.file_format, 'jsonl');
  assert.deepEqual(json.schema.map((c) => c.name), ['k', 'ok', 's']);
  assert.deepEqual(
      await rows(client, `SELECT sum(k) AS s, count(*) FILTER (WHERE ok) AS t FROM j${concurrency}`),
      [{s: 299 * 150, t: 150}]);
  assert.deepEqual(Object.keys(answer.results[8]), ['table', 'error']);
  assert.equal(answer.results[8].error.code, 'FileNotFound');
  assert.match(answer.results[8].error.message, /^Cannot read file/);
  assert.equal(answer.results[9].error.code, 'SchemaMismatch');
  assert.match(answer.results[9].error.message, /^Invalid JSON on line 2/);
  // A failed file leaves no table behind.
  const missing = await call(client, 'describe', {table: `bad${concurrency}`});
  assert.equal(missing.isError, true);
}

// A Parquet file written by the engine, its table dropped again.
async function writeParquet(client, name, select) {
  ok(await call(client, 'execute', {sql: [`CREATE TABLE ${name}_src AS ${select}`]}));
  const p = path.join(data, `${name}.parquet`);
  ok(await call(client, 'export', {table: `${name}_src`, path: p, format: 'parquet'}));
  ok(await call(client, 'execute', {sql: [`DROP TABLE ${name}_src`]}));
  return p;
}

// Every format in one batch: the columnar entries answer as load_file does,
// their failures are per entry.
async function columnar(client, concurrency) {
  const c = concurrency;
  const parquet = await writeParquet(
      client, `pq${c}`, "SELECT i::BIGINT AS id, 'n' || i AS name, (i * 1.5)::DECIMAL(10, 2) AS p FROM range(50) t(i)");
  const arrowFile = fixture('types.arrow', `types${c}.arrow`);
  const arrowStream = fixture('types.arrows', `types_stream${c}.arrow`);
  const expected = ok(await call(client, 'load_file', {table: `arrow_ref${c}`, path: arrowFile}));
  const entries = [
    {table: `csv${c}`, path: csvFile(`mixed${c}.csv`, 20, 0)},
    {table: `jl${c}`, path: jsonlFile(`mixed${c}.jsonl`, 30)},
    {table: 'user', path: parquet},
    {table: `Sales${c}`, path: arrowFile},
    {table: 'select', path: arrowStream},
    {table: `pq_cast${c}`, path: parquet, schema: {id: 'TEXT'}},
    {table: `pq_append${c}`, path: parquet},
    {table: `pq_bad_key${c}`, path: parquet, schema: {nope: 'TEXT'}},
    {table: `arrow_schema${c}`, path: arrowFile, schema: {}},
    {table: `arrow_empty${c}`, path: fixture('empty.arrow', `empty${c}.arrow`)},
    {table: `pq_missing_table${c}`, path: parquet, mode: 'append'},
  ];
  ok(await call(client, 'execute', {sql: [`CREATE TABLE pq_append${c} (id BIGINT, name TEXT, p DECIMAL(10, 2))`]}));
  entries[6].mode = 'append';
  const answer = ok(await call(client, 'load_files', {files: entries, concurrency: c}));
  assert.deepEqual(answer.summary, {total: 11, succeeded: 7, failed: 4, concurrency: c});
  const [csv, jl, pq, arrow, stream, cast, appended] = answer.results;
  assert.equal(csv.rows, 20);
  assert.equal(jl.rows, 30);
  assert.deepEqual(Object.keys(pq), ['table', 'rows', 'schema', 'stats']);
  assert.equal(pq.rows, 50);
  assert.deepEqual(pq.schema.map((x) => [x.name, x.type]), [['id', 'BIGINT'], ['name', 'TEXT'], ['p', 'NUMERIC(10, 2)']]);
  assert.equal(pq.stats.file_format, 'parquet');
  assert.equal(pq.stats.operation, 'load_file');
  assert.equal(pq.stats.table, 'user');
  assert.equal(pq.stats.schema_inference_ms, 0);
  assert.ok(pq.stats.bytes_read > 0);
  assert.deepEqual(await rows(client, 'SELECT count(*) AS n, sum(id) AS s FROM "user"'), [{n: 50, s: 1225}]);
  assert.equal(arrow.rows, 5);
  assert.equal(arrow.stats.file_format, 'arrow_ipc');
  assert.equal(arrow.stats.schema_inference_ms, 0);
  assert.deepEqual(arrow.schema, expected.schema);
  assert.deepEqual(stream.schema, expected.schema);
  assert.equal(stream.rows, 5);
  for (const t of [`"Sales${c}"`, '"select"']) {
    assert.deepEqual(
        await rows(client, `SELECT COUNT(*) AS n FROM (SELECT * FROM ${t} EXCEPT SELECT * FROM arrow_ref${c})`),
        [{n: 0}]);
  }
  assert.equal(cast.rows, 50);
  assert.equal(cast.schema[0].type, 'TEXT');
  assert.deepEqual(await rows(client, `SELECT typeof(id) AS t FROM pq_cast${c} LIMIT 1`), [{t: 'VARCHAR'}]);
  // An append answers the INSERT's own count.
  assert.equal(appended.rows, 50);
  const [badKey, arrowSchema, empty, missing] = answer.results.slice(7);
  assert.equal(badKey.error.code, 'SchemaMismatch');
  assert.equal(arrowSchema.error.code, 'SchemaMismatch');
  assert.match(arrowSchema.error.message, /^Schema overrides are not supported for Arrow IPC files\./);
  assert.deepEqual(empty.error, {code: 'EmptyData', message: 'Arrow IPC file has no batches'});
  // The engine's refusal, classified as every engine error is.
  assert.equal(missing.error.code, 'SqlError', JSON.stringify(missing));
  assert.match(missing.error.message, /relation "pq_missing_table\d" does not exist/);
  for (const t of [`pq_bad_key${c}`, `arrow_schema${c}`, `arrow_empty${c}`, `pq_missing_table${c}`])
    assert.equal((await call(client, 'describe', {table: t})).isError, true, t);
  for (const t of ['"user"', '"select"']) ok(await call(client, 'execute', {sql: [`DROP TABLE ${t}`]}));
}

// An Arrow IPC file of several batches and megabytes goes to the engine in
// pieces of one stream: every row lands, in replace and in append.
async function largeArrow(client) {
  ok(await call(client, 'execute', {sql: [
    "CREATE TABLE big_src AS SELECT i::BIGINT AS id, 'name-' || i AS name, i / 3.0 AS v FROM range(400000) t(i)"
  ]}));
  const big = path.join(data, 'big.arrow');
  ok(await call(client, 'export', {table: 'big_src', path: big, format: 'arrow_ipc'}));
  const answer = ok(await call(client, 'load_files', {
    files: [{table: 'big_a', path: big}, {table: 'big_b', path: big}], concurrency: 2
  }));
  assert.deepEqual(answer.summary, {total: 2, succeeded: 2, failed: 0, concurrency: 2});
  assert.equal(answer.results[0].rows, 400000);
  const again = ok(await call(client, 'load_files', {files: [{table: 'big_a', path: big, mode: 'append'}]}));
  assert.equal(again.results[0].rows, 400000);
  assert.deepEqual(
      await rows(client, 'SELECT count(*) AS n, sum(id) AS s, count(DISTINCT name) AS d FROM big_a'),
      [{n: 800000, s: 2 * 399999 * 200000, d: 400000}]);
  assert.deepEqual(
      await rows(client, 'SELECT count(*) AS n FROM (SELECT * FROM big_b EXCEPT SELECT * FROM big_src)'),
      [{n: 0}]);
  for (const t of ['big_src', 'big_a', 'big_b']) ok(await call(client, 'execute', {sql: [`DROP TABLE ${t}`]}));
}

async function extractAndModes(client) {
  const nested = file('nested.txt', JSON.stringify({data: {items: [{a: 1}, {a: 2}]}}));
  const answer = ok(await call(client, 'load_files', {
    files: [
      {table: 'nested', path: nested, json_extract_path: 'data.items'},
      {table: 'order', path: csvFile('more.csv', 2, 10), mode: 'append'},
      {table: 'notjson', path: csvFile('notjson.csv', 2, 0), json_extract_path: 'data'},
    ]
  }));
  assert.equal(answer.summary.concurrency, 3);
  assert.equal(answer.results[0].rows, 2);
  assert.equal(answer.results[0].stats.file_format, 'json');
  assert.equal(answer.results[0].stats.operation, 'load_file');
  assert.equal(answer.results[0].stats.bytes_read, 36);
  assert.equal(answer.results[1].rows, 2);
  assert.deepEqual(await rows(client, 'SELECT count(*) AS n FROM "order"'), [{n: 5}]);
  assert.ok(answer.results[2].error, JSON.stringify(answer.results[2]));
  // Every load of a batch is recorded under load_file.
  const catalog = await rows(
      client,
      'SELECT load_tool, row_count FROM persistent.public._table_catalog WHERE table_name = \'nested\'');
  assert.deepEqual(catalog, [{load_tool: 'load_file', row_count: 2}]);
}

async function batchChecks(client) {
  const good = csvFile('good.csv', 2, 0);
  let e = failed(await call(client, 'load_files', {files: []}), 'EMPTY_DATA');
  assert.equal(e.message, 'load_files: `files` must not be empty');
  e = failed(await call(client, 'load_files', {
    files: [
      {table: 'ok1', path: good}, {table: 'ok2', path: good}, {table: 'rel', path: 'data/x.csv'}
    ]
  }), 'INVALID_ARGUMENT');
  assert.match(e.message, /^entry 2 \(table 'rel'\): /);
  for (const t of ['ok1', 'ok2']) assert.equal((await call(client, 'describe', {table: t})).isError, true);
  e = failed(await call(client, 'load_files', {
    files: [{table: 'ok1', path: good}, {table: 'mm', path: good, mode: 'append', merge_key: 'id'}]
  }), 'INVALID_ARGUMENT');
  assert.equal(
      e.message,
      'load_files does not support mode=merge yet (entry 1, table \'mm\'). Call load_file once per file when you need merge semantics.');
  e = failed(await call(client, 'load_files', {files: [{table: 'mm', path: good, mode: 'merge'}]}),
             'INVALID_ARGUMENT');
  assert.match(e.message, /entry 0, table 'mm'/);
  const one = ok(await call(client, 'load_files', {files: [{table: 'one', path: good}], concurrency: 10}));
  assert.equal(one.summary.concurrency, 1);
}

async function readOnly() {
  const client = await connect(['--no-daemon', '--read-only']);
  const e = failed(
      await call(client, 'load_files', {files: [{table: 't', path: '/tmp/x.csv'}]}),
      'READ_ONLY_VIOLATION');
  assert.equal(e.message, 'Operation \'load_files\' is not permitted in read-only mode');
  await client.close();
}

async function main() {
  const client = await connect(['--no-daemon', '--persistent-db', persistent]);
  await batch(client, 2);
  await batch(client, 8);
  await columnar(client, 2);
  await columnar(client, 8);
  await largeArrow(client);
  await extractAndModes(client);
  await batchChecks(client);
  await client.close();
  await readOnly();
}

finish(main, state);
