// CSV files as R's write.csv and pandas' to_csv leave them (fixtures/csv_writers,
// where the README says how each was made) load on every road that reads a
// CSV file or text: load_file, load_files, query_file, load_data and a
// watched folder, and inspect_file reports the columns the load creates.
// Each table is compared with a plain reading of the file made here. A
// Latin-1 file is refused with where its first byte that is not UTF-8
// stands, text cells a loader would take for missing ones survive an
// export and a reload, and an integer override over decimals is told of a
// type that holds them. The MCP SDK is the client, the engine stand-in is
// behind the server.
import assert from 'node:assert/strict';
import {copyFileSync, existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync} from 'node:fs';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

import {call, connect, failed, finish, makeState, ok, rows} from './support.mjs';

const fixtures = path.join(path.dirname(fileURLToPath(import.meta.url)), 'fixtures', 'csv_writers');
const fixture = (name) => path.join(fixtures, name);
const state = makeState('rz-csv-writers-');

// A plain reading: the delimiter by the name, a leading byte-order mark
// dropped, '"' quoting with doubled quotes; a bare empty or NA/NULL cell is
// missing, a quoted one is text.
function plainReading(file) {
  let text = readFileSync(file, 'utf8');
  if (text.startsWith('\ufeff')) text = text.slice(1);
  const delimiter = file.endsWith('.tsv') ? '\t' : ',';
  const records = [];
  let record = [], cell = '', quoted = false, inQuotes = false;
  const endCell = () => {
    record.push(!quoted && /^(|NA|NULL)$/i.test(cell.trim()) ? null : cell);
    cell = '';
    quoted = false;
  };
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (inQuotes) {
      if (c === '"' && text[i + 1] === '"') {
        cell += '"';
        i++;
      } else if (c === '"') {
        inQuotes = false;
      } else {
        cell += c;
      }
    } else if (c === '"') {
      inQuotes = quoted = true;
    } else if (c === delimiter) {
      endCell();
    } else if (c === '\n') {
      endCell();
      records.push(record);
      record = [];
    } else {
      cell += c;
    }
  }
  const [header, ...data] = records;
  return {header: header.map((name) => name ?? ''), data};
}

// The cells of a table's rows against the plain reading's: a number as its
// value, a text as written.
function sameCells(actual, reading, where) {
  const key = (cells) => JSON.stringify(cells.map((v) => (v === null ? null : String(v))));
  const order = (list) => [...list].sort((a, b) => key(a).localeCompare(key(b)));
  const got = order(actual.map((row) => Object.values(row)));
  const want = order(reading.data);
  assert.equal(got.length, want.length, where);
  for (let r = 0; r < got.length; r++) {
    assert.equal(got[r].length, want[r].length, where);
    for (let c = 0; c < got[r].length; c++) {
      const [g, w] = [got[r][c], want[r][c]];
      assert.equal(g, typeof g === 'number' && w !== null ? Number(w) : w, `${where}: row ${r} cell ${c}`);
    }
  }
}

// file, the column names every road gives, their types.
const cases = [
  ['r_airquality.csv', ['column0', 'Ozone', 'Solar.R', 'Wind', 'Temp', 'Month', 'Day'],
   ['INT', 'INT', 'INT', 'DOUBLE PRECISION', 'INT', 'INT', 'INT']],
  ['r_notes.csv', ['column0', 'id', 'note'], ['INT', 'INT', 'TEXT']],
  ['pandas_index.csv', ['column0', 'id', 'count', 'name'], ['INT', 'INT', 'DOUBLE PRECISION', 'TEXT']],
  ['pandas_bom.csv', ['a', 'b'], ['INT', 'TEXT']],
  ['unemployment.tsv', ['id', 'rate'], ['TEXT', 'DOUBLE PRECISION']],
];

const namesOf = (schema) => schema.map((c) => c.name);
const typesOf = (schema) => schema.map((c) => c.type);

