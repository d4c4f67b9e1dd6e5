// Nested columns and the types of Parquet and Arrow IPC files as the writers
// leave them, end to end through the MCP TypeScript SDK client, the server
// and the real engine stand-in: lists, structs and maps arrive as JSON text
// that a JSON reader parses to what an independent Arrow or Parquet reader
// gives (platform/arrow/fixtures/make_nested_fixtures.mjs wrote the files
// and nested_expected.json); a load's answer, inspect_file and the table
// name the same types; Arrow IPC streams named .arrows load on every road;
// a codec the engine cannot read is refused alike by inspection and load.
import assert from 'node:assert/strict';
import {copyFileSync, mkdirSync, readFileSync, writeFileSync} from 'node:fs';
import path from 'node:path';

import {call, connect as connectTo, failed, finish, makeState, ok, rows} from './support.mjs';

const source = process.env.RZ_SOURCE_DIR;
if (!source) {
  console.error('RZ_SOURCE_DIR must be set');
  process.exit(1);
}

const state = makeState('rz-nested-');
const data = path.join(state, 'data');
mkdirSync(data, {recursive: true});
const fixtures = path.join(source, 'platform', 'arrow', 'fixtures');
const fixture = (name, as = name, dir = data) => {
  const p = path.join(dir, as);
  copyFileSync(path.join(fixtures, name), p);
  return p;
};
const expected = JSON.parse(readFileSync(path.join(fixtures, 'nested_expected.json'), 'utf8'));

const connect = (args) => connectTo(state, args, {name: 'e2e-nested'});

// One spelling per type: the answer's texts and the table's description
// use synonyms of one another.
const synonyms = {BOOL: 'BOOLEAN', INT: 'INTEGER', STRING: 'TEXT', VARCHAR: 'TEXT'};
const canonical = (type) => synonyms[type] ?? type;
const typesOf = (columns) => columns.map((c) => [c.name, canonical(c.type)]);
const describeTypes = async (client, table) =>
    typesOf(ok(await call(client, 'describe', {table})).tables[0].columns);

// A JSON text parsed with integers past 2^53 kept as their digits, as the
// expectations hold them.
const parseJson = (text) =>
    JSON.parse(text.replace(/(?<=[[,:])(-?\d{16,})(?=[,\]}])/g, (digits) =>
        Number.isSafeInteger(Number(digits)) ? digits : `"${digits}"`));

const nestedColumns = {
  'nested.arrow': ['tags', 'dims', 'deep', 'm', 'f32s'],
  'nested.arrows': ['tags', 'dims', 'deep', 'm', 'f32s'],
  'nested.parquet': ['tags', 'dims', 'deep', 'm'],
};

// Every nested cell of `table` parsed as JSON equals what the independent
// reader gave; plain text columns keep their text.
async function sameAsReader(client, table, file) {
  const want = expected[file];
  const cols = nestedColumns[file];
  const got = await rows(client, `SELECT ${['id', ...cols, 'note'].join(', ')} FROM "${table}" ORDER BY id`);
  assert.equal(got.length, want.length, file);
  got.forEach((row, i) => {
    for (const c of cols) {
      const cell = row[c];
      if (want[i][c] === null) {
        assert.equal(cell, null, `${file} row ${i + 1} ${c}`);
        continue;
      }
      assert.equal(typeof cell, 'string', `${file} row ${i + 1} ${c}`);
      assert.deepEqual(parseJson(cell), want[i][c], `${file} row ${i + 1} ${c}: ${cell}`);
    }
    assert.equal(row.note, want[i].note, `${file} row ${i + 1} note`);
  });
}

