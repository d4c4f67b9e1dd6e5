// What JSON input may cost the long-lived server: a request line whose
// params hold hundreds of thousands of keys is answered and the session
// answers on; records of tens of thousands of keys are inspected and load.
// Each call that once took minutes is given a generous deadline here only
// so that a regression fails instead of hanging the suite. (Large files
// under an address-space limit: json_large_files.test.mjs.)
import assert from 'node:assert/strict';
import {writeFileSync} from 'node:fs';
import path from 'node:path';

import {call, connect, finish, makeState, ok, require, rows} from './support.mjs';

const {EmptyResultSchema, ListToolsResultSchema} = require('@modelcontextprotocol/sdk/types.js');

const state = makeState('rz-json-bounds-');
// The calls that once took minutes (the wide request lines and records).
const wideDeadline = {timeout: 60_000};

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

  // The server is alive and the session's engine still answers.
  assert.deepEqual(await rows(client, 'SELECT 41 + 1 AS n'), [{n: 42}]);
  await client.close();
}

finish(main, state);
