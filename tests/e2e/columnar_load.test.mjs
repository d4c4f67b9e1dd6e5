// Parquet and Arrow IPC files through load_file and query_file, and
// inspect_file over every format, end to end:
// the MCP TypeScript SDK client, the server and the real engine stand-in.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import {copyFileSync, readFileSync, writeFileSync} from 'node:fs';
import path from 'node:path';

import {call, connect as connectTo, failed, finish, makeState, ok, require, rows} from './support.mjs';

const source = process.env.RZ_SOURCE_DIR;
if (!source) {
  console.error('RZ_SOURCE_DIR must be set');
  process.exit(1);
}

const state = makeState('rz-columnar-');
const data = path.join(state, 'data');
execFileSync('mkdir', ['-p', data]);
const fixtures = path.join(source, 'platform', 'arrow', 'fixtures');
const fixture = (name, as = name) => {
  const p = path.join(data, as);
  copyFileSync(path.join(fixtures, name), p);
  return p;
};

const connect = (args) => connectTo(state, args, {name: 'e2e-columnar'});

const describeColumns = async (client, table) =>
    ok(await call(client, 'describe', {table})).tables[0].columns.map((c) => [c.name, c.type]);

// A Parquet file written by the engine with every type that the reading
// side canonicalises.
async function writeParquet(client, name, select) {
  ok(await call(client, 'execute', {sql: [`CREATE TABLE ${name}_src AS ${select}`]}));
  const file = path.join(data, `${name}.parquet`);
  ok(await call(client, 'export', {table: `${name}_src`, path: file, format: 'parquet'}));
  ok(await call(client, 'execute', {sql: [`DROP TABLE ${name}_src`]}));
  return file;
}