async function nestedLoads(client) {
  for (const file of Object.keys(nestedColumns)) {
    const table = file.replace('.', '_');
    const loaded = ok(await call(client, 'load_file', {table, path: fixture(file)}));
    assert.equal(loaded.rows, 4, file);
    const answer = typesOf(loaded.schema);
    for (const c of nestedColumns[file]) {
      assert.deepEqual(answer.find(([n]) => n === c), [c, 'TEXT'], file);
    }
    assert.deepEqual(await describeTypes(client, table), answer, file);
    const seen = ok(await call(client, 'inspect_file', {path: fixture(file, `seen_${file}`)}));
    assert.equal(seen.row_count, 4, file);
    assert.deepEqual(typesOf(seen.columns), answer, file);
    await sameAsReader(client, table, file);
    // The engine's JSON functions take the loaded text.
    assert.deepEqual(
        await rows(client, `SELECT dims->>'w' AS w, dims->>'$.h' AS h, json_extract(tags, '$[1]')::VARCHAR AS t,
                                   json_extract_string(deep, '$[0].k') AS k, m->>'a' AS a
                            FROM "${table}" ORDER BY id LIMIT 2`),
        [{w: '1.125', h: '9', t: '"t3"', k: 'x', a: '1.5'}, {w: '-0.1', h: null, t: '"it\'s"', k: null, a: null}],
        file);
  }
  // The big integer is written with all its digits.
  const deep = await rows(client, 'SELECT deep FROM nested_parquet WHERE id = 1');
  assert.equal(deep[0].deep, '[{"k":"x","v":[1,9007199254740993]}]');
  const floats = await rows(client, 'SELECT f32s FROM nested_arrows WHERE id = 4');
  assert.equal(floats[0].f32s, '["NaN","-Infinity"]');

  // query_file and external(…) answer the same JSON.
  for (const file of ['nested.parquet', 'nested.arrows']) {
    const stem = `q_${file.replace('.', '_')}`;
    const p = fixture(file, `${stem}.${file.split('.')[1]}`);
    const q = ok(await call(client, 'query_file', {path: p, sql: `SELECT dims, tags FROM ${stem} ORDER BY id`}));
    assert.deepEqual(q.result.map((r) => [r.dims && JSON.parse(r.dims), r.tags && JSON.parse(r.tags)]),
                     expected[file].map((r) => [r.dims, r.tags]), file);
  }
  const parquet = fixture('nested.parquet', 'external.parquet');
  const ext = await rows(client, `SELECT tags, m, dims->>'w' AS w FROM external('${parquet}', format => 'parquet') ORDER BY id`);
  assert.deepEqual(ext.map((r) => [r.tags && JSON.parse(r.tags), r.m && JSON.parse(r.m), r.w && Number(r.w)]),
                   expected['nested.parquet'].map((r) => [r.tags, r.m, r.dims && r.dims.w]));
}

// Into an attached database the COPY cannot scan the stream in place: the
// values are the same JSON.
async function attachedTarget(client) {
  const side = path.join(state, 'side.orvan');
  ok(await call(client, 'attach_database', {alias: 'side', kind: 'local_file', path: side, writable: true, on_missing: 'create'}));
  for (const file of ['nested.arrow', 'nested.parquet']) {
    const table = `side_${file.replace('.', '_')}`;
    ok(await call(client, 'load_file', {table, path: fixture(file, `side_${file}`), database: 'side'}));
    const got = await rows(client, `SELECT tags, dims FROM side.public.${table} ORDER BY id`);
    assert.deepEqual(got.map((r) => [r.tags && JSON.parse(r.tags), r.dims && JSON.parse(r.dims)]),
                     expected[file].map((r) => [r.tags, r.dims]), file);
  }
  ok(await call(client, 'detach_database', {alias: 'side'}));
}

