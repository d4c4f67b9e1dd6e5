// load_iceberg end to end: the MCP TypeScript SDK client, the server and the
// real engine stand-in. A table written by the export tool loads back with
// the same rows and types; a table of our own making (two snapshots, a
// position delete, a renamed column, written at an object-store location)
// loads each snapshot; the error paths answer as they should.
import assert from 'node:assert/strict';
import {copyFileSync, mkdirSync, readFileSync, readdirSync, symlinkSync, writeFileSync} from 'node:fs';
import path from 'node:path';

import {call, connect as connectTo, failed, finish, makeState, ok, require, rows, sleep} from './support.mjs';

const {ResourceListChangedNotificationSchema, ResourceUpdatedNotificationSchema} =
    require('@modelcontextprotocol/sdk/types.js');

const state = makeState('rz-iceberg-');
const out = path.join(state, 'out');
mkdirSync(out);
const persistent = path.join(state, 'ws.orvan');

const connect = (args) => connectTo(state, args, {name: 'e2e-iceberg'});
const settle = () => sleep(200);

// --- a small Avro container writer (codec null) for the manifests ----------
function avroLong(v) {
  let u = (BigInt(v) << 1n) ^ (BigInt(v) < 0n ? -1n : 0n);
  u = BigInt.asUintN(64, u);
  const bytes = [];
  while (u >= 0x80n) {
    bytes.push(Number(u & 0x7fn) | 0x80);
    u >>= 7n;
  }
  bytes.push(Number(u));
  return Buffer.from(bytes);
}
const avroString = (s) => Buffer.concat([avroLong(Buffer.byteLength(s)), Buffer.from(s)]);
function avroFile(schema, records) {
  const sync = Buffer.alloc(16, 0x33);
  const header = Buffer.concat([
    Buffer.from('Obj\x01', 'latin1'), avroLong(2), avroString('avro.schema'),
    avroString(JSON.stringify(schema)), avroString('avro.codec'), avroString('null'), avroLong(0),
    sync
  ]);
  const body = Buffer.concat(records);
  return Buffer.concat(
      [header, avroLong(records.length), avroLong(body.length), body, sync]);
}
const entrySchema = {
  type: 'record', name: 'manifest_entry', fields: [
    {name: 'status', type: 'int'}, {name: 'snapshot_id', type: ['null', 'long']},
    {name: 'data_file', type: {type: 'record', name: 'r2', fields: [
      {name: 'content', type: 'int'}, {name: 'file_path', type: 'string'},
      {name: 'file_format', type: 'string'}, {name: 'record_count', type: 'long'}]}}]
};
const listSchema = {
  type: 'record', name: 'manifest_file', fields: [
    {name: 'manifest_path', type: 'string'}, {name: 'manifest_length', type: 'long'},
    {name: 'content', type: 'int'}]
};
// status 0 existing, 1 added, 2 deleted; content 0 data, 1 position deletes, 2 equality deletes.
const manifest = (entries) => avroFile(entrySchema, entries.map(([status, content, file]) =>
    Buffer.concat([avroLong(status), avroLong(1), avroLong(1), avroLong(content), avroString(file),
                   avroString('PARQUET'), avroLong(1)])));
const manifestList = (manifests) => avroFile(listSchema, manifests.map(([file, content]) =>
    Buffer.concat([avroString(file), avroLong(0), avroLong(content)])));

const location = 's3://bucket/warehouse/snaps';
const snap1 = 4503599627370497;
const snap2 = 4503599627370498;

