// JSON files as pandas, spreadsheets' exports and databases leave them,
// end to end through the MCP SDK client on every road: a number reaches its
// column with the digits of the file (checked against Python's own JSON
// reader), one JSON object gets one answer everywhere, and every refusal
// names its cause and the fix. The fixtures and how each was made:
// tests/e2e/fixtures/json/README.md.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import {readFileSync, writeFileSync} from 'node:fs';
import path from 'node:path';

import {call, connect, failed, finish, makeState, ok, rows} from './support.mjs';

const state = makeState('rz-json-files-');
const fixtures = path.join(path.dirname(new URL(import.meta.url).pathname), 'fixtures', 'json');
const fixture = (name) => path.join(fixtures, name);

// Python's JSON reader, with every number kept as the text it was written
// with, compares what a table holds: the same text for a TEXT column, the
// same decimal value for any other.
function independentlyEqual(file, column, kind, held) {
  const script = `
import json, sys
from decimal import Decimal
text = open(sys.argv[1], encoding='utf-8').read()
lines = [l for l in text.splitlines() if l.strip()]
records = json.loads(text, parse_float=str, parse_int=str) if text.lstrip().startswith('[') \\
    else [json.loads(l, parse_float=str, parse_int=str) for l in lines]
held = json.loads(sys.argv[4])
want = [str(r[sys.argv[2]]) for r in records]
same = [h == w if sys.argv[3] == 'text' else Decimal(h) == Decimal(w) for h, w in zip(held, want)]
print(json.dumps({"want": want, "same": len(held) == len(want) and all(same)}))
`;
  return JSON.parse(execFileSync('python3', ['-c', script, file, column, kind, JSON.stringify(held)],
                                 {encoding: 'utf8'}));
}

// The override of one column, and what the load must do: keep every digit
// (compared as text or as a decimal), or refuse naming the NUMERIC that holds it.
const numberCases = [
  {column: 'big', type: 'NUMERIC(38,0)', kind: 'numeric'},
  {column: 'big', type: 'TEXT', kind: 'text'},
  {column: 'money', type: 'NUMERIC(20,2)', kind: 'numeric'},
  {column: 'money', type: 'TEXT', kind: 'text'},
  {column: 'ratio', type: 'TEXT', kind: 'text'},
  {column: 'ratio', type: 'NUMERIC(5,2)', kind: 'numeric'},
  {column: 'count', type: 'BIGINT', kind: 'numeric'},
  {column: 'big', type: 'BIGINT', refused: /^Override 'big' as NUMERIC\(30, 0\)/},
  {column: 'money', type: 'NUMERIC(20,1)', refused: /^Override 'money' as NUMERIC\(21, 2\)/},
  {column: 'money', type: 'INTEGER', refused: /NUMERIC\(19, 2\).*DOUBLE PRECISION/},
];

// The roads a file's records take: the workspace loader, the pooled one,
// and the same text given inline.
const roads = {
  load_file: (client, table, file, schema) => call(client, 'load_file', {table, path: file, schema}),
  load_files: async (client, table, file, schema) => {
    const batch = ok(await call(client, 'load_files', {files: [{table, path: file, schema}]}));
    const [result] = batch.results;
    // One answer's shape for both: a failed file's error, else its load.
    return result.error ? {isError: true, structuredContent: {error: result.error}} : {isError: false};
  },
  load_data: (client, table, file, schema) =>
    call(client, 'load_data', {table, format: 'json', data: readFileSync(file, 'utf8'), schema}),
};