async function everyRoad(client) {
  for (const [name, names, types] of cases) {
    const file = fixture(name);
    const reading = plainReading(file);
    const stem = name.replace(/\W/g, '_');

    const loaded = ok(await call(client, 'load_file', {table: `f_${stem}`, path: file}));
    assert.deepEqual(namesOf(loaded.schema), names, `load_file ${name}`);
    assert.deepEqual(typesOf(loaded.schema), types, `load_file ${name}`);
    sameCells(await rows(client, `SELECT * FROM f_${stem}`), reading, `load_file ${name}`);
    // The generated name is a name like any other.
    assert.deepEqual(await rows(client, `SELECT count("${names[0]}") AS n FROM f_${stem}`),
                     [{n: reading.data.filter((r) => r[0] !== null).length}], name);

    const inspected = ok(await call(client, 'inspect_file', {path: file, sample: 2}));
    assert.deepEqual(namesOf(inspected.columns), names, `inspect_file ${name}`);
    assert.deepEqual(typesOf(inspected.columns), types, `inspect_file ${name}`);

    const batch = ok(await call(client, 'load_files', {files: [{table: `p_${stem}`, path: file}]}));
    assert.equal(batch.summary.succeeded, 1, `load_files ${name}: ${JSON.stringify(batch)}`);
    assert.deepEqual(namesOf(batch.results[0].schema), names, `load_files ${name}`);
    sameCells(await rows(client, `SELECT * FROM p_${stem}`), reading, `load_files ${name}`);

    const queried = ok(await call(client, 'query_file', {path: file, table_name: 'data', sql: 'SELECT * FROM data'}));
    assert.deepEqual(Object.keys(queried.result[0]), names, `query_file ${name}`);
    sameCells(queried.result, reading, `query_file ${name}`);

    const inline = ok(await call(client, 'load_data', {
      table: `d_${stem}`, data: readFileSync(file, 'utf8'), format: 'csv'}));
    assert.deepEqual(namesOf(inline.schema), names, `load_data ${name}`);
    sameCells(await rows(client, `SELECT * FROM d_${stem}`), reading, `load_data ${name}`);
  }

  // Present before the watch, each into a table of its own shape: the
  // initial sweep loads them all before the answer.
  for (const [name, names] of cases) {
    const dir = path.join(state, `watch_${name.replace(/\W/g, '_')}`);
    mkdirSync(dir);
    copyFileSync(fixture(name), path.join(dir, name));
    writeFileSync(path.join(dir, `${name}.ready`), '');
    const table = `w_${name.replace(/\W/g, '_')}`;
    const started = ok(await call(client, 'watch_directory', {path: dir, table}));
    assert.deepEqual(started.initial_sweep, {files_ingested: 1, files_failed: 0}, `watch ${name}`);
    const described = ok(await call(client, 'describe', {table})).tables[0].columns;
    assert.deepEqual(namesOf(described), names, `watch ${name}`);
    sameCells(await rows(client, `SELECT * FROM "${table}"`), plainReading(fixture(name)), `watch ${name}`);
    ok(await call(client, 'unwatch_directory', {path: dir}));
  }
}