// A table folder of two snapshots: the first holds a.parquet (ids 1-3); the
// second adds b.parquet (ids 4-5) and deletes row 1 of a.parquet (id 2), and
// the newer metadata file renames column "name" to "label".
async function makeSnapshotTable(client, dir) {
  mkdirSync(path.join(dir, 'data'), {recursive: true});
  mkdirSync(path.join(dir, 'metadata'), {recursive: true});
  for (const [name, values] of [['a', "(1, 'a'), (2, 'b'), (3, 'c')"], ['b', "(4, 'd'), (5, 'e')"]]) {
    const scratch = path.join(out, `scratch-${name}-${path.basename(dir)}`);
    ok(await call(client, 'export', {
      sql: `SELECT * FROM (VALUES ${values}) t(id, name) ORDER BY id`, path: scratch,
      format: 'iceberg'
    }));
    const [file] = readdirSync(path.join(scratch, 'data'));
    copyFileSync(path.join(scratch, 'data', file), path.join(dir, 'data', `${name}.parquet`));
  }
  ok(await call(client, 'export', {
    sql: `SELECT '${location}/data/a.parquet' AS file_path, 1::BIGINT AS pos`,
    path: path.join(dir, 'data', 'del.parquet'), format: 'parquet'
  }));
  const m = (f) => path.join(dir, 'metadata', f);
  writeFileSync(m('m1.avro'), manifest([[1, 0, `${location}/data/a.parquet`]]));
  writeFileSync(m('m2.avro'), manifest([
    [0, 0, `${location}/data/a.parquet`], [1, 0, `${location}/data/b.parquet`],
    [2, 0, `${location}/data/gone.parquet`]
  ]));
  writeFileSync(m('m2d.avro'), manifest([[1, 1, `${location}/data/del.parquet`]]));
  writeFileSync(m('snap-1.avro'), manifestList([[`${location}/metadata/m1.avro`, 0]]));
  writeFileSync(m('snap-2.avro'), manifestList(
      [[`${location}/metadata/m2.avro`, 0], [`${location}/metadata/m2d.avro`, 1]]));
  const schema = (second) => ({
    type: 'struct', 'schema-id': 0, fields: [
      {id: 1, name: 'id', required: false, type: 'long'},
      {id: 2, name: second, required: false, type: 'string'}]
  });
  const snapshot = (id, list) =>
      ({'snapshot-id': id, 'timestamp-ms': 0, 'manifest-list': `${location}/metadata/${list}`});
  const metadata = (second, snapshots, current) => JSON.stringify({
    'format-version': 2, 'table-uuid': '00000000-0000-4000-8000-000000000001', location,
    'current-schema-id': 0, schemas: [schema(second)], 'current-snapshot-id': current, snapshots
  });
  writeFileSync(m('v1.metadata.json'), metadata('name', [snapshot(snap1, 'snap-1.avro')], snap1));
  writeFileSync(m('v2.metadata.json'), metadata(
      'label', [snapshot(snap1, 'snap-1.avro'), snapshot(snap2, 'snap-2.avro')], snap2));
  writeFileSync(m('version-hint.text'), '2');
}

async function exportedTableLoadsBack(client) {
  ok(await call(client, 'execute', {sql: [
    "CREATE TABLE typed AS SELECT i AS id, i::INTEGER AS small, (i * 1.25)::DOUBLE AS amount, " +
    "(i * 1.5)::DECIMAL(10,2) AS price, CASE WHEN i % 7 = 0 THEN NULL ELSE 'n|' || i END AS name, " +
    "DATE '2024-02-01' + i::INTEGER AS d, TIMESTAMP '2024-02-01 10:00:00' + INTERVAL (i) MINUTE AS ts, " +
    "i % 2 = 0 AS flag FROM range(500) t(i)"
  ]}));
  const original = await rows(client, 'SELECT * FROM typed ORDER BY id');
  const ice = path.join(out, 'typed_ice');
  ok(await call(client, 'export', {
    table: 'typed', path: ice, format: 'iceberg', format_options: {codec: 'zstd', max_file_size: 4096}
  }));
  const answer = ok(await call(client, 'load_iceberg', {table: 'typed_back', path: ice}));
  assert.deepEqual(Object.keys(answer), ['rows', 'schema', 'stats']);
  assert.equal(answer.rows, 500);
  // The same column types as the exported table, as the engine describes both.
  const described = async (table) =>
      ok(await call(client, 'describe', {table})).tables[0].columns.map((c) => [c.name, c.type]);
  const types = await described('typed');
  assert.deepEqual(types.map(([, t]) => t), [
    'BIGINT', 'INTEGER', 'DOUBLE PRECISION', 'NUMERIC(10, 2)', 'TEXT', 'DATE', 'TIMESTAMP', 'BOOLEAN'
  ]);
  assert.deepEqual(await described('typed_back'), types);
  assert.deepEqual(answer.schema.map((c) => [c.name, c.nullable]), types.map(([n]) => [n, true]));
  assert.equal(answer.stats.operation, 'load_iceberg');
  assert.equal(answer.stats.file_format, 'iceberg');
  assert.equal(answer.stats.table, 'typed_back');
  assert.equal(answer.stats.rows, 500);
  assert.equal(answer.stats.bytes_read, 0);
  assert.equal(answer.stats.bytes_stored, 0);
  assert.equal(answer.stats.schema_inference_ms, 0);
  assert.deepEqual(await rows(client, 'SELECT * FROM typed_back ORDER BY id'), original);
}

