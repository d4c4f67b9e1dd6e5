// What a load keeps, end to end through the MCP TypeScript SDK client:
// missing-value cells load as the NULLs that inspect_file counts, every
// column of a result keeps its own key, a type override never changes a
// value to fit, and an append brings its new columns, on the workspace
// loaders and the pooled ones alike.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import {writeFileSync} from 'node:fs';
import path from 'node:path';

import {call, connect as connectTo, failed, finish, makeState, ok, rows} from './support.mjs';

const state = makeState('rz-values-');
const persistent = path.join(state, 'ws.orvan');
const data = path.join(state, 'data');
execFileSync('mkdir', ['-p', data]);
const file = (name, text) => {
  const p = path.join(data, name);
  writeFileSync(p, text);
  return p;
};

const connect = (args) => connectTo(state, args, {name: 'e2e-loaded-values'});

// The NULLs of each column of a table.
async function nullCounts(client, table, columns) {
  const select = columns.map((c) => `count(*) - count("${c}") AS "${c}"`).join(', ');
  return (await rows(client, `SELECT ${select} FROM "${table}"`))[0];
}

// One column per kind, each with the null spellings an analyst's files hold:
// empty, NA and NULL in any letter case, blanks around, quoted.
const missingColumns = [
  {name: 'num', type: 'DOUBLE PRECISION', cells: ['1.5', 'NA', '', '2', 'na', ' NA ', '"NA"'], nulls: 5},
  {name: 'int', type: 'INT', cells: ['1', 'NULL', '3', '', 'Null', '6', '7'], nulls: 3},
  {name: 'txt', type: 'TEXT', cells: ['a', 'NA', 'null', 'b', '', 'c', 'nA'], nulls: 4},
  {name: 'day', type: 'DATE', cells: ['2024-01-01', 'NA', '', '2024-01-04', 'NULL', 'na', '2024-01-07'], nulls: 4},
  {name: 'flag', type: 'BOOL', cells: ['true', 'NA', 'false', ' null', '', 'TRUE', 'false'], nulls: 3},
];
const missingCsv = () => {
  let text = missingColumns.map((c) => c.name).join(',') + '\n';
  for (let r = 0; r < missingColumns[0].cells.length; r++)
    text += missingColumns.map((c) => c.cells[r]).join(',') + '\n';
  return text;
};
const expectedNulls = Object.fromEntries(missingColumns.map((c) => [c.name, c.nulls]));

async function missingValues(client) {
  const csv = file('penguins.csv', missingCsv());
  const names = missingColumns.map((c) => c.name);
  const seen = ok(await call(client, 'inspect_file', {path: csv}));
  assert.deepEqual(seen.columns.map((c) => [c.name, c.type]), missingColumns.map((c) => [c.name, c.type]));
  const counted = Object.fromEntries(seen.columns.map((c) => [c.name, c.null_count]));
  assert.deepEqual(counted, expectedNulls);

  // The workspace load, the pooled one and query_file agree with the count.
  const loaded = ok(await call(client, 'load_file', {table: 'penguins', path: csv}));
  assert.equal(loaded.rows, 7);
  assert.deepEqual(await nullCounts(client, 'penguins', names), expectedNulls);
  const pooled = ok(await call(client, 'load_files', {files: [{table: 'penguins_pooled', path: csv}]}));
  assert.equal(pooled.summary.succeeded, 1, JSON.stringify(pooled));
  assert.deepEqual(await nullCounts(client, 'penguins_pooled', names), expectedNulls);
  const queried = ok(await call(client, 'query_file', {
    path: csv,
    sql: `SELECT ${names.map((c) => `count(*) - count("${c}") AS "${c}"`).join(', ')} FROM penguins`,
  }));
  assert.deepEqual(queried.result, [expectedNulls]);
  // Inline CSV text takes the same road.
  ok(await call(client, 'load_data', {table: 'penguins_inline', data: missingCsv(), format: 'csv'}));
  assert.deepEqual(await nullCounts(client, 'penguins_inline', names), expectedNulls);
  assert.deepEqual(await rows(client, 'SELECT sum(num) AS s, sum("int") AS i FROM penguins'), [{s: 3.5, i: 17}]);

  // A column typed as text by the caller keeps its cells as written (a
  // country code NA); the other columns still read NA as missing.
  const countries = file('countries.csv', 'code,pop\nNA,2.5\nNL,NA\nna,17.9\n');
  ok(await call(client, 'load_file', {table: 'countries', path: countries, schema: {code: 'TEXT'}}));
  assert.deepEqual(await rows(client, 'SELECT code, pop FROM countries ORDER BY pop NULLS LAST'),
                   [{code: 'NA', pop: 2.5}, {code: 'na', pop: 17.9}, {code: 'NL', pop: null}]);
  const pooledCountries = ok(await call(client, 'load_files', {
    files: [{table: 'countries_pooled', path: countries, schema: {code: 'VARCHAR'}}],
  }));
  assert.equal(pooledCountries.summary.succeeded, 1, JSON.stringify(pooledCountries));
  assert.deepEqual(await rows(client, 'SELECT count(code) AS c, count(pop) AS p FROM countries_pooled'), [{c: 3, p: 2}]);

  // A cell the engine still refuses names its column.
  const refused = failed(await call(client, 'load_file', {
    table: 'refused', path: file('refused.csv', 'id,when\n1,2024-01-01\n2,someday\n'), schema: {when: 'DATE'},
  }), 'SCHEMA_MISMATCH');
  assert.match(refused.message, /"someday"/);
  assert.match(refused.message, /column "when"/);
}