// Latin-1 text is named as such on every road, with where and how to convert.
async function latin1(client) {
  const file = fixture('pandas_latin1.csv');
  const where = /not UTF-8 text: the first byte that is not valid UTF-8 is byte 0xFC at line 2, byte offset 10$/;
  for (const [tool, args] of [
    ['load_file', {table: 'cities', path: file}],
    ['query_file', {path: file, table_name: 'data', sql: 'SELECT * FROM data'}],
    ['inspect_file', {path: file}],
  ]) {
    const error = failed(await call(client, tool, args), 'INVALID_ARGUMENT', where);
    assert.match(error.suggestion, /iconv -f LATIN1 -t UTF-8/, tool);
  }
  const batch = ok(await call(client, 'load_files', {files: [{table: 'cities', path: file}]}));
  assert.equal(batch.results[0].error.code, 'InvalidArgument', JSON.stringify(batch));
  assert.match(batch.results[0].error.message, where);

  const dir = path.join(state, 'watch_latin1');
  mkdirSync(dir);
  copyFileSync(file, path.join(dir, 'cities.csv'));
  writeFileSync(path.join(dir, 'cities.csv.ready'), '');
  const started = ok(await call(client, 'watch_directory', {path: dir, table: 'cities'}));
  assert.deepEqual(started.initial_sweep, {files_ingested: 0, files_failed: 1});
  const report = readdirSync(path.join(dir, 'failed')).find((n) => n.endsWith('.error'));
  assert.match(readFileSync(path.join(dir, 'failed', report), 'utf8'), /byte 0xFC at line 2, byte offset 10/);
  ok(await call(client, 'unwatch_directory', {path: dir}));
  assert.equal(existsSync(path.join(dir, 'cities.csv')), false);
}

// Texts that read as missing when bare go out quoted and come back as the
// same texts; missing values stay missing.
async function roundTrip(client) {
  ok(await call(client, 'load_file', {table: 'notes', path: fixture('r_notes.csv')}));
  const notes = 'SELECT id, note FROM notes ORDER BY id';
  const before = await rows(client, notes);
  assert.deepEqual(before.map((r) => r.note), ['NA', 'ok', null, 'null', '']);
  ok(await call(client, 'execute', {sql: [
    "CREATE TABLE spelled AS SELECT * FROM (VALUES (1, 'NULL'), (2, 'Na'), (3, ' NA '), (4, NULL), " +
        "(5, 'x, \"y\"'), (6, '')) AS v(id, note)",
  ]}));
  for (const table of ['notes', 'spelled']) {
    const out = path.join(state, `${table}_out.csv`);
    ok(await call(client, 'export', {table, path: out, format: 'csv'}));
    const back = ok(await call(client, 'load_file', {table: `${table}_back`, path: out}));
    assert.equal(back.schema.find((c) => c.name === 'note').type, 'TEXT', table);
    assert.deepEqual(await rows(client, `SELECT id, note FROM ${table}_back ORDER BY id`),
                     await rows(client, `SELECT id, note FROM ${table} ORDER BY id`), table);
  }
  // Repeated names are quoted under the names the file gives them.
  const twice = path.join(state, 'twice.csv');
  ok(await call(client, 'export', {sql: "SELECT 'NA' AS a, 'NULL' AS a, 1 AS \"A\"", path: twice, format: 'csv'}));
  ok(await call(client, 'load_file', {table: 'twice', path: twice}));
  assert.deepEqual(await rows(client, 'SELECT * FROM twice'), [{a: 'NA', a_1: 'NULL', A_2: 1}]);
  // Other options stay the caller's.
  const piped = path.join(state, 'piped.csv');
  ok(await call(client, 'export', {table: 'spelled', path: piped, format: 'csv',
                                   format_options: {delimiter: '|', header: false}}));
  assert.equal(readFileSync(piped, 'utf8').split('\n')[0], '1|"NULL"');
}

// An integer override over decimals is pointed at a type with decimals.
async function decimals(client) {
  const error = failed(await call(client, 'load_file', {
    table: 'air', path: fixture('r_airquality.csv'), schema: {Wind: 'INTEGER'}}), 'SCHEMA_MISMATCH', /"7.4"/);
  assert.match(error.suggestion, /DOUBLE PRECISION, or NUMERIC\(p, s\)/);
  assert.doesNotMatch(error.suggestion, /TEXT/);
}

async function main() {
  const client = await connect(state, ['--no-daemon'], {name: 'e2e-csv-writers'});
  await everyRoad(client);
  await latin1(client);
  await roundTrip(client);
  await decimals(client);
  await client.close();
}

finish(main, state);