async function snapshotsLoad(client, notes) {
  const dir = path.join(out, 'snaps');
  await makeSnapshotTable(client, dir);
  const ids = async (table, column = 'label') =>
      (await rows(client, `SELECT id, ${column} AS v FROM ${table} ORDER BY id`))
          .map((r) => `${r.id}${r.v}`).join(' ');

  // The current snapshot by default: the delete applied, the column under its current name.
  const listChanged = notes.listChanged;
  const current = ok(await call(client, 'load_iceberg', {table: 'snaps', path: dir}));
  assert.equal(current.rows, 4);
  assert.deepEqual(current.schema.map((c) => c.name), ['id', 'label']);
  assert.equal(await ids('snaps'), '1a 3c 4d 5e');
  await settle();
  assert.ok(notes.listChanged > listChanged, 'replace sends the list-changed notification');
  assert.ok(notes.updated.includes('orvan://tables/snaps/schema'), JSON.stringify(notes.updated));

  // Each snapshot by version_as_of.
  assert.equal(ok(await call(client, 'load_iceberg', {table: 's1', path: dir, version_as_of: snap1})).rows, 3);
  assert.equal(await ids('s1'), '1a 2b 3c');
  assert.equal(ok(await call(client, 'load_iceberg', {table: 's2', path: dir, version_as_of: snap2})).rows, 4);
  assert.equal(await ids('s2'), '1a 3c 4d 5e');
  // The older metadata file: one snapshot, the old column name.
  const old = ok(await call(client, 'load_iceberg', {table: 'old', path: dir, metadata_filename: 'v1.metadata.json'}));
  assert.deepEqual(old.schema.map((c) => c.name), ['id', 'name']);
  assert.equal(await ids('old', 'name'), '1a 2b 3c');

  // Append adds the rows and sends no list-changed notification.
  await settle();
  const before = notes.listChanged;
  const appended = ok(await call(client, 'load_iceberg', {table: 'snaps', path: dir, mode: 'append', version_as_of: snap1}));
  assert.equal(appended.rows, 3);
  assert.deepEqual(await rows(client, 'SELECT count(*) AS n FROM snaps'), [{n: 7}]);
  await settle();
  assert.equal(notes.listChanged, before);
  // A mode the tool does not know is refused and leaves the table as it was.
  for (const mode of ['Append', 'merge', ''])
    failed(await call(client, 'load_iceberg', {table: 'snaps', path: dir, mode}), 'INVALID_ARGUMENT',
           `load_iceberg mode '${mode}' is not supported. Use 'replace' or 'append'.`);
  assert.deepEqual(await rows(client, 'SELECT count(*) AS n FROM snaps'), [{n: 7}]);

  // The catalog record of the load, in the persistent database.
  const [record] = await rows(client,
      "SELECT load_tool, load_params FROM persistent.public._table_catalog WHERE table_name = 's1'");
  assert.equal(record.load_tool, 'load_iceberg');
  assert.deepEqual(JSON.parse(record.load_params), {
    source_path: dir, mode: 'replace', format: 'iceberg', metadata_filename: null, version_as_of: snap1
  });
  const [oldRecord] = await rows(client,
      "SELECT load_params FROM persistent.public._table_catalog WHERE table_name = 'old'");
  assert.equal(JSON.parse(oldRecord.load_params).metadata_filename, 'v1.metadata.json');

  // Unknown snapshots, -1 included, and a failed load that leaves the table as it was.
  for (const v of [99, -1]) {
    failed(await call(client, 'load_iceberg', {table: 'snaps', path: dir, version_as_of: v}),
        'FILE_NOT_FOUND', new RegExp(`Iceberg snapshot ${v} not found`));
  }
  assert.deepEqual(await rows(client, 'SELECT count(*) AS n FROM snaps'), [{n: 7}]);
  failed(await call(client, 'load_iceberg', {table: 'x', path: dir, metadata_filename: 'v7.metadata.json'}),
      'FILE_NOT_FOUND');
  return dir;
}

