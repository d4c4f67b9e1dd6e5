// Date-times with an offset keep their instant on every road a file takes:
// CSV and JSON, load_file (the workspace connection), load_files (the pooled
// connections), query_file and inspect_file, and a CSV export read back.
// Date-times without an offset stay TIMESTAMP, wall-clock values as written.
import assert from 'node:assert/strict';
import {writeFileSync} from 'node:fs';
import path from 'node:path';

import {call, connect, finish, makeState, ok, rows} from './support.mjs';

const state = makeState('rz-instants-');

// Each case: the cells as written, the type every road must give, and the
// instants (milliseconds since 1970 UTC) the loaded values must stand for;
// a cell without an offset stands for its wall-clock time read as UTC.
const cases = [
  {
    name: 'plus_one',
    cells: ['2018-02-07T02:26:13.840+01:00', '2018-02-07T23:59:59.001+01:00'],
    type: 'TIMESTAMPTZ',
    instants: ['2018-02-07T01:26:13.840Z', '2018-02-07T22:59:59.001Z'],
  },
  {
    name: 'zulu',
    cells: ['2018-02-07T02:26:13Z', '2020-12-31T23:00:00.5Z'],
    type: 'TIMESTAMPTZ',
    instants: ['2018-02-07T02:26:13Z', '2020-12-31T23:00:00.500Z'],
  },
  {
    name: 'minus_five',
    cells: ['2018-02-07T02:26:13-05:00', '2018-02-07T20:00:00-05:00'],
    type: 'TIMESTAMPTZ',
    instants: ['2018-02-07T07:26:13Z', '2018-02-08T01:00:00Z'],
  },
  {
    name: 'no_offset',
    cells: ['2018-02-07T02:26:13', '2018-02-07T20:00:00.25'],
    type: 'TIMESTAMP',
    instants: ['2018-02-07T02:26:13Z', '2018-02-07T20:00:00.250Z'],
  },
];

const csvText = (c) => `id,ts\n${c.cells.map((cell, i) => `${i + 1},${cell}`).join('\n')}\n`;
const jsonText = (c) => JSON.stringify(c.cells.map((cell, i) => ({id: i + 1, ts: cell})));
const write = (name, text) => {
  const p = path.join(state, name);
  writeFileSync(p, text);
  return p;
};

const expected = (c) => c.instants.map((iso, i) => ({id: i + 1, ms: Date.parse(iso)}));
const instantsOf = (client, table) => rows(
    client, `SELECT id, CAST(round(extract(epoch FROM ts) * 1000) AS BIGINT) AS ms FROM ${table} ORDER BY id`);
const tsType = (schema) => schema.find((c) => c.name === 'ts').type;

async function main() {
  const client = await connect(state, ['--no-daemon'], {name: 'e2e-instants'});
  for (const c of cases) {
    for (const [format, text] of [['csv', csvText(c)], ['json', jsonText(c)]]) {
      const where = `${c.name} ${format}`;
      const file = write(`${c.name}.${format}`, text);

      const inspected = ok(await call(client, 'inspect_file', {path: file}));
      assert.equal(tsType(inspected.columns), c.type, `inspect_file ${where}`);

      const table = `w_${c.name}_${format}`;
      const loaded = ok(await call(client, 'load_file', {table, path: file}));
      assert.equal(tsType(loaded.schema), c.type, `load_file ${where}`);
      assert.deepEqual(await instantsOf(client, table), expected(c), `load_file ${where}`);

      const pooled = `p_${c.name}_${format}`;
      const batch = ok(await call(client, 'load_files', {files: [{table: pooled, path: file}]}));
      assert.equal(batch.summary.succeeded, 1, `load_files ${where}: ${JSON.stringify(batch)}`);
      assert.equal(tsType(batch.results[0].schema), c.type, `load_files ${where}`);
      assert.deepEqual(await instantsOf(client, pooled), expected(c), `load_files ${where}`);

      const answer = ok(await call(client, 'query_file', {
        path: file,
        table_name: 'data',
        sql: 'SELECT id, CAST(round(extract(epoch FROM ts) * 1000) AS BIGINT) AS ms FROM data ORDER BY id',
      }));
      assert.deepEqual(answer.result, expected(c), `query_file ${where}`);
    }

    // The CSV the export writes reads back as the same type and instants.
    const exported = path.join(state, `out_${c.name}.csv`);
    ok(await call(client, 'export', {table: `w_${c.name}_csv`, path: exported, format: 'csv'}));
    const back = `back_${c.name}`;
    const reloaded = ok(await call(client, 'load_file', {table: back, path: exported}));
    assert.equal(tsType(reloaded.schema), c.type, `export round trip ${c.name}`);
    assert.deepEqual(await instantsOf(client, back), expected(c), `export round trip ${c.name}`);
  }

  // A column that mixes cells with and without an offset names no single
  // kind of time: it stays text, every cell as written.
  const mixed = write('mixed.csv', 'ts\n2018-02-07T02:26:13+01:00\n2018-02-07T02:26:13\n');
  const loaded = ok(await call(client, 'load_file', {table: 'mixed', path: mixed}));
  assert.equal(tsType(loaded.schema), 'TEXT');
  assert.deepEqual(
      await rows(client, 'SELECT ts FROM mixed ORDER BY ts'),
      [{ts: '2018-02-07T02:26:13'}, {ts: '2018-02-07T02:26:13+01:00'}]);
  await client.close();
}

finish(main, state);