// The same result through every road that answers rows as JSON objects.
async function repeatedNames(client) {
  const sql = 'SELECT 1 AS a, 2 AS a, 3 AS b, 4 AS a, 5 AS "A"';
  const expected = [{a: 1, a_1: 2, b: 3, a_2: 4, A_3: 5}];
  const roads = [
    ['query', async () => rows(client, sql)],
    ['query over a self-join', async () => rows(client, 'SELECT x.id, y.id FROM penguins_ids x JOIN penguins_ids y ON x.id = y.id - 1 ORDER BY 1')],
    ['query_data', async () => ok(await call(client, 'query_data', {data: 'v\n1\n', sql: `${sql} FROM data`})).result],
    ['query_file', async () => ok(await call(client, 'query_file', {path: path.join(data, 'penguins.csv'), sql: `${sql} FROM penguins LIMIT 1`})).result],
    ['saved query result', async () => {
      ok(await call(client, 'save_query', {name: 'repeated', sql}));
      const read = await client.readResource({uri: 'orvan://queries/repeated/result'});
      return JSON.parse(read.contents[0].text).result;
    }],
  ];
  ok(await call(client, 'execute', {sql: ['CREATE TABLE penguins_ids AS SELECT range AS id FROM range(1, 4)']}));
  for (const [road, answer] of roads) {
    const got = await answer();
    if (road === 'query over a self-join') {
      assert.deepEqual(got, [{id: 1, id_1: 2}, {id: 2, id_1: 3}], road);
    } else {
      assert.deepEqual(got, expected, road);
      assert.deepEqual(Object.keys(got[0]), Object.keys(expected[0]), road);
    }
  }
  // The exported file names the columns the same way.
  const out = path.join(data, 'repeated.csv');
  ok(await call(client, 'export', {sql, path: out, format: 'csv'}));
  const loaded = ok(await call(client, 'load_file', {table: 'repeated', path: out}));
  assert.deepEqual(loaded.schema.map((c) => c.name), Object.keys(expected[0]));
}

// Overrides that would change values: every one fails naming the column and
// the value, and the table it would replace keeps its rows.
async function overridesKeepValues(client) {
  const cases = [
    {format: 'csv', text: 'day,temp_max\n1,12.8\n2,9\n', schema: {temp_max: 'INTEGER'}, value: '12.8'},
    {format: 'csv', text: 'day,temp_max\n1,12\n2,40000\n', schema: {temp_max: 'SMALLINT'}, value: '40000'},
    {format: 'csv', text: 'day,temp_max\n1,12\n2,3000000000\n', schema: {temp_max: 'INT'}, value: '3000000000'},
    {format: 'json', text: '[{"day": 1, "temp_max": 12.8}, {"day": 2, "temp_max": 9}]', schema: {temp_max: 'INTEGER'}, value: '12.8'},
    {format: 'json', text: '[{"day": 1, "temp_max": 40000}]', schema: {temp_max: 'SMALLINT'}, value: '40000'},
    {format: 'json', text: '[{"day": 1, "temp_max": "7.5"}]', schema: {temp_max: 'BIGINT'}, value: '7.5'},
  ];
  const original = [{day: 1, temp_max: 3}, {day: 2, temp_max: 4}];
  for (const [i, c] of cases.entries()) {
    const label = `${c.format} ${JSON.stringify(c.schema)} ${c.value}`;
    const p = file(`weather${i}.${c.format}`, c.text);
    for (const [road, load] of [
      ['load_file', async (args) => call(client, 'load_file', args)],
      ['load_files', async (args) => {
        const answer = ok(await call(client, 'load_files', {files: [args]}));
        return {isError: answer.summary.failed === 1, structuredContent: {error: answer.results[0].error}};
      }],
    ]) {
      const table = `weather_${road}_${i}`;
      ok(await call(client, 'load_data', {table, data: JSON.stringify(original), format: 'json'}));
      const error = failed(await load({table, path: p, schema: c.schema}));
      assert.ok(['SCHEMA_MISMATCH', 'SchemaMismatch'].includes(error.code), `${road} ${label}: ${error.code}`);
      assert.match(error.message, /temp_max/, `${road} ${label}: ${error.message}`);
      assert.ok(error.message.includes(c.value), `${road} ${label}: ${error.message}`);
      assert.deepEqual(await rows(client, `SELECT day, temp_max FROM ${table} ORDER BY day`), original,
                       `${road} ${label}`);
    }
  }
  // Whole numbers still load under the same overrides.
  ok(await call(client, 'load_file', {table: 'whole', path: file('whole.csv', 'v\n 7\n+8\n-9\n'), schema: {v: 'SMALLINT'}}));
  assert.deepEqual(await rows(client, 'SELECT sum(v) AS s FROM whole'), [{s: 6}]);
  ok(await call(client, 'load_file', {table: 'whole_json', path: file('whole.json', '[{"v": 12.0}, {"v": "3"}]'), schema: {v: 'INT'}}));
  assert.deepEqual(await rows(client, 'SELECT sum(v) AS s FROM whole_json'), [{s: 15}]);
}