async function numbersArriveWithTheirDigits(client) {
  let n = 0;
  for (const file of ['big_numbers.json', 'big_numbers.jsonl']) {
    for (const [road, load] of Object.entries(roads)) {
      // Inline data is an array only.
      if (road === 'load_data' && file.endsWith('.jsonl')) continue;
      for (const c of numberCases) {
        const label = `${file} ${road} ${c.column} ${c.type}`;
        const table = `n${n++}`;
        const answer = await load(client, table, fixture(file), {[c.column]: c.type});
        if (c.refused) {
          const error = road === 'load_files' ? answer.structuredContent.error
                                              : failed(answer, 'SCHEMA_MISMATCH');
          assert.match(error.message, new RegExp(`^Column '${c.column}' of type ${c.type.replace(/[()]/g, '\\$&')} ` +
                                                 'cannot hold the value .* exactly$'), label);
          // A batch's answer carries each file's code and message only.
          if (road !== 'load_files') assert.match(error.suggestion, c.refused, label);
          continue;
        }
        assert.notEqual(answer.isError, true, `${label}: ${JSON.stringify(answer.structuredContent)}`);
        const held = (await rows(client, `SELECT "${c.column}"::TEXT AS v FROM ${table} ORDER BY id`))
                         .map((r) => r.v);
        const judged = independentlyEqual(fixture(file), c.column, c.kind, held);
        assert.ok(judged.same, `${label}: held ${JSON.stringify(held)}, written ${JSON.stringify(judged.want)}`);
      }
    }
  }
}

// Files every reading tool refuses, with the code, the message and a piece
// of the suggestion each must answer; `data` also gives the file's text to
// load_data, which must answer alike (a file's message for an object names
// the file, an inline one the data).
const oneObject = (keys) =>
    new RegExp(`^The (file|data) is one JSON object, not an array of records( or JSON Lines)?, and none of its ` +
               `keys holds an array of objects; its keys: ${keys}$`);
const refusals = [
  {file: 'pandas_split.json', code: 'SCHEMA_MISMATCH', message: oneObject(`'columns', 'index', 'data'`),
   suggestion: /orient='records'/, data: true},
  {file: 'pandas_columns.json', code: 'SCHEMA_MISMATCH', message: oneObject(`'city', 'temp', 'days'`),
   suggestion: /orient='records'/, data: true},
  {file: 'pandas_index.json', code: 'SCHEMA_MISMATCH', message: oneObject(`'0', '1'`),
   suggestion: /orient='records'/, data: true},
  {file: 'pandas_table.json', code: 'SCHEMA_MISMATCH',
   message: /^The (file|data) is one JSON object, not an array of records( or JSON Lines)?; keys holding arrays of objects: 'data', 'schema.fields'$/,
   suggestion: /'data'|"data"/, data: true},
  {file: 'pandas_values.json', code: 'SCHEMA_MISMATCH',
   message: /^Invalid JSON array: element 0 is array, expected an object$/,
   suggestion: /orient='records'/, data: true},
  {file: 'bom.json', code: 'SCHEMA_MISMATCH', message: /byte-order mark \(U\+FEFF, the bytes EF BB BF\)/,
   suggestion: /^Remove the byte-order mark.*sed -i/, data: true},
  {file: 'nul.json', code: 'SCHEMA_MISMATCH', message: /U\+0000/, suggestion: /^Remove or replace the U\+0000/,
   data: true},
  {file: 'deep.json', code: 'SCHEMA_MISMATCH', message: /nesting deeper than 128 levels/,
   suggestion: /^Flatten the records to at most 128 levels/, data: true},
  {file: 'overflow.json', code: 'SCHEMA_MISMATCH', message: /number overflow parsing '1e400'/,
   suggestion: /^No schema override reads a number past the range of a double/, data: true},
  {file: 'latin1.json', code: 'INVALID_ARGUMENT',
   message: /is not UTF-8 text: the first byte that is not valid UTF-8 is byte 0xFC at line 2, byte offset 40$/,
   suggestion: /iconv -f LATIN1 -t UTF-8/},
];