async function parquetLoads(client) {
  const typed = await writeParquet(
      client, 'typed',
      'SELECT i::BIGINT AS id, i::TINYINT AS t8, i::UTINYINT AS u8, i::USMALLINT AS u16, ' +
          'i::UINTEGER AS u32, (i + 18446744073709551000)::UBIGINT AS u64, i::HUGEINT AS h, ' +
          "TIMESTAMP_NS '2024-01-02 03:04:05.123456789' AS tns, TIMESTAMP_MS '2024-01-02 03:04:05.123' AS tms, " +
          "TIMESTAMP_S '2024-01-02 03:04:05' AS ts, " +
          "[i, i + 1] AS l, {'k': i} AS st, MAP {'a': i} AS m, 'x' || i AS s, (i * 1.5)::DECIMAL(10, 2) AS p " +
          'FROM range(3) t(i)');
  const first = ok(await call(client, 'load_file', {table: 'typed', path: typed}));
  assert.equal(first.rows, 3);
  assert.equal(first.stats.file_format, 'parquet');
  assert.equal(first.stats.operation, 'load_file');
  assert.equal(first.stats.schema_inference_ms, 0);
  assert.ok(first.stats.bytes_read > 0);
  const typedColumns = await describeColumns(client, 'typed');
  // The engine writes HUGEINT as a double; everything else keeps its value.
  assert.deepEqual(typedColumns, [
    ['id', 'BIGINT'], ['t8', 'SMALLINT'], ['u8', 'SMALLINT'], ['u16', 'INTEGER'], ['u32', 'BIGINT'],
    ['u64', 'NUMERIC(38, 0)'], ['h', 'DOUBLE PRECISION'], ['tns', 'TIMESTAMP'], ['tms', 'TIMESTAMP'],
    ['ts', 'TIMESTAMP'], ['l', 'TEXT'], ['st', 'TEXT'], ['m', 'TEXT'], ['s', 'TEXT'],
    ['p', 'NUMERIC(10, 2)']
  ]);
  const got = await rows(client, 'SELECT t8, u64::VARCHAR AS u64, tns, l, st, m FROM typed ORDER BY id LIMIT 1');
  // Nested values as their JSON text.
  assert.deepEqual([got[0].l, got[0].st, got[0].m], ['[0,1]', '{"k":0}', '{"a":0}']);
  assert.deepEqual(first.schema.map((c) => [c.name, c.type === 'INT' ? 'INTEGER' : c.type]), typedColumns);
  assert.equal(String(got[0].u64), '18446744073709551000');

  // Overrides cast in the select list; an unknown key touches nothing.
  const cast = ok(await call(
      client, 'load_file', {table: 'typed_cast', path: typed, schema: {id: 'integer', s: 'text'}}));
  assert.deepEqual(cast.schema.slice(0, 1).map((c) => [c.name, c.type]), [['id', 'INTEGER']]);
  assert.deepEqual((await describeColumns(client, 'typed_cast'))[0], ['id', 'INTEGER']);
  failed(await call(client, 'load_file', {table: 'typed_cast', path: typed, schema: {nope: 'int'}}),
         'SCHEMA_MISMATCH');

  // Append adds the INSERT's rows; merge replaces by key.
  const small = await writeParquet(
      client, 'small', "SELECT i::BIGINT AS id, 'v' || i AS v FROM range(4) t(i)");
  ok(await call(client, 'load_file', {table: 'small', path: small}));
  const appended = ok(await call(client, 'load_file', {table: 'small', path: small, mode: 'append'}));
  assert.equal(appended.rows, 4);
  assert.deepEqual(await rows(client, 'SELECT COUNT(*) AS n FROM small'), [{n: 8}]);
  const update = await writeParquet(
      client, 'update', "SELECT (i + 2)::BIGINT AS id, 'new' || i AS v FROM range(4) t(i)");
  ok(await call(client, 'load_file', {table: 'small', path: small}));
  const merged =
      ok(await call(client, 'load_file', {table: 'small', path: update, mode: 'merge', merge_key: ['id']}));
  assert.equal(merged.rows, 4);
  assert.deepEqual(await rows(client, 'SELECT id, v FROM small ORDER BY id'), [
    {id: 0, v: 'v0'}, {id: 1, v: 'v1'}, {id: 2, v: 'new0'}, {id: 3, v: 'new1'}, {id: 4, v: 'new2'},
    {id: 5, v: 'new3'}
  ]);
  // Append into a missing table fails and creates nothing.
  const absent = await call(client, 'load_file', {table: 'absent', path: small, mode: 'append'});
  assert.equal(absent.isError, true);
  assert.match(absent.structuredContent.error.message, /"absent" does not exist/);

  // query_file over a Parquet file.
  const q = ok(await call(client, 'query_file', {path: small, sql: 'SELECT COUNT(*) AS n FROM small'}));
  assert.deepEqual(q.result, [{n: 4}]);
  assert.equal(q.stats.file_format, 'parquet');

  // external(…) straight through SQL, and the engine's own texts.
  assert.deepEqual(
      await rows(client, `SELECT COUNT(*) AS n FROM external('${small}', FORMAT => 'parquet')`),
      [{n: 4}]);
  const bad = await call(client, 'query', {sql: `SELECT * FROM external('${small}', format => 'xls')`});
  assert.equal(bad.isError, true);
  assert.match(JSON.stringify(bad), /unknown format/);
  const missing = await call(
      client, 'query', {sql: `SELECT * FROM external('${path.join(data, 'no.parquet')}', format => 'parquet')`});
  assert.equal(missing.isError, true);

  // A file that is not Parquet, a truncated one, and a FIFO.
  const garbage = path.join(data, 'garbage.parquet');
  writeFileSync(garbage, 'PAR1 not really');
  assert.match(failed(await call(client, 'load_file', {table: 'g', path: garbage}), 'UNSUPPORTED_FORMAT').message,
               /^Invalid Parquet file: /);
  const fifo = path.join(data, 'pipe.parquet');
  execFileSync('mkfifo', [fifo]);
  failed(await call(client, 'load_file', {table: 'g', path: fifo}), 'INVALID_ARGUMENT');
  failed(await call(client, 'load_file', {table: 'g', path: path.join(data, 'none.parquet')}),
         'FILE_NOT_FOUND');
  return small;
}