// Every Arrow and Parquet file of the writers: the answer, inspect_file and
// the table agree on every column's type.
async function typesAgree(client) {
  const files = ['types.arrow', 'types.arrows', 'types_more.arrow', 'nested.arrow', 'nested.arrows', 'types_snappy.parquet',
    'types_zstd_v2.parquet', 'nested.parquet', 'hyparquet_types.parquet', 'parquetjs_types.parquet'];
  for (const [i, file] of files.entries()) {
    const table = `agree_${i}`;
    const loaded = ok(await call(client, 'load_file', {table, path: fixture(file, `agree_${file}`)}));
    const answer = typesOf(loaded.schema);
    const seen = ok(await call(client, 'inspect_file', {path: fixture(file, `agree_seen_${file}`)}));
    assert.deepEqual(typesOf(seen.columns), answer, `${file}: inspect_file and load_file`);
    assert.deepEqual(await describeTypes(client, table), answer, `${file}: the table and load_file`);
  }
  // The rest of apache-arrow's types keep their values (an interval of days
  // and milliseconds, a half float, dates in milliseconds, a column of the
  // Null type, which the writer marks not nullable).
  assert.deepEqual(
      await rows(client, 'SELECT f16, d64, t32ms, dur, ivl::VARCHAR AS ivl, fsl, nul FROM agree_2 ORDER BY id'),
      [{f16: 1.5, d64: '2024-02-29', t32ms: '00:00:00', dur: '00:00:01.5', ivl: '1 day 00:00:00.5', fsl: '[1,2]', nul: null},
       {f16: null, d64: null, t32ms: null, dur: null, ivl: null, fsl: null, nul: null},
       {f16: -0.25, d64: '1970-01-01', t32ms: '01:02:03.004000', dur: '-00:00:00.001', ivl: '00:00:00', fsl: '[3,null]', nul: null}]);
  // The writers' own annotations: a legacy TIMESTAMP_MILLIS column is a
  // timestamp without a zone, float32 is REAL, a JSON column is text that
  // the JSON functions read.
  const byName = async (table) => Object.fromEntries(await describeTypes(client, table));
  const hyp = await byName('agree_8');
  assert.deepEqual([hyp.ts, hyp.f32, hyp.f16, hyp.doc, hyp.u, hyp.tags, hyp.pt],
                   ['TIMESTAMP', 'REAL', 'REAL', 'TEXT', 'TEXT', 'TEXT', 'TEXT']);
  const pjs = await byName('agree_9');
  assert.deepEqual([pjs.ts, pjs.tsu, pjs.f32, pjs.doc, pjs.u8, pjs.u64, pjs.tags, pjs.pt],
                   ['TIMESTAMP', 'TIMESTAMP', 'REAL', 'TEXT', 'SMALLINT', 'NUMERIC(38, 0)', 'TEXT', 'TEXT']);
  assert.deepEqual([pjs.i8, pjs.i16, pjs.u16, pjs.u32, pjs.e, pjs.tu, pjs.iv, pjs.fl],
                   ['SMALLINT', 'SMALLINT', 'INTEGER', 'BIGINT', 'TEXT', 'TIME', 'TEXT', 'BYTEA']);
  assert.deepEqual(await rows(client, 'SELECT iv, e, tu FROM agree_9 WHERE id = 1'),
                   [{iv: '1 month 2 days 00:00:00.003', e: 'red', tu: '01:02:03.000001'}]);
  for (const [table, file] of [['agree_8', 'hyparquet_types.parquet'], ['agree_9', 'parquetjs_types.parquet']]) {
    const got = await rows(client, `SELECT doc, tags, pt, ts::VARCHAR AS ts FROM ${table} ORDER BY id`);
    const want = expected[file];
    assert.deepEqual(got.map((r) => [r.doc && JSON.parse(r.doc), r.tags && JSON.parse(r.tags), r.pt && JSON.parse(r.pt)]),
                     want.map((r) => [r.doc, r.tags, r.pt]), file);
    assert.deepEqual(got.map((r) => r.ts && `${r.ts.replace(' ', 'T')}${r.ts.includes('.') ? '' : '.000'}Z`),
                     want.map((r) => r.ts), file);
    assert.deepEqual(await rows(client, `SELECT doc->>'$.a[1]' AS a FROM ${table} WHERE id = 1`), [{a: '2'}]);
  }
}