async function refusalsNameTheirFix(client) {
  ok(await call(client, 'execute', {sql: ['CREATE OR REPLACE TABLE kept AS SELECT 7 AS k']}));
  for (const r of refusals) {
    const file = fixture(r.file);
    const answers = {
      load_file: await call(client, 'load_file', {table: 'kept', path: file}),
      inspect_file: await call(client, 'inspect_file', {path: file}),
      query_file: await call(client, 'query_file', {path: file, sql: 'SELECT count(*) FROM data'}),
    };
    // U+0000 is shown by inspection, which sends no statement.
    if (r.file === 'nul.json') delete answers.inspect_file;
    if (r.data) {
      answers.load_data = await call(client, 'load_data',
                                     {table: 'kept', format: 'json', data: readFileSync(file, 'utf8')});
    }
    for (const [tool, answer] of Object.entries(answers)) {
      const error = failed(answer, r.code);
      assert.match(error.message, r.message, `${tool} ${r.file}`);
      assert.match(error.suggestion ?? '', r.suggestion, `${tool} ${r.file}: ${error.suggestion}`);
    }
    const batch = ok(await call(client, 'load_files', {files: [{table: 'kept', path: file}]}));
    assert.equal(batch.summary.failed, 1, `load_files ${r.file}`);
    assert.match(batch.results[0].error.message, r.message, `load_files ${r.file}`);
    // Nothing was lost on the way: the table a failed replace names is as it was.
    assert.deepEqual(await rows(client, 'SELECT k FROM kept'), [{k: 7}], r.file);
  }
  // The records the table orient's answer points to load as pandas wrote them.
  const table = ok(await call(client, 'load_file',
                              {table: 'weather', path: fixture('pandas_table.json'), json_extract_path: 'data'}));
  assert.equal(table.rows, 2);
  assert.deepEqual(await rows(client, 'SELECT city, temp, days FROM weather ORDER BY "index"'),
                   [{city: 'Oslo', temp: -3.5, days: 12}, {city: 'Lima', temp: 19.25, days: 30}]);
}

// A JSON object written over several lines gets the one-object answer on
// every road whatever its strings hold: a title of 3 MiB of "é" (no ASCII
// byte in a whole window of the file) is read through as an ASCII one is.
async function oneObjectWhateverItsStrings(client) {
  const file = path.join(state, 'accents.json');
  writeFileSync(file, JSON.stringify({title: '\u00e9'.repeat(3 << 20), features: [{id: 1}]}, null, 2));
  const message = /^The file is one JSON object, not an array of records or JSON Lines; keys holding arrays of objects: 'features'$/;
  for (const [tool, args] of [['load_file', {table: 'accents', path: file}],
                              ['inspect_file', {path: file}],
                              ['query_file', {path: file, sql: 'SELECT count(*) FROM data'}]]) {
    const error = failed(await call(client, tool, args), 'SCHEMA_MISMATCH');
    assert.match(error.message, message, tool);
  }
  const batch = ok(await call(client, 'load_files', {files: [{table: 'accents', path: file}]}));
  assert.match(batch.results[0].error?.message ?? '', message, 'load_files');
}

// A NUMERIC without precision and scale would round: refused before a
// byte is read, on the file road and inline alike.
async function bareNumericIsRefused(client) {
  const file = fixture('big_numbers.json');
  for (const answer of [await call(client, 'load_file', {table: 'bare', path: file, schema: {big: 'numeric'}}),
                        await call(client, 'load_data', {table: 'bare', format: 'json',
                                                         data: readFileSync(file, 'utf8'), schema: {big: 'NUMERIC'}})]) {
    const error = failed(answer, 'SCHEMA_MISMATCH', "Type 'NUMERIC' for column 'big' has no precision and scale");
    assert.match(error.suggestion, /^Write NUMERIC\(p, s\)/);
  }
}

async function main() {
  const client = await connect(state, ['--no-daemon', '--ephemeral-only'], {name: 'e2e-json-files'});
  await numbersArriveWithTheirDigits(client);
  await refusalsNameTheirFix(client);
  await oneObjectWhateverItsStrings(client);
  await bareNumericIsRefused(client);
  await client.close();
}

finish(main, state);
