// What JSON input may cost the long-lived server: a request line whose
// params hold hundreds of thousands of keys is answered and the session
// answers on; records of tens of thousands of keys are read; under an
// address-space limit far below what a document tree of the file would
// take, JSON and JSON Lines files load and are inspected. Each call that
// once took minutes is given a generous deadline here only so that a
// regression fails instead of hanging the suite.
import assert from 'node:assert/strict';
import {closeSync, openSync, readFileSync, writeFileSync, writeSync} from 'node:fs';
import {execFileSync} from 'node:child_process';
import path from 'node:path';

import {call, connect, failed, finish, makeState, ok, require, rows} from './support.mjs';

const {EmptyResultSchema, ListToolsResultSchema} = require('@modelcontextprotocol/sdk/types.js');

const state = makeState('rz-json-bounds-');
const MiB = 2 ** 20;
// The calls that once took minutes (the wide request lines and records)
// and the large loads.
const wideDeadline = {timeout: 60_000};
const deadline = {timeout: 240_000};

const vmSize = (pid) =>
  Number(/VmSize:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024;

// `count` records of four keys, written a slice at a time as one array or
// as JSON Lines (about 70 bytes a record), the array between `head` and
// `tail` when given.
function writeRecords(file, count, lines, {head = '', tail = ''} = {}) {
  const fd = openSync(file, 'wx', 0o600);
  writeSync(fd, head);
  const record = (i) =>
    JSON.stringify({id: i, name: `name-${i}`, score: (i % 1000) / 8, ok: i % 3 === 0});
  if (!lines) writeSync(fd, '[');
  const slice = 50_000;
  for (let start = 0; start < count; start += slice) {
    const parts = [];
    for (let i = start; i < Math.min(count, start + slice); i++) parts.push(record(i));
    const text = lines ? `${parts.join('\n')}\n` : `${start ? ',' : ''}${parts.join(',')}`;
    writeSync(fd, text);
  }
  if (!lines) writeSync(fd, ']');
  writeSync(fd, tail);
  closeSync(fd);
}

function wideObject(keys) {
  const out = {};
  for (let i = 0; i < keys; i++) out[`k${String(i).padStart(6, '0')}`] = i;
  return out;
}

async function main() {
  const client = await connect(state, ['--no-daemon', '--ephemeral-only'], {name: 'e2e-json-bounds'});
  const pid = client.transport.pid;

  // Requests whose params carry 200,000 keys besides the ones they use.
  const extra = wideObject(200_000);
  assert.ok(JSON.stringify(extra).length > 2_000_000);
  await client.request({method: 'ping', params: extra}, EmptyResultSchema, wideDeadline);
  const listed = await client.request({method: 'tools/list', params: extra},
                                      ListToolsResultSchema, wideDeadline);
  assert.ok(listed.tools.some((t) => t.name === 'load_file'));
  await client.ping();

  // A record of 25,000 keys is inspected and loads, and one of 2,000 loads
  // from a file and inline.
  const widest = path.join(state, 'widest.json');
  writeFileSync(widest, JSON.stringify([wideObject(25_000), {k000000: -1}]));
  const inspected = ok(await call(client, 'inspect_file', {path: widest, sample: 2}, wideDeadline));
  assert.equal(inspected.columns.length, 25_000);
  assert.equal(inspected.row_count, 2);
  // The load keeps every column, its name as written and its value.
  const widestRecord = {};
  for (let i = 0; i < 25_000; i++) widestRecord[`${i % 2 ? 'Col' : 'col'}_${i}`] = i % 3 ? i : `v${i}`;
  const widestFile = path.join(state, 'widest-record.json');
  writeFileSync(widestFile, JSON.stringify([widestRecord]));
  const widestLoad =
      ok(await call(client, 'load_file', {table: 'widest', path: widestFile}, wideDeadline));
  assert.equal(widestLoad.rows, 1);
  assert.deepEqual(widestLoad.schema.map((c) => c.name).sort(), Object.keys(widestRecord).sort());
  assert.deepEqual(await rows(client, 'SELECT col_0, "Col_1", col_24998, "Col_24999" FROM widest'),
                   [{col_0: 'v0', Col_1: 1, col_24998: 24998, Col_24999: 'v24999'}]);
  // A CSV file of 2,000 columns loads: every column, its name as written,
  // the first and last values.
  const csvRecord = Object.fromEntries(Object.entries(widestRecord).slice(0, 2_000));
  const csvNames = Object.keys(csvRecord);
  const wideCsv = path.join(state, 'wide.csv');
  writeFileSync(wideCsv, `${csvNames.join(',')}\n${Object.values(csvRecord).join(',')}\n`);
  const csvLoad = ok(await call(client, 'load_file', {table: 'wide_csv', path: wideCsv}, wideDeadline));
  assert.equal(csvLoad.rows, 1);
  assert.deepEqual(csvLoad.schema.map((c) => c.name), csvNames);
  assert.deepEqual(await rows(client, 'SELECT col_0, "Col_1", col_1998, "Col_1999" FROM wide_csv'),
                   [{col_0: 'v0', Col_1: 1, col_1998: 'v1998', Col_1999: 1999}]);
  const wide = wideObject(2_000);
  const wideFile = path.join(state, 'wide.json');
  writeFileSync(wideFile, JSON.stringify([wide, {k000000: -1}]));
  const loaded = ok(await call(client, 'load_file', {table: 'wide', path: wideFile}, wideDeadline));
  assert.equal(loaded.rows, 2);
  assert.equal(loaded.schema.length, 2_000);
  assert.deepEqual(await rows(client, 'SELECT k000000, k001999 FROM wide ORDER BY k000000'),
                   [{k000000: -1, k001999: null}, {k000000: 0, k001999: 1999}]);
  const inline = ok(await call(client, 'load_data',
                               {table: 'wide_inline', format: 'json', data: JSON.stringify([wide])},
                               wideDeadline));
  assert.equal(inline.rows, 1);

  // The same records as one array and as JSON Lines, about 70 MB each.
  const count = 1_000_000;
  const arrayFile = path.join(state, 'records.json');
  const linesFile = path.join(state, 'records.jsonl');
  writeRecords(arrayFile, count, false);
  writeRecords(linesFile, count, true);
  // Half of them inside a wrapping document, picked out by a path.
  const wrappedFile = path.join(state, 'wrapped.json');
  const picked = count / 2;
  writeRecords(wrappedFile, picked, false, {
    head: '{"meta": {"rows": [{"not": "these"}], "note": "[{\\"nor\\": 1}]"}, "page": {"rows": ',
    tail: ', "next": [{"id": -1}]}}\n',
  });
  // Room for a window of the file and a batch of rows, far from the
  // document tree of a whole file (several times its size).
  const cap = vmSize(pid) + 256 * MiB;
  execFileSync('prlimit', ['--pid', String(pid), `--as=${cap}:${cap}`]);

  for (const [table, file, format] of [['arr', arrayFile, 'json'], ['lines', linesFile, 'jsonl']]) {
    const done = ok(await call(client, 'load_file', {table, path: file}, deadline));
    assert.equal(done.rows, count, table);
    assert.equal(done.stats.file_format, format, table);
    assert.deepEqual(done.schema.map((c) => [c.name, c.type]),
                     [['id', 'INT'], ['name', 'TEXT'], ['ok', 'BOOL'], ['score', 'DOUBLE PRECISION']]);
    const seen = ok(await call(client, 'inspect_file', {path: file, sample: 3}, deadline));
    assert.equal(seen.row_count, count, table);
    assert.ok(seen.sample_rows.length > 0, table);
  }
  assert.deepEqual(await rows(client, 'SELECT COUNT(*) AS n, MAX(id) AS top FROM lines'),
                   [{n: count, top: count - 1}]);

  // The wrapped array is found by a stream of parse events and read a record
  // at a time, as an array file is: the document is never held.
  const at = {json_extract_path: 'page.rows'};
  const extracted = ok(await call(client, 'load_file', {table: 'picked', path: wrappedFile, ...at}, deadline));
  assert.equal(extracted.rows, picked);
  assert.equal(extracted.stats.operation, 'load_file');
  assert.equal(extracted.stats.file_format, 'json');
  assert.deepEqual(extracted.schema.map((c) => c.name), ['id', 'name', 'ok', 'score']);
  const seenAt = ok(await call(client, 'inspect_file', {path: wrappedFile, sample: 2, ...at}, deadline));
  assert.equal(seenAt.row_count, picked);
  assert.deepEqual(await rows(client, 'SELECT COUNT(*) AS n, MIN(id) AS low FROM picked'),
                   [{n: picked, low: 0}]);
  failed(await call(client, 'load_file', {table: 'none', path: wrappedFile, json_extract_path: 'page.row'},
                    deadline),
         'SCHEMA_MISMATCH', "json_extract_path 'page.row': at segment 'row' (after 'page'): key not found in object");

  // The server is alive and the session's engine still answers.
  assert.deepEqual(await rows(client, 'SELECT 41 + 1 AS n'), [{n: 42}]);
  await client.close();
}

finish(main, state);