// Parquet files that an independent writer made (make_parquet_fixtures.mjs):
// Snappy with version-1 pages and dictionaries, Zstandard with version-2 pages
// in row groups of two rows, gzip in row groups of 300.
async function foreignParquet(client) {
  const answerTypes = [
    ['id', 'BIGINT'], ['b', 'BOOL'], ['i8', 'SMALLINT'], ['i16', 'SMALLINT'], ['i32', 'INT'], ['i64', 'BIGINT'],
    ['u8', 'SMALLINT'], ['u16', 'INT'], ['u32', 'BIGINT'], ['u64', 'NUMERIC(38, 0)'], ['f32', 'REAL'],
    ['f64', 'DOUBLE PRECISION'], ['s', 'TEXT'], ['ls', 'TEXT'], ['bin', 'BYTEA'], ['d', 'DATE'],
    ['ts_ms', 'TIMESTAMP'], ['ts_us', 'TIMESTAMP'], ['ts_ns', 'TIMESTAMP'], ['tstz', 'TIMESTAMPTZ'], ['t', 'TIME'],
    ['dec', 'NUMERIC(10, 2)'], ['dict', 'TEXT'], ['lst', 'TEXT'], ['st', 'TEXT']
  ];
  const tableTypes = [
    ['id', 'BIGINT'], ['b', 'BOOLEAN'], ['i8', 'SMALLINT'], ['i16', 'SMALLINT'], ['i32', 'INTEGER'], ['i64', 'BIGINT'],
    ['u8', 'SMALLINT'], ['u16', 'INTEGER'], ['u32', 'BIGINT'], ['u64', 'NUMERIC(38, 0)'], ['f32', 'REAL'],
    ['f64', 'DOUBLE PRECISION'], ['s', 'TEXT'], ['ls', 'TEXT'], ['bin', 'BYTEA'], ['d', 'DATE'],
    ['ts_ms', 'TIMESTAMP'], ['ts_us', 'TIMESTAMP'], ['ts_ns', 'TIMESTAMP'], ['tstz', 'TIMESTAMPTZ'], ['t', 'TIME'],
    ['dec', 'NUMERIC(10, 2)'], ['dict', 'TEXT'], ['lst', 'TEXT'], ['st', 'TEXT']
  ];
  const values = [
    ['1', 'true', '-128', '-32768', '-2147483648', '-9223372036854775808', '0', '0', '0', '0', '1.5', '1.5', 'a',
      'large', '\\x01\\x02', '1970-01-01', '1970-01-01 00:00:00', '1970-01-01 00:00:00', '1970-01-01 00:00:00',
      '1970-01-01 00:00:00+00', '00:00:00', '1.50', 'red', '[1,2]', '{"x":1,"y":"p"}'],
    ['2', 'false', '0', '0', '0', '0', '1', '1', '1', '1', '-2.25', '-2.25', 'héllo', 'ü', '', '2024-02-29',
      '2023-11-14 22:13:20.123', '2023-11-14 22:13:20.123', '2023-11-14 22:13:20.123', '2023-11-14 22:13:20.123+00',
      '00:00:01', '-1.00', 'green', '[]', '{"x":2,"y":"q"}'],
    ['3', ...Array(24).fill(null)],
    ['4', 'true', '7', '7', '7', '7', '7', '7', '7', '7', '0.0', '0.0', '', 'x', '\\xFF', '1969-12-31',
      '1969-12-31 23:59:59', '1969-12-31 23:59:59', '1969-12-31 23:59:59', '1969-12-31 23:59:59+00',
      '23:59:59.999999', '999.99', 'red', '[3]', '{"x":4,"y":null}'],
    ['5', 'false', '127', '32767', '2147483647', '9223372036854775807', '255', '65535', '4294967295',
      '18446744073709551615', '3.75', '1e+300', 'zz top', '', '\\x00\\x00\\x00', '2000-01-01', '1970-01-02 00:00:00',
      '1970-01-02 00:00:00', '1970-01-02 00:00:00', '1970-01-02 00:00:00+00', '00:00:00.000042', '0.00', 'blue',
      '[4,5,6]', '{"x":5,"y":"r"}']
  ];
  for (const name of ['types_snappy.parquet', 'types_zstd_v2.parquet']) {
    const table = name.replace('.parquet', '');
    const loaded = ok(await call(client, 'load_file', {table, path: fixture(name)}));
    assert.equal(loaded.rows, 5, name);
    assert.equal(loaded.stats.file_format, 'parquet');
    assert.deepEqual(loaded.schema.map((c) => [c.name, c.type]), answerTypes, name);
    assert.deepEqual(await describeColumns(client, table), tableTypes, name);
    const got = await rows(client, `SELECT COLUMNS(*)::VARCHAR FROM ${table} ORDER BY id`);
    assert.deepEqual(got.map((r) => Object.values(r)), values, name);
    const seen = ok(await call(client, 'inspect_file', {path: fixture(name, `seen_${name}`)}));
    assert.equal(seen.row_count, 5);
    assert.deepEqual(seen.columns.map((c) => [c.name, c.type]), answerTypes, name);
  }

  // Three row groups: every row arrives; append and merge on a key.
  const many = fixture('rows_gzip.parquet');
  assert.equal(ok(await call(client, 'load_file', {table: 'gz', path: many})).rows, 1000);
  assert.deepEqual(await rows(client, 'SELECT COUNT(*) AS n, COUNT(v) AS nv, SUM(id) AS s, COUNT(DISTINCT k) AS k FROM gz'),
                   [{n: 1000, nv: 900, s: 499500, k: 13}]);
  assert.equal(ok(await call(client, 'load_file', {table: 'gz', path: many, mode: 'append'})).rows, 1000);
  assert.deepEqual(await rows(client, 'SELECT COUNT(*) AS n FROM gz'), [{n: 2000}]);
  ok(await call(client, 'execute', {sql: ['DELETE FROM gz WHERE id >= 500', "UPDATE gz SET k = 'old'"]}));
  assert.equal(ok(await call(client, 'load_file', {table: 'gz', path: many, mode: 'merge', merge_key: ['id']})).rows, 1000);
  assert.deepEqual(await rows(client, "SELECT COUNT(*) AS n, COUNT(*) FILTER (WHERE k = 'old') AS old FROM gz"),
                   [{n: 1000, old: 0}]);
  const seen = ok(await call(client, 'inspect_file', {path: many}));
  assert.deepEqual([seen.row_count, seen.columns.map((c) => c.type)], [1000, ['BIGINT', 'DOUBLE PRECISION', 'TEXT']]);
}