// An append whose file has a column more than the table: the column is
// added, the old rows hold NULL there.
async function appendsBringColumns(client) {
  const parquetOf = async (name, select) => {
    ok(await call(client, 'execute', {sql: [`CREATE TABLE ${name}_src AS ${select}`]}));
    const p = path.join(data, `${name}.parquet`);
    ok(await call(client, 'export', {table: `${name}_src`, path: p, format: 'parquet'}));
    ok(await call(client, 'execute', {sql: [`DROP TABLE ${name}_src`]}));
    return p;
  };
  const files = {
    csv: file('more.csv', 'id,v,s\n3,30,x\n4,40,y\n'),
    json: file('more.json', '[{"id": 3, "v": 30, "s": "x"}, {"id": 4, "v": 40, "s": "y"}]'),
    jsonl: file('more.jsonl', '{"id": 3, "v": 30, "s": "x"}\n{"id": 4, "v": 40, "s": "y"}\n'),
    parquet: await parquetOf('more', "SELECT * FROM (VALUES (3, 30, 'x'), (4, 40, 'y')) t(id, v, s)"),
  };
  // An Arrow IPC file written by the engine's own export.
  files.arrow = path.join(data, 'more.arrow');
  ok(await call(client, 'execute', {sql: ["CREATE TABLE more_arrow_src AS SELECT * FROM (VALUES (3, 30, 'x'), (4, 40, 'y')) t(id, v, s)"]}));
  ok(await call(client, 'export', {table: 'more_arrow_src', path: files.arrow, format: 'arrow_ipc'}));
  for (const [format, p] of Object.entries(files)) {
    for (const road of ['load_file', 'load_files']) {
      const table = `grow_${format}_${road}`;
      // The table's types are the file's own, so that only the new column differs.
      ok(await call(client, 'execute', {sql: [
        `CREATE TABLE ${table} AS SELECT * FROM (VALUES (1, 10), (2, 20)) t(id, v)`,
      ]}));
      const args = {table, path: p, mode: 'append'};
      if (road === 'load_file') {
        ok(await call(client, road, args));
      } else {
        const answer = ok(await call(client, road, {files: [args]}));
        assert.equal(answer.summary.succeeded, 1, `${format} ${road}: ${JSON.stringify(answer)}`);
      }
      assert.deepEqual(await rows(client, `SELECT id, v, s FROM ${table} ORDER BY id`), [
        {id: 1, v: 10, s: null}, {id: 2, v: 20, s: null}, {id: 3, v: 30, s: 'x'}, {id: 4, v: 40, s: 'y'},
      ], `${format} ${road}`);
    }
  }
  // The columns are matched by name, whatever their places in the file.
  ok(await call(client, 'execute', {sql: ['CREATE TABLE shuffled AS SELECT 1 AS id, 10 AS v']}));
  ok(await call(client, 'load_file', {table: 'shuffled', path: file('shuffled.csv', 's,v,id\nz,50,5\n'), mode: 'append'}));
  assert.deepEqual(await rows(client, 'SELECT id, v, s FROM shuffled ORDER BY id'),
                   [{id: 1, v: 10, s: null}, {id: 5, v: 50, s: 'z'}]);
}

async function main() {
  const client = await connect(['--no-daemon', '--persistent-db', persistent]);
  await missingValues(client);
  await repeatedNames(client);
  await overridesKeepValues(client);
  await appendsBringColumns(client);
  await client.close();
}

finish(main, state);