async function errorPaths(client, snapshotDir) {
  const empty = path.join(out, 'no_metadata');
  mkdirSync(empty);
  failed(await call(client, 'load_iceberg', {table: 'x', path: empty}), 'FILE_NOT_FOUND',
      /no Iceberg metadata file found/);
  const plain = path.join(out, 'plain.txt');
  writeFileSync(plain, 'x');
  failed(await call(client, 'load_iceberg', {table: 'x', path: plain}), 'UNSUPPORTED_FORMAT',
      `Iceberg path must be a directory (the table root with a \`metadata/\` subdir), not a file: ${plain}`);
  failed(await call(client, 'load_iceberg', {table: 'x', path: path.join(out, 'missing')}), 'FILE_NOT_FOUND');
  const relative = failed(await call(client, 'load_iceberg', {table: 'x', path: 'out/snaps'}));
  assert.match(relative.message, /iceberg table/);
  // A manifest naming a file outside the table folder, directly or through a link.
  const hostile = path.join(out, 'hostile');
  await makeSnapshotTable(client, hostile);
  writeFileSync(path.join(hostile, 'metadata', 'm2.avro'), manifest([[1, 0, '/etc/passwd']]));
  failed(await call(client, 'load_iceberg', {table: 'x', path: hostile}), undefined,
      /lies outside the table folder/);
  symlinkSync('/etc/passwd', path.join(hostile, 'data', 'link.parquet'));
  writeFileSync(path.join(hostile, 'metadata', 'm2.avro'),
      manifest([[1, 0, `${location}/data/link.parquet`]]));
  failed(await call(client, 'load_iceberg', {table: 'x', path: hostile}), undefined,
      /lies outside the table folder/);
  writeFileSync(path.join(hostile, 'metadata', 'm2d.avro'),
      manifest([[1, 2, `${location}/data/del.parquet`]]));
  writeFileSync(path.join(hostile, 'metadata', 'm2.avro'), manifest([[1, 0, `${location}/data/a.parquet`]]));
  failed(await call(client, 'load_iceberg', {table: 'x', path: hostile}), undefined,
      /Iceberg equality deletes are not supported/);
  writeFileSync(path.join(hostile, 'metadata', 'snap-2.avro'), 'Obj\x01 not really');
  failed(await call(client, 'load_iceberg', {table: 'x', path: hostile}), undefined,
      /invalid Iceberg manifest file/);
  // Append into a missing table is the engine's refusal.
  failed(await call(client, 'load_iceberg', {table: 'nowhere', path: snapshotDir, mode: 'append'}));
}

async function readOnly() {
  const client = await connect(['--no-daemon', '--persistent-db', persistent, '--read-only']);
  failed(await call(client, 'load_iceberg', {table: 'x', path: out}), 'READ_ONLY_VIOLATION',
      "Operation 'load_iceberg' is not permitted in read-only mode");
  await client.close();
}