async function arrowLoads(client) {
  const file = fixture('types.arrow');
  const stream = fixture('types.arrows', 'types_stream.arrow');
  const a = ok(await call(client, 'load_file', {table: 'arrow_file', path: file}));
  const b = ok(await call(client, 'load_file', {table: 'arrow_stream', path: stream}));
  assert.equal(a.stats.file_format, 'arrow_ipc');
  assert.equal(a.rows, 5);
  assert.deepEqual(a.schema, b.schema);
  assert.deepEqual(
      await rows(client, 'SELECT COUNT(*) AS n FROM (SELECT * FROM arrow_file EXCEPT SELECT * FROM arrow_stream)'),
      [{n: 0}]);
  const byName = Object.fromEntries(a.schema.map((c) => [c.name, c.type]));
  assert.equal(byName.u8, 'TEXT');
  assert.equal(byName.i8, 'SMALLINT');
  assert.equal(byName.u16, 'INT');

  // Overrides are refused before the file is read, even an empty map.
  for (const schema of [{i8: 'int'}, {}]) {
    const e = failed(await call(client, 'load_file', {table: 'x', path: file, schema}), 'SCHEMA_MISMATCH');
    assert.match(e.message, /^Schema overrides are not supported for Arrow IPC files\./);
  }
  // Append, merge.
  const appended = ok(await call(client, 'load_file', {table: 'arrow_file', path: stream, mode: 'append'}));
  assert.equal(appended.rows, 5);
  assert.deepEqual(await rows(client, 'SELECT COUNT(*) AS n FROM arrow_file'), [{n: 10}]);

  // Replace drops what was there; merge replaces the rows by key.
  const wide = fixture('rows.arrows', 'rows_stream.arrow');
  ok(await call(client, 'load_file', {table: 'arrow_rows', path: wide}));
  assert.equal(ok(await call(client, 'load_file', {table: 'arrow_rows', path: wide})).rows, 1000);
  assert.deepEqual(await rows(client, 'SELECT COUNT(*) AS n FROM arrow_rows'), [{n: 1000}]);
  ok(await call(client, 'execute', {sql: ['DELETE FROM arrow_rows WHERE id >= 1500', "UPDATE arrow_rows SET name = 'old'",
    "INSERT INTO arrow_rows VALUES (-1, 0.5, 'kept')"]}));
  const merged = ok(await call(client, 'load_file', {table: 'arrow_rows', path: wide, mode: 'merge', merge_key: ['id']}));
  assert.equal(merged.rows, 1000);
  assert.equal(merged.stats.file_format, 'arrow_ipc');
  assert.deepEqual(await rows(client,
      "SELECT COUNT(*) AS n, COUNT(*) FILTER (WHERE name = 'old') AS old, COUNT(name) AS named, SUM(v) AS v FROM arrow_rows"),
      [{n: 1001, old: 0, named: 858, v: 124875.5}]);
  assert.deepEqual(await rows(client, 'SELECT id, v, name FROM arrow_rows WHERE id IN (-1, 0, 3, 2997) ORDER BY id'),
      [{id: -1, v: 0.5, name: 'kept'}, {id: 0, v: 0, name: null}, {id: 3, v: 0.25, name: 'name-1'},
        {id: 2997, v: 249.75, name: 'name-999'}]);
  // A merge key that is not a column, and overrides on a merge: refused, and
  // neither the table nor a temporary one is touched or left behind.
  assert.equal(failed(await call(client, 'load_file', {table: 'arrow_rows', path: wide, mode: 'merge', merge_key: ['nope']}),
                      'INVALID_ARGUMENT').message, "merge_key column 'nope' is not in target table 'arrow_rows'");
  const over = failed(await call(client, 'load_file',
      {table: 'arrow_rows', path: wide, mode: 'merge', merge_key: ['id'], schema: {v: 'text'}}), 'SCHEMA_MISMATCH');
  assert.match(over.message, /^Schema overrides are not supported for Arrow IPC files\./);
  assert.deepEqual(await rows(client, "SELECT COUNT(*) AS n FROM arrow_rows WHERE name = 'kept'"), [{n: 1}]);
  assert.deepEqual(await rows(client,
      "SELECT count(*) AS n FROM pg_catalog.pg_tables WHERE tablename LIKE '__orvandb_merge_%'"), [{n: 0}]);

  // A schema with no batches makes an empty table.
  const empty = ok(await call(client, 'load_file', {table: 'arrow_empty', path: fixture('empty.arrow')}));
  assert.equal(empty.rows, 0);

  // Garbage behind an .arrow name: a stream that does not decode.
  const garbage = path.join(data, 'garbage.arrow');
  writeFileSync(garbage, Buffer.from('not an arrow file at all, just text'));
  const g = failed(await call(client, 'load_file', {table: 'g', path: garbage}), 'UNSUPPORTED_FORMAT');
  assert.match(g.message, /^Invalid Arrow IPC stream: /);
  const truncated = path.join(data, 'truncated.arrow');
  writeFileSync(truncated, Buffer.from('ARROW1\0\0garbage'));
  assert.match(failed(await call(client, 'load_file', {table: 'g', path: truncated}), 'UNSUPPORTED_FORMAT').message,
               /^Invalid Arrow IPC file: /);
  failed(await call(client, 'load_file', {table: 'g', path: path.join(data, 'none.arrow')}), 'FILE_NOT_FOUND');
  // The server is still serving.
  assert.deepEqual(await rows(client, 'SELECT 1 AS one'), [{one: 1}]);
}

