// Files that cannot load as they are get an error naming why and what to
// do, on every tool that reads a file as text, and nothing is left behind:
// compressed files, one JSON object holding its records, a CSV header with
// an empty name. Also the names and words the served texts promise: the
// primary as `local`, the engine's words shown as it wrote them, and a
// mistyped first word read as a syntax error.
import assert from 'node:assert/strict';
import {writeFileSync} from 'node:fs';
import path from 'node:path';
import {gzipSync} from 'node:zlib';

import {call, connect, failed, finish, makeState, ok, rows} from './support.mjs';

const state = makeState('rz-causes-');
const write = (name, content) => {
  const p = path.join(state, name);
  writeFileSync(p, content);
  return p;
};

const csv = 'id,name\n1,a\n2,b\n';
// A compressed file's first bytes, then bytes no text holds.
const framed = (...magic) => Buffer.concat([Buffer.from(magic), Buffer.from([0x00, 0x9f, 0xff, 0x10, 0x80])]);
const prettyObject = JSON.stringify(
    {type: 'report', generated: '2024-01-01', values: [{id: 1, v: 2.5}, {id: 2, v: 3}]}, null, 2);
const featureCollection = JSON.stringify({
  type: 'FeatureCollection',
  features: [
    {type: 'Feature', properties: {name: 'a'}, geometry: {type: 'Point', coordinates: [1, 2]}},
    {type: 'Feature', properties: {name: 'b'}, geometry: {type: 'Point', coordinates: [3, 4]}},
  ],
}, null, 2);

// name, the file, the code and the message every reading tool must answer,
// and a piece of the suggestion.
const cases = [
  ['gzip', write('sales.csv.gz', gzipSync(csv)), 'INVALID_ARGUMENT', /is gzip-compressed/, /gunzip/],
  ['gzip json', write('rows.json.gz', gzipSync('[{"a": 1}]')), 'INVALID_ARGUMENT', /is gzip-compressed/, /gunzip/],
  ['zstd', write('sales.csv.zst', framed(0x28, 0xb5, 0x2f, 0xfd)), 'INVALID_ARGUMENT', /is zstd-compressed/, /zstd -d/],
  ['bzip2', write('sales.csv.bz2', Buffer.concat([Buffer.from('BZh91AY&SY'), framed()])), 'INVALID_ARGUMENT',
   /is bzip2-compressed/, /bunzip2/],
  ['xz', write('sales.csv.xz', framed(0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00)), 'INVALID_ARGUMENT', /is xz-compressed/,
   /unxz/],
  ['zip', write('sales.zip', framed(0x50, 0x4b, 0x03, 0x04)), 'INVALID_ARGUMENT', /is zip-compressed/, /unzip/],
  ['json object', write('report.json', prettyObject), 'SCHEMA_MISMATCH',
   /^The file is one JSON object, not an array of records or JSON Lines; keys holding arrays of objects: 'values'$/,
   /"json_extract_path": "values"/],
  ['geojson', write('places.geojson', featureCollection), 'SCHEMA_MISMATCH',
   /one JSON object.*keys holding arrays of objects: 'features'$/, /"json_extract_path": "features"/],
  ['empty header name', write('counted.csv', 'id,,name\n1,2,a\n'), 'SCHEMA_MISMATCH',
   /^Column 2 has an empty name/, /header/],
];

async function main() {
  const client = await connect(state, ['--no-daemon'], {name: 'e2e-causes'});
  for (const [name, file, code, message, suggestion] of cases) {
    // The table a failed replace would take stays as it was.
    ok(await call(client, 'execute', {sql: ['CREATE OR REPLACE TABLE kept AS SELECT 7 AS k']}));
    const answers = {
      load_file: await call(client, 'load_file', {table: 'kept', path: file}),
      query_file: await call(client, 'query_file', {path: file, sql: 'SELECT count(*) FROM data'}),
    };
    // A header is no reason for inspection to fail: it shows what it read.
    if (name !== 'empty header name') answers.inspect_file = await call(client, 'inspect_file', {path: file});
    for (const [tool, answer] of Object.entries(answers)) {
      const error = failed(answer, code, message);
      assert.match(error.suggestion ?? '', suggestion, `${tool} ${name}`);
    }
    const batch = ok(await call(client, 'load_files', {files: [{table: 'kept', path: file}]}));
    assert.equal(batch.summary.failed, 1, `load_files ${name}`);
    // The batch spells its codes in the camel case of its own answer.
    const camel = code.toLowerCase().replace(/(^|_)([a-z])/g, (_, __, c) => c.toUpperCase());
    assert.equal(batch.results[0].error.code, camel, `load_files ${name}: ${JSON.stringify(batch)}`);
    assert.match(batch.results[0].error.message, message, `load_files ${name}`);
    assert.deepEqual(await rows(client, 'SELECT k FROM kept'), [{k: 7}], name);
  }

  // The path json_extract_path names is the one the error pointed to.
  const report = path.join(state, 'report.json');
  assert.equal(ok(await call(client, 'load_file', {table: 'report', path: report, json_extract_path: 'values'})).rows, 2);

  // `local` is the session's primary whatever its alias.
  ok(await call(client, 'execute', {sql: ['CREATE TABLE sales AS SELECT 1 AS id UNION ALL SELECT 2']}));
  assert.deepEqual(await rows(client, 'SELECT count(*) AS n FROM local.public.sales'), [{n: 2}]);
  assert.deepEqual(await rows(client, 'SELECT count(*) AS n FROM local.sales'), [{n: 2}]);

  // The engine's words reach the assistant as it wrote them, the ones that
  // sound like a lost connection or a missing file included: the SQLSTATE
  // decides, so the connection is never taken for lost.
  const quoted = failed(await call(client, 'query', {sql: 'SELECT * FROM "broken pipe"'}), 'SQL_ERROR');
  assert.match(quoted.message, /relation "broken pipe" does not exist/);
  failed(await call(client, 'describe', {table: 'broken pipe'}), 'TABLE_NOT_FOUND', /'broken pipe'/);
  for (const words of ['connection reset by peer', 'broken pipe at end of file', 'key not found']) {
    const raised = failed(await call(client, 'query', {sql: `SELECT error('${words}') AS x`}), 'SQL_ERROR');
    assert.ok(raised.message.includes(words), raised.message);
  }
  assert.deepEqual(await rows(client, 'SELECT count(*) AS n FROM sales'), [{n: 2}]);

  // A mistyped first word is a syntax error, not a refused write.
  const typo = failed(await call(client, 'query', {sql: 'SELECT_x 1'}), 'SQL_ERROR');
  assert.match(typo.message, /syntax error at or near "SELECT_x"/);
  await client.close();
}

finish(main, state);