// Nested columns, of a table another writer made (Parquet field ids on the
// columns and their members) and of one the export wrote: each loads as the
// JSON text of its values, which the JSON functions read.
async function nestedColumns(client) {
  const source = process.env.RZ_SOURCE_DIR;
  const fixtures = path.join(source, 'platform', 'arrow', 'fixtures');
  const expected = JSON.parse(readFileSync(path.join(fixtures, 'nested_expected.json'), 'utf8'))['iceberg_nested.parquet'];
  const dir = path.join(out, 'nested');
  const where = 's3://bucket/warehouse/nested';
  mkdirSync(path.join(dir, 'data'), {recursive: true});
  mkdirSync(path.join(dir, 'metadata'), {recursive: true});
  copyFileSync(path.join(fixtures, 'iceberg_nested.parquet'), path.join(dir, 'data', 'n.parquet'));
  const m = (f) => path.join(dir, 'metadata', f);
  writeFileSync(m('m1.avro'), manifest([[1, 0, `${where}/data/n.parquet`]]));
  writeFileSync(m('snap-1.avro'), manifestList([[`${where}/metadata/m1.avro`, 0]]));
  writeFileSync(m('v1.metadata.json'), JSON.stringify({
    'format-version': 2, 'table-uuid': '00000000-0000-4000-8000-000000000002', location: where,
    'current-schema-id': 0, 'current-snapshot-id': snap1,
    schemas: [{type: 'struct', 'schema-id': 0, fields: [
      {id: 1, name: 'id', required: false, type: 'int'},
      {id: 2, name: 'tags', required: false, type: {type: 'list', 'element-id': 4, element: 'string', 'element-required': false}},
      {id: 3, name: 'dims', required: false, type: {type: 'struct', fields: [
        {id: 5, name: 'w', required: false, type: 'double'}, {id: 6, name: 'h', required: false, type: 'int'}]}}]}],
    snapshots: [{'snapshot-id': snap1, 'timestamp-ms': 0, 'manifest-list': `${where}/metadata/snap-1.avro`}]
  }));
  const loaded = ok(await call(client, 'load_iceberg', {table: 'nested_ice', path: dir}));
  assert.deepEqual(loaded.schema.map((c) => [c.name, c.type]), [['id', 'INTEGER'], ['tags', 'TEXT'], ['dims', 'TEXT']]);
  const got = await rows(client, 'SELECT id, tags, dims FROM nested_ice ORDER BY id');
  assert.deepEqual(got.map((r) => [r.id, r.tags && JSON.parse(r.tags), r.dims && JSON.parse(r.dims)]),
                   expected.map((r) => [r.id, r.tags, r.dims]));
  assert.deepEqual(await rows(client, "SELECT dims->>'w' AS w FROM nested_ice WHERE id = 1"), [{w: '1.125'}]);

  ok(await call(client, 'execute', {sql: [
    "CREATE TABLE nested_src AS SELECT 1 AS id, ['a', 'it''s'] AS l, {'w': 1.5, 'h': NULL} AS s, MAP {'k': [1, 2]} AS m"
  ]}));
  const ice = path.join(out, 'nested_export');
  ok(await call(client, 'export', {table: 'nested_src', path: ice, format: 'iceberg'}));
  ok(await call(client, 'load_iceberg', {table: 'nested_back', path: ice}));
  assert.deepEqual(await rows(client, 'SELECT l, s, m FROM nested_back'),
                   [{l: '["a","it\'s"]', s: '{"w":1.5,"h":null}', m: '{"k":[1,2]}'}]);
}

async function main() {
  const client = await connect(['--no-daemon', '--persistent-db', persistent]);
  const notes = {updated: [], listChanged: 0};
  client.setNotificationHandler(ResourceUpdatedNotificationSchema, (n) => notes.updated.push(n.params.uri));
  client.setNotificationHandler(ResourceListChangedNotificationSchema, () => { notes.listChanged += 1; });
  await client.subscribeResource({uri: 'orvan://tables/snaps/schema'});
  await exportedTableLoadsBack(client);
  const dir = await snapshotsLoad(client, notes);
  await errorPaths(client, dir);
  await nestedColumns(client);
  await client.close();
  await readOnly();
}

finish(main, state);