// Loads into an attached database: the table lands there and only there, for
// replace, append and merge, from Parquet and from Arrow IPC.
async function namedDatabase(client, parquet) {
  const side = path.join(state, 'side.orvan');
  ok(await call(client, 'attach_database', {alias: 'side', kind: 'local_file', path: side, writable: true, on_missing: 'create'}));
  const pq = ok(await call(client, 'load_file', {table: 'pq', path: parquet, database: 'side'}));
  assert.equal(pq.rows, 4);
  assert.equal(ok(await call(client, 'load_file', {table: 'pq', path: parquet, database: 'side', mode: 'append'})).rows, 4);
  ok(await call(client, 'execute', {sql: ["UPDATE pq SET v = 'old'"], database: 'side'}));
  assert.equal(ok(await call(client, 'load_file',
      {table: 'pq', path: parquet, database: 'side', mode: 'merge', merge_key: ['id']})).rows, 4);
  assert.deepEqual(await rows(client, 'SELECT id, v FROM side.public.pq ORDER BY id'),
                   [{id: 0, v: 'v0'}, {id: 1, v: 'v1'}, {id: 2, v: 'v2'}, {id: 3, v: 'v3'}]);

  const arrow = fixture('types.arrow', 'side.arrow');
  assert.equal(ok(await call(client, 'load_file', {table: 'ar', path: arrow, database: 'side'})).rows, 5);
  assert.equal(ok(await call(client, 'load_file', {table: 'ar', path: arrow, database: 'side', mode: 'append'})).rows, 5);
  assert.equal(ok(await call(client, 'load_file',
      {table: 'ar', path: fixture('rows.arrows', 'side_rows.arrow'), database: 'side'})).rows, 1000);
  assert.equal(ok(await call(client, 'load_file',
      {table: 'ar', path: fixture('rows.arrows', 'side_rows.arrow'), database: 'side', mode: 'merge', merge_key: ['id']})).rows, 1000);
  assert.deepEqual(await rows(client, 'SELECT COUNT(*) AS n, COUNT(DISTINCT id) AS ids FROM side.public.ar'), [{n: 1000, ids: 1000}]);

  // Nothing of it reached the local database; the side one keeps it after a detach and attach.
  assert.deepEqual(await rows(client, "SELECT COUNT(*) AS n FROM pg_catalog.pg_tables WHERE tablename IN ('pq', 'ar')"),
                   [{n: 0}]);
  for (const table of ['pq', 'ar']) assert.equal((await call(client, 'describe', {table})).isError, true);
  ok(await call(client, 'detach_database', {alias: 'side'}));
  ok(await call(client, 'attach_database', {alias: 'side', kind: 'local_file', path: side}));
  assert.deepEqual(await rows(client, 'SELECT (SELECT COUNT(*) FROM side.public.pq) AS pq, (SELECT COUNT(*) FROM side.public.ar) AS ar'),
                   [{pq: 4, ar: 1000}]);
  ok(await call(client, 'detach_database', {alias: 'side'}));
}