// An Arrow IPC stream named .arrows on every road, and inspected as loaded.
async function streamsEverywhere(client) {
  const stream = fixture('nested.arrows', 'events.arrows');
  const batch = ok(await call(client, 'load_files', {files: [{table: 'many', path: stream}]}));
  assert.equal(JSON.stringify(batch).includes('"error"'), false, JSON.stringify(batch));
  assert.deepEqual(await rows(client, 'SELECT COUNT(*) AS n, COUNT(tags) AS t FROM many'), [{n: 4, t: 3}]);
  await sameAsReader(client, 'many', 'nested.arrows');

  const inbox = path.join(state, 'inbox');
  mkdirSync(inbox);
  fixture('nested.arrows', 'landed.arrows', inbox);
  writeFileSync(path.join(inbox, 'landed.arrows.ready'), '');
  const watched = ok(await call(client, 'watch_directory', {path: inbox, table: 'landed'}));
  assert.deepEqual(watched.initial_sweep, {files_ingested: 1, files_failed: 0});
  ok(await call(client, 'unwatch_directory', {path: inbox}));
  await sameAsReader(client, 'landed', 'nested.arrows');

  // The server's own Arrow export, named as streams are, loads back.
  const exported = path.join(data, 'exported.arrows');
  ok(await call(client, 'export', {table: 'many', path: exported, format: 'arrow_ipc'}));
  ok(await call(client, 'load_file', {table: 'many_back', path: exported}));
  assert.deepEqual(await rows(client, 'SELECT * FROM many_back ORDER BY id'),
                   await rows(client, 'SELECT * FROM many ORDER BY id'));
  assert.equal(ok(await call(client, 'inspect_file', {path: exported})).row_count, 4);

  // The stream form under the file form's name is inspected as it loads.
  const named = fixture('types.arrows', 'stream_named.arrow');
  const seen = ok(await call(client, 'inspect_file', {path: named}));
  const loaded = ok(await call(client, 'load_file', {table: 'stream_named', path: named}));
  assert.deepEqual([seen.row_count, seen.file_format, typesOf(seen.columns)],
                   [5, 'arrow_ipc', typesOf(loaded.schema)]);
  const empty = ok(await call(client, 'inspect_file', {path: fixture('empty.arrows')}));
  assert.equal(empty.row_count, 0);
}

// A codec the engine cannot read: inspection and load answer alike, naming
// the codec and how to rewrite the file, and nothing is created.
async function unreadCodec(client) {
  const file = fixture('nested_lz4.parquet');
  const seen = failed(await call(client, 'inspect_file', {path: file}), 'UNSUPPORTED_FORMAT');
  const load = failed(await call(client, 'load_file', {table: 'lz4', path: file}), 'UNSUPPORTED_FORMAT');
  assert.deepEqual(seen, load);
  assert.match(load.message, /compressed with the LZ4 codec \(column "id"\)/);
  assert.match(load.suggestion, /ZSTD/);
  assert.match(load.suggestion, /SNAPPY/);
  const query = failed(await call(client, 'query_file', {path: file, sql: 'SELECT 1'}), 'UNSUPPORTED_FORMAT');
  assert.deepEqual(query, load);
  const batch = ok(await call(client, 'load_files', {files: [{table: 'lz4', path: file}]}));
  assert.equal(batch.results[0].error.code, 'UnsupportedFormat', JSON.stringify(batch));
  assert.equal(batch.results[0].error.message, load.message);
  assert.equal((await call(client, 'describe', {table: 'lz4'})).isError, true);
}

async function main() {
  const client = await connect(['--no-daemon']);
  await nestedLoads(client);
  await typesAgree(client);
  await streamsEverywhere(client);
  await unreadCodec(client);
  await attachedTarget(client);
  await client.close();
}

finish(main, state);
