// A table holding every type the CSV loader infers goes out through `export`
// to CSV and back in through `load_file`: the same columns and types, and the
// same rows in both directions of EXCEPT ALL. The MCP SDK is the client, the
// real engine stand-in is behind the server.
import assert from 'node:assert/strict';
import {mkdirSync, readFileSync} from 'node:fs';
import path from 'node:path';

import {call, connect, finish, makeState, ok, rows} from './support.mjs';

const state = makeState('rz-csv-round-trip-');
const out = path.join(state, 'out');
mkdirSync(out);

const nl = 'chr(10)';
// More than the inference sample of rows, so that the NUMERIC(38,0) column,
// small in the sample, is widened by a value after it.
const setup = [
  `CREATE TABLE src (b BOOL, i INT, bi BIGINT, d DOUBLE PRECISION, n NUMERIC(38,0), dt DATE,
                     ts TIMESTAMP, t TEXT)`,
  `INSERT INTO src SELECT g % 3 = 0, g - 600, g * 5000000000, g / 8.0 - 0.1, g,
                          DATE '2024-01-01' + g::INT,
                          TIMESTAMP '2001-01-01 00:00:00' + g * INTERVAL '61 seconds' +
                              (g % 4) * INTERVAL '250 milliseconds',
                          'row ' || g
                   FROM generate_series(1, 1200) AS s(g)`,
  `INSERT INTO src VALUES
     (NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
     (true, 2147483647, -9223372036854775808, 1e300, 99999999999999999999999999999999999999,
      '0001-01-01', '2001-01-01 00:01:00', 'it''s, "quoted"'),
     (false, -2147483648, 9223372036854775807, -0.5, -12345678901234567890123,
      '9999-12-31', '2001-01-01 00:01:00.000001', 'two' || ${nl} || 'lines, and ""'),
     (true, 0, 0, 0.1, 0, '2024-02-29', '2024-02-29 23:59:59.999999', ''),
     (false, 1, 1, -1e-300, 1, '2000-01-01', '1970-01-01 00:00:00', 'a' || chr(13) || ${nl} || 'b')`,
];

const describe = async (client, table) =>
  ok(await call(client, 'describe', {table})).tables[0].columns.map(({name, type, nullable}) => ({name, type, nullable}));

async function main() {
  const client = await connect(state, ['--no-daemon'], {name: 'e2e-csv-round-trip'});
  for (const sql of setup) ok(await call(client, 'execute', {sql: [sql]}));
  const file = path.join(out, 'src.csv');
  assert.equal(ok(await call(client, 'export', {table: 'src', path: file, format: 'csv'})).rows, 1205);
  const text = readFileSync(file, 'utf8');
  assert.ok(text.includes(',2001-01-01T00:01:00,'), text.slice(0, 400));
  assert.ok(text.includes(',2001-01-01T00:01:00.000001,'), text.slice(0, 400));

  const loaded = ok(await call(client, 'load_file', {table: 'back', path: file}));
  assert.equal(loaded.rows, 1205);
  assert.deepEqual(
      loaded.schema.map((c) => c.type),
      ['BOOL', 'INT', 'BIGINT', 'DOUBLE PRECISION', 'NUMERIC(38,0)', 'DATE', 'TIMESTAMP', 'TEXT']);
  assert.deepEqual(await describe(client, 'back'), await describe(client, 'src'));
  for (const [a, b] of [['src', 'back'], ['back', 'src']]) {
    assert.deepEqual(await rows(client, `SELECT * FROM ${a} EXCEPT ALL SELECT * FROM ${b}`), [], `${a} - ${b}`);
  }
  // The timestamps are timestamps again.
  assert.deepEqual(
      await rows(client, 'SELECT count(*) AS n FROM back WHERE extract(hour FROM ts) = 23'), [{n: 1}]);
  assert.deepEqual(await rows(client, "SELECT count(*) AS n FROM back WHERE t = ''"), [{n: 1}]);
  await client.close();
}

finish(main, state);