async function inspections(client, parquet) {
  const inspect = async (args) => ok(await call(client, 'inspect_file', args));
  const csv = path.join(data, 'inspect.csv');
  const long = 'x'.repeat(200);
  writeFileSync(csv, `id,amount,name\n1,2.5,a\n-9000000000,NA,"b, c"\n3,-1e400,\n`);
  const c = await inspect({path: csv, sample_rows: 2});
  assert.deepEqual(Object.keys(c), ['columns', 'row_count', 'file_format', 'file_size_bytes', 'sample_rows']);
  assert.equal(c.file_format, 'csv');
  assert.equal(c.row_count, 3);
  assert.deepEqual(c.columns[0], {
    name: 'id', type: 'BIGINT', nullable: true, null_count: 0, sample_values: ['1', '-9000000000'],
    min: -9000000000, max: 3
  });
  assert.deepEqual([c.columns[1].null_count, c.columns[1].min_f64, c.columns[1].max_f64], [1, null, 2.5]);
  assert.equal(c.columns[2].null_count, 1);
  assert.deepEqual(c.sample_rows, [{id: '1', amount: '2.5', name: 'a'},
    {id: '-9000000000', amount: 'NA', name: 'b, c'}]);

  const jsonl = path.join(data, 'inspect.jsonl');
  writeFileSync(jsonl, `{"a": 1, "s": "${long}"}\n{"a": null, "o": {"k": [1, 2]}}\n`);
  const j = await inspect({path: jsonl});
  assert.equal(j.file_format, 'jsonl');
  assert.equal(j.row_count, 2);
  const s = j.columns.find((col) => col.name === 's');
  assert.equal(s.sample_values[0], 'x'.repeat(120) + '\u2026');
  assert.equal(j.columns.find((col) => col.name === 'a').null_count, 1);
  assert.equal(j.sample_rows[1].o, '{"k":[1,2]}');
  const json = path.join(data, 'inspect.json');
  writeFileSync(json, '[{"a": true}]');
  assert.equal((await inspect({path: json})).file_format, 'json');

  const p = await inspect({path: parquet});
  assert.equal(p.file_format, 'parquet');
  assert.equal(p.row_count, 4);
  assert.deepEqual(p.columns.map((col) => [col.name, col.type, col.null_count]), [['id', 'BIGINT', 0], ['v', 'TEXT', 0]]);
  assert.deepEqual(p.sample_rows, []);
  const a = await inspect({path: fixture('types.arrow', 'inspect.arrow')});
  assert.equal(a.file_format, 'arrow_ipc');
  assert.equal(a.row_count, 5);

  // Broken files are format errors, and the server keeps serving.
  const truncated = path.join(data, 'cut.parquet');
  writeFileSync(truncated, readFileSync(parquet).subarray(0, 40));
  assert.match(failed(await call(client, 'inspect_file', {path: truncated}), 'UNSUPPORTED_FORMAT').message,
               /^Invalid Parquet file: /);
  const garbage = path.join(data, 'junk.arrow');
  writeFileSync(garbage, 'junk that is not arrow');
  // Without the file form's magic it is read as a stream, as a load reads it.
  const junk = failed(await call(client, 'inspect_file', {path: garbage}), 'UNSUPPORTED_FORMAT');
  assert.match(junk.message, /^Invalid Arrow IPC stream: /);
  assert.deepEqual(failed(await call(client, 'load_file', {table: 'junk', path: garbage}), 'UNSUPPORTED_FORMAT'), junk);
  // The stream form is inspected as it loads.
  const stream = ok(await call(client, 'inspect_file', {path: fixture('types.arrows', 'stream.arrow')}));
  assert.deepEqual([stream.row_count, stream.columns], [a.row_count, a.columns]);
  failed(await call(client, 'inspect_file', {path: path.join(data, 'none.csv')}), 'FILE_NOT_FOUND');
  assert.deepEqual(await rows(client, 'SELECT 2 AS two'), [{two: 2}]);
}

// A file whose name holds glob characters is that one file, never the files
// its name would match as a pattern; a pattern written in SQL still is one.
async function wildcardFileNames(client) {
  const wild = path.join(data, 'wild');
  execFileSync('mkdir', ['-p', wild]);
  const parquet = async (name, who) => {
    const file = path.join(wild, name);
    ok(await call(client, 'execute', {sql: [`CREATE TABLE w_src AS SELECT '${who}' AS who`]}));
    ok(await call(client, 'export', {table: 'w_src', path: file, format: 'parquet'}));
    ok(await call(client, 'execute', {sql: ['DROP TABLE w_src']}));
    return file;
  };
  const csv = (name, who) => {
    const file = path.join(wild, name);
    writeFileSync(file, `who\n${who}\n`);
    return file;
  };
  // Each file beside a decoy that its name, read as a pattern, would match.
  const cases = [
    ['w[1].parquet', 'brackets', 'w1.parquet'],
    ['q?.parquet', 'question mark', 'qq.parquet'],
    ['s*.parquet', 'star', 'sx.parquet'],
    ['c[1].csv', 'csv brackets', 'c1.csv'],
  ];
  for (const [i, [name, who, decoy]] of cases.entries()) {
    const write = name.endsWith('.csv') ? csv : parquet;
    await write(decoy, `decoy ${decoy}`);
    const file = await write(name, who);
    const loaded = ok(await call(client, 'load_file', {table: `wild_${i}`, path: file}));
    assert.equal(loaded.rows, 1, name);
    assert.deepEqual(await rows(client, `SELECT who FROM wild_${i}`), [{who}], name);
    // An append reads the same one file again.
    ok(await call(client, 'load_file', {table: `wild_${i}`, path: file, mode: 'append'}));
    assert.deepEqual(await rows(client, `SELECT who FROM wild_${i}`), [{who}, {who}], name);
  }
  const globbed = await rows(
      client, `SELECT who FROM external('${wild}/*.parquet', format => 'parquet') ORDER BY who`);
  assert.deepEqual(globbed.map((r) => r.who),
                   ['brackets', 'decoy qq.parquet', 'decoy sx.parquet', 'decoy w1.parquet', 'question mark',
                    'star']);
  assert.deepEqual(await rows(client, `SELECT COUNT(*) AS n FROM read_csv('${wild}/c*.csv')`), [{n: 2}]);
}

async function main() {
  const client = await connect(['--no-daemon']);
  const small = await parquetLoads(client);
  await wildcardFileNames(client);
  await foreignParquet(client);
  await arrowLoads(client);
  await namedDatabase(client, small);
  await inspections(client, small);
  await client.close();
}

finish(main, state);
