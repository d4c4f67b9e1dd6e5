// The export and chart tools end to end: the MCP TypeScript SDK as the
// client, the real engine stand-in behind the server.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { fixtureSql, exampleCharts, colorMap } from './chart_fixture.mjs';
import { call, connect as connectTo, failed, finish, makeState, ok, rows } from './support.mjs';

const state = makeState('rz-export-');
const out = path.join(state, 'out');
mkdirSync(out);

const connect = (args) => connectTo(state, args, { name: 'e2e-export' });

// --- a small XML well-formedness check (elements, attributes, entities) ------
function parseXml(text) {
  let i = 0;
  const stack = [];
  const texts = [];
  const names = [];
  const entity = /^&(amp|lt|gt|quot|apos|#[0-9]+|#x[0-9a-fA-F]+);/;
  const checkText = (s) => {
    for (let k = 0; k < s.length; k++) {
      if (s[k] === '<') throw new Error(`stray < at ${k}`);
      if (s[k] === '&' && !entity.test(s.slice(k))) throw new Error(`bad entity near ${s.slice(k, k + 12)}`);
    }
  };
  if (text.startsWith('<?xml')) i = text.indexOf('?>') + 2;
  while (i < text.length) {
    const lt = text.indexOf('<', i);
    const chunk = lt < 0 ? text.slice(i) : text.slice(i, lt);
    checkText(chunk);
    if (stack.length) texts.push(chunk);
    else if (chunk.trim()) throw new Error('text outside the root element');
    if (lt < 0) break;
    const gt = text.indexOf('>', lt);
    if (gt < 0) throw new Error('unclosed tag');
    const tag = text.slice(lt + 1, gt);
    if (tag.startsWith('/')) {
      const name = tag.slice(1).trim();
      if (stack.pop() !== name) throw new Error(`mismatched </${name}>`);
    } else {
      const selfClosing = tag.endsWith('/');
      const body = selfClosing ? tag.slice(0, -1) : tag;
      const m = /^([A-Za-z_][\w:.-]*)((?:\s+[A-Za-z_][\w:.-]*="[^"<]*")*)\s*$/.exec(body);
      if (!m) throw new Error(`bad tag <${tag}>`);
      for (const a of m[2].matchAll(/="([^"]*)"/g)) checkText(a[1]);
      if (stack.length === 0 && names.length) throw new Error('second root element');
      names.push(m[1]);
      if (!selfClosing) stack.push(m[1]);
    }
    i = gt + 1;
  }
  if (stack.length) throw new Error(`unclosed <${stack.at(-1)}>`);
  const unescape = (s) => s.replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"').replace(/&apos;/g, "'").replace(/&amp;/g, '&');
  return { root: names[0], names, texts: texts.map(unescape) };
}

function pngSize(buf) {
  assert.deepEqual([...buf.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  assert.equal(buf.subarray(12, 16).toString('latin1'), 'IHDR');
  return { width: buf.readUInt32BE(16), height: buf.readUInt32BE(20) };
}

function summaryOf(result) {
  assert.notEqual(result.isError, true, JSON.stringify(result).slice(0, 2000));
  assert.equal(result.structuredContent, undefined);
  const text = result.content.at(-1);
  assert.equal(text.type, 'text');
  return JSON.parse(text.text);
}

// --- charts -----------------------------------------------------------------
async function chartChecks(client) {
  for (const [type, args] of Object.entries(exampleCharts)) {
    for (const format of ['png', 'svg']) {
      const result = await call(client, 'chart', { ...args, format, width: 640, height: 360 });
      const summary = summaryOf(result);
      assert.equal(result.content.length, 2);
      const image = result.content[0];
      assert.equal(image.type, 'image');
      const bytes = Buffer.from(image.data, 'base64');
      assert.equal(summary.bytes, bytes.length);
      assert.deepEqual(Object.keys(summary), ['operation', 'rows_plotted', 'elapsed_ms', 'format', 'bytes', 'width', 'height', 'inline']);
      assert.equal(summary.format, format);
      assert.equal(summary.rows_plotted, 24, type);
      if (format === 'png') {
        assert.equal(image.mimeType, 'image/png');
        assert.deepEqual(pngSize(bytes), { width: 640, height: 360 });
      } else {
        assert.equal(image.mimeType, 'image/svg+xml');
        const xml = parseXml(bytes.toString('utf8'));
        assert.equal(xml.root, 'svg');
        assert.ok(xml.texts.includes(args.title), `${type}: title`);
        assert.ok(xml.texts.includes(args.x), `${type}: x description`);
        assert.ok(xml.texts.includes(type === 'histogram' ? 'count' : args.y), `${type}: y description`);
        if (args.series) for (const key of Object.keys(colorMap)) assert.ok(xml.texts.includes(key), `${type}: legend ${key}`);
        const text = bytes.toString('utf8');
        if (args.series) for (const c of Object.values(colorMap)) assert.ok(text.includes(`fill="${c}"`) || text.includes(`stroke="${c}"`), `${type}: colour ${c}`);
        if (type === 'line') assert.ok(xml.texts.some((t) => /^2024-01-0\d \d\d:\d\d:\d\d$/.test(t)), 'time tick labels');
      }
    }
  }

  // A TIMESTAMPTZ axis keeps the offset in its tick labels; a DATE axis shows dates.
  const tz = parseXml(Buffer.from((await call(client, 'chart', { sql: 'SELECT tstz, revenue FROM metrics', chart_type: 'line', x: 'tstz', y: 'revenue', format: 'svg' })).content[0].data, 'base64').toString());
  assert.ok(tz.texts.some((t) => /^2024-01-\d\d \d\d:\d\d:\d\d\+00:00$/.test(t)), JSON.stringify(tz.texts));
  const day = parseXml(Buffer.from((await call(client, 'chart', { sql: 'SELECT day, revenue FROM metrics', chart_type: 'scatter', x: 'day', y: 'revenue', format: 'svg' })).content[0].data, 'base64').toString());
  assert.ok(day.texts.some((t) => /^2024-01-0\d$/.test(t)));

  // Point labels replace the legend: every point carries its series label.
  const labelled = parseXml(Buffer.from((await call(client, 'chart', { sql: "SELECT units, revenue, 'Japan' AS c FROM metrics LIMIT 5", chart_type: 'scatter', x: 'units', y: 'revenue', series: 'c', label_points: true, format: 'svg' })).content[0].data, 'base64').toString());
  assert.equal(labelled.texts.filter((t) => t === 'Japan').length, 5);

  // Sizes are clamped silently.
  const small = summaryOf(await call(client, 'chart', { ...exampleCharts.histogram, width: 100, height: 100, bins: 0 }));
  assert.equal(small.width, 200);
  assert.equal(small.height, 150);

  // Files: an explicit path (parent made), inline false.
  const file = path.join(out, 'charts', 'deep', 'bar.svg');
  const toFile = await call(client, 'chart', { ...exampleCharts.bar, output_path: file, inline: false });
  const fileSummary = summaryOf(toFile);
  assert.equal(toFile.content.length, 1);
  assert.equal(fileSummary.output_path, file);
  assert.equal(fileSummary.inline, false);
  assert.equal(statSync(file).size, fileSummary.bytes);
  failed(await call(client, 'chart', { ...exampleCharts.bar, output_path: file, overwrite: false }), 'PERMISSION_DENIED',
    `Refusing to overwrite existing chart: ${file} (pass overwrite=true to replace it)`);
  const both = await call(client, 'chart', { ...exampleCharts.bar, output_path: file });
  assert.equal(both.content.length, 2);
  assert.equal(summaryOf(both).output_path, file);

  // Default names: a private folder in the temporary folder, files made 0600.
  const defaults = [];
  for (const format of ['png', 'svg']) {
    const s = summaryOf(await call(client, 'chart', { ...exampleCharts.line, format, inline: false }));
    assert.equal(path.dirname(s.output_path), path.join(state, 'orvandb-charts'));
    assert.match(path.basename(s.output_path), new RegExp(`^chart-\\d+-\\d+-\\d+\\.${format}$`));
    assert.equal(statSync(s.output_path).mode & 0o777, 0o600);
    defaults.push(s.output_path);
  }
  assert.equal(statSync(path.join(state, 'orvandb-charts')).mode & 0o777, 0o700);
  const counters = defaults.map((p) => Number(path.basename(p).split('-')[3].split('.')[0]));
  assert.equal(counters[1], counters[0] + 1);
  // A link planted at the shared folder's place is refused, not followed.
  rmSync(path.join(state, 'orvandb-charts'), { recursive: true });
  mkdirSync(path.join(state, 'elsewhere'));
  symlinkSync(path.join(state, 'elsewhere'), path.join(state, 'orvandb-charts'));
  const planted = failed(await call(client, 'chart', { ...exampleCharts.line, inline: false }), 'INTERNAL_ERROR');
  assert.match(planted.message, /^Failed to create parent directory for chart '.*orvandb-charts\/chart-.*': /);
  assert.deepEqual(readdirSync(path.join(state, 'elsewhere')), []);
  rmSync(path.join(state, 'orvandb-charts'));
  // No temporary PNG is left behind by any of the calls above.
  assert.deepEqual(readdirSync(state).filter((n) => n.startsWith('.tmp')), []);

  // Refusals, with the tools' own texts.
  failed(await call(client, 'chart', { ...exampleCharts.bar, chart_type: 'Pie' }), 'SCHEMA_MISMATCH',
    "Unknown chart type 'pie'. Expected one of: bar, line, scatter, histogram");
  failed(await call(client, 'chart', { ...exampleCharts.bar, chart_type: 'pie', sql: 'SELECT * FROM nowhere' }), 'SQL_ERROR');
  const jpg = path.join(out, 'made-by-refusal', 'c.jpg');
  failed(await call(client, 'chart', { ...exampleCharts.bar, output_path: jpg }), 'INVALID_ARGUMENT',
    'chart: unsupported output_path extension ".jpg" (use .png or .svg, or omit output_path to auto-generate one)');
  assert.ok(existsSync(path.dirname(jpg)));
  failed(await call(client, 'chart', { ...exampleCharts.bar, format: 'png', output_path: path.join(out, 'c.SVG') }), 'INVALID_ARGUMENT',
    'chart: format="png" conflicts with output_path extension ".svg" — remove one or make them agree');
  failed(await call(client, 'chart', { ...exampleCharts.bar, format: 'jpeg' }), 'UNSUPPORTED_FORMAT',
    "Unknown chart format 'jpeg'. Expected 'png' or 'svg'");
  failed(await call(client, 'chart', { sql: 'SELECT * FROM range(50001) t(i)', chart_type: 'line', x: 'i', y: 'i' }), 'INVALID_ARGUMENT',
    'Chart data has 50001 rows, exceeding the 50000-row limit. Add a LIMIT clause or aggregate your data to reduce row count.');
  summaryOf(await call(client, 'chart', { sql: 'SELECT i, i * 2 AS y FROM range(50000) t(i)', chart_type: 'line', x: 'i', y: 'y' }));
  // A scatter plot or histogram of too many rows is pointed at an even sample,
  // and the sample the suggestion names is one the engine takes.
  const large = failed(await call(client, 'chart', { sql: 'SELECT i, i % 7 AS y FROM range(60000) t(i)', chart_type: 'scatter', x: 'i', y: 'y' }), 'INVALID_ARGUMENT');
  assert.match(large.suggestion, /`USING SAMPLE 50000 ROWS`.*`LIMIT 50000`/);
  assert.equal(summaryOf(await call(client, 'chart', { sql: 'SELECT i, i % 7 AS y FROM range(60000) t(i) USING SAMPLE 50000 ROWS', chart_type: 'scatter', x: 'i', y: 'y', format: 'svg' })).rows_plotted, 50000);
  const nullY = failed(await call(client, 'chart', { sql: 'SELECT units, CASE WHEN i = 3 THEN NULL ELSE revenue END AS revenue FROM metrics ORDER BY i', chart_type: 'scatter', x: 'units', y: 'revenue' }), 'SCHEMA_MISMATCH',
    "Column 'revenue' is missing or not numeric in at least one row");
  assert.equal(nullY.suggestion, 'Leave the NULLs out in the query: `WHERE revenue IS NOT NULL`.');
  failed(await call(client, 'chart', { sql: 'SELECT 1 AS a WHERE false', chart_type: 'bar', x: 'a', y: 'a' }), 'EMPTY_DATA',
    'No rows returned from SQL query — nothing to chart');
  failed(await call(client, 'chart', { sql: 'SELECT region FROM metrics', chart_type: 'bar', x: 'region' }), 'SCHEMA_MISMATCH',
    "The 'y' column name is required for this chart type");
  failed(await call(client, 'chart', { sql: 'SELECT region FROM metrics', chart_type: 'line', x: 'region', y: 'revenue' }), 'SCHEMA_MISMATCH',
    "Column 'revenue' named by `y` is not in the query's result; its columns are: region");
  failed(await call(client, 'chart', { sql: 'SELECT region FROM metrics', chart_type: 'histogram', x: 'region' }), 'SCHEMA_MISMATCH',
    "Column 'region' has no numeric values to histogram");
  for (const sql of ['INSERT INTO metrics SELECT * FROM metrics', '-- note\nDELETE FROM metrics']) {
    failed(await call(client, 'chart', { ...exampleCharts.bar, sql }), 'SQL_ERROR',
      'The chart tool only accepts read-only SQL (SELECT, WITH, EXPLAIN, SHOW, VALUES).');
  }
}

// --- a tiny Avro container reader for the manifests --------------------------
function readAvro(file) {
  const buf = readFileSync(file);
  let at = 0;
  const long = () => {
    let shift = 0n, result = 0n, b;
    do { b = buf[at++]; result |= BigInt(b & 0x7f) << shift; shift += 7n; } while (b & 0x80);
    return Number((result >> 1n) ^ -(result & 1n));
  };
  const bytes = () => { const n = long(); const s = buf.subarray(at, at + n); at += n; return s; };
  assert.equal(buf.subarray(0, 4).toString('latin1'), 'Obj\x01');
  at = 4;
  const meta = {};
  for (let n = long(); n !== 0; n = long()) for (let k = 0; k < Math.abs(n); k++) meta[bytes().toString()] = bytes().toString();
  const sync = buf.subarray(at, at + 16); at += 16;
  const schema = JSON.parse(meta['avro.schema']);
  assert.equal(meta['avro.codec'], 'null');
  const read = (type) => {
    if (Array.isArray(type)) return read(type[long()]);
    if (typeof type === 'object' && type.type === 'record') return Object.fromEntries(type.fields.map((f) => [f.name, read(f.type)]));
    if (typeof type === 'object') return read(type.type);
    if (type === 'null') return null;
    if (type === 'int' || type === 'long') return long();
    if (type === 'string') return bytes().toString();
    if (type === 'bytes') return bytes();
    throw new Error(`type ${type}`);
  };
  const records = [];
  while (at < buf.length) {
    const count = long(); long();
    for (let k = 0; k < count; k++) records.push(read(schema));
    assert.deepEqual(buf.subarray(at, at + 16), sync); at += 16;
  }
  return { meta, schema, records };
}

// Walks an Arrow IPC stream: the message kinds in order and the rows of its record batches.
function walkArrowStream(buf) {
  let at = 0;
  const kinds = [];
  let rows = 0;
  for (;;) {
    if (buf.readUInt32LE(at) !== 0xffffffff) throw new Error(`no continuation marker at ${at}`);
    const len = buf.readInt32LE(at + 4);
    at += 8;
    if (len === 0) break;
    const meta = buf.subarray(at, at + len);
    const table = meta.readUInt32LE(0);
    const vtable = table - meta.readInt32LE(table);
    const vtSize = meta.readUInt16LE(vtable);
    const field = (i) => (4 + 2 * i < vtSize ? meta.readUInt16LE(vtable + 4 + 2 * i) : 0);
    const headerType = field(1) ? meta.readUInt8(table + field(1)) : 0;
    const bodyLength = field(3) ? Number(meta.readBigInt64LE(table + field(3))) : 0;
    kinds.push(['none', 'schema', 'dictionary', 'batch'][headerType] ?? String(headerType));
    if (headerType === 3) {
      const h = table + field(2);
      const batch = h + meta.readUInt32LE(h);
      const bvt = batch - meta.readInt32LE(batch);
      const off = meta.readUInt16LE(bvt) > 4 ? meta.readUInt16LE(bvt + 4) : 0;
      rows += off ? Number(meta.readBigInt64LE(batch + off)) : 0;
    }
    at += len + bodyLength;
  }
  if (at !== buf.length) throw new Error(`trailing bytes after the end-of-stream marker: ${buf.length - at}`);
  return { kinds, rows };
}

// --- exports ----------------------------------------------------------------
async function exportChecks(client) {
  for (const sql of [
    'CREATE TABLE typed AS SELECT i::BIGINT AS id, i::INTEGER AS small, (i * 1.25)::DOUBLE AS amount, (i * 1.5)::DECIMAL(10, 2) AS price, ' +
    "CASE WHEN i % 4 = 0 THEN NULL ELSE 'n|' || i END AS name, DATE '2024-02-01' + i::INTEGER AS d, " +
    "TIMESTAMP '2024-02-01 10:00:00' + INTERVAL 1 MINUTE * i AS ts, i % 2 = 0 AS flag FROM range(500) t(i)",
    'CREATE TABLE "we""ird" AS SELECT 1 AS one',
    'CREATE SCHEMA pgdata', 'CREATE TABLE pgdata.kept AS SELECT 7 AS seven',
  ]) ok(await call(client, 'execute', { sql: [sql] }));
  const original = await rows(client, 'SELECT * FROM typed ORDER BY id');
  const expect = (answer, format, file, n) => {
    assert.deepEqual(Object.keys(answer), ['output_path', 'rows', 'file_size_bytes', 'stats']);
    assert.equal(answer.output_path, file);
    assert.equal(answer.rows, n);
    assert.deepEqual(Object.keys(answer.stats), ['operation', 'rows', 'elapsed_ms', 'file_size_bytes', 'format', 'output_path', 'rows_per_sec']);
    assert.equal(answer.stats.format, format);
    assert.equal(answer.stats.rows, n);
    assert.ok(answer.file_size_bytes > 0);
    assert.equal(answer.stats.file_size_bytes, answer.file_size_bytes);
  };

  // CSV with a | delimiter: the header, the delimiter and the quoting reach the file.
  const csv = path.join(out, 'typed.csv');
  expect(ok(await call(client, 'export', { table: 'typed', path: csv, format: 'csv', format_options: { delimiter: '|', null: 'NULL' } })), 'csv', csv, 500);
  const lines = readFileSync(csv, 'utf8').trim().split('\n');
  // Text columns are quoted, their names too; NULL is the bare null text.
  assert.equal(lines[0], 'id|small|amount|price|"name"|d|ts|flag');
  assert.equal(lines[1], '0|0|0.0|0.00|NULL|2024-02-01|2024-02-01T10:00:00|true');
  assert.equal(lines[2], '1|1|1.25|1.50|"n|1"|2024-02-02|2024-02-01T10:01:00|false');
  assert.equal(statSync(csv).size, ok(await call(client, 'export', { table: 'typed', path: csv, format: 'csv', format_options: { delimiter: '|', null: 'NULL' } })).file_size_bytes);
  // A plain CSV export loads back with load_file: the same rows.
  const plain = path.join(out, 'plain.csv');
  ok(await call(client, 'export', { table: 'typed', path: plain, format: 'csv' }));
  assert.equal(ok(await call(client, 'load_file', { table: 'typed_back', path: plain })).rows, 500);
  const back = await rows(client, 'SELECT id, small, amount, name, d, ts, flag FROM typed_back ORDER BY id');
  assert.deepEqual(back, original.map(({ id, small, amount, name, d, ts, flag }) => ({ id, small, amount, name, d, ts, flag })));
  // The last of two header entries wins.
  ok(await call(client, 'export', { sql: 'SELECT 1 AS a', path: csv, format: 'csv', format_options: { header: false } }));
  assert.equal(readFileSync(csv, 'utf8'), '1\n');

  // Parquet with zstd: the rows and types come back; the codec is in the file.
  const pq = path.join(out, 'typed.parquet');
  expect(ok(await call(client, 'export', { sql: 'SELECT * FROM typed ORDER BY id', path: pq, format: 'parquet', format_options: { codec: 'zstd', rows_per_row_group: 100 } })), 'parquet', pq, 500);
  assert.deepEqual(await rows(client, `SELECT * FROM read_parquet('${pq}') ORDER BY id`), original);
  const described = await rows(client, `SELECT column_name, column_type FROM (DESCRIBE SELECT * FROM read_parquet('${pq}'))`).catch(() => null);
  if (described) assert.deepEqual(described.map((r) => r.column_type), ['BIGINT', 'INTEGER', 'DOUBLE', 'DECIMAL(10,2)', 'VARCHAR', 'DATE', 'TIMESTAMP', 'BOOLEAN']);
  const codecs = await rows(client, `SELECT DISTINCT compression FROM parquet_metadata('${pq}')`);
  assert.deepEqual(codecs, [{ compression: 'ZSTD' }]);
  const groups = path.join(out, 'groups.parquet');
  ok(await call(client, 'export', { sql: 'SELECT i FROM range(20000) t(i)', path: groups, format: 'parquet', format_options: { rows_per_row_group: 2048 } }));
  const [{ g }] = await rows(client, `SELECT count(DISTINCT row_group_id) AS g FROM parquet_metadata('${groups}')`);
  assert.ok(g > 1, `row groups: ${g}`);
  // An option the engine does not know is an engine error naming it.
  const unknown = failed(await call(client, 'export', { table: 'typed', path: pq, format: 'parquet', format_options: { codek: 'zstd' } }), 'SQL_ERROR');
  assert.match(unknown.message, /option "codek" not recognized for format "parquet"/);
  // A table name with a double quote is read with the quote doubled.
  expect(ok(await call(client, 'export', { table: 'we"ird', path: path.join(out, 'weird.csv'), format: 'csv' })), 'csv', path.join(out, 'weird.csv'), 1);
  // sql wins over table.
  assert.equal(ok(await call(client, 'export', { sql: 'SELECT 1 AS a', table: 'typed', path: pq, format: 'parquet' })).rows, 1);

  // Arrow IPC stream: the schema first, every row in record batches, the end-of-stream marker.
  const arrow = path.join(out, 'typed.arrows');
  expect(ok(await call(client, 'export', { table: 'typed', path: arrow, format: 'arrow_ipc' })), 'arrow_ipc', arrow, 500);
  const stream = readFileSync(arrow);
  const walked = walkArrowStream(stream);
  assert.equal(walked.kinds[0], 'schema');
  assert.ok(walked.kinds.slice(1).every((k) => k === 'batch' || k === 'dictionary'), walked.kinds.join());
  assert.equal(walked.rows, 500);
  assert.deepEqual([...stream.subarray(-8)], [255, 255, 255, 255, 0, 0, 0, 0]);
  assert.equal(statSync(arrow).size, ok(await call(client, 'export', { sql: 'SELECT * FROM typed', path: arrow, format: 'arrow_ipc' })).file_size_bytes);
  failed(await call(client, 'export', { table: 'typed', path: arrow, format: 'arrow_ipc', format_options: { codec: 'zstd' } }), 'SQL_ERROR');
  // The stream loads back with load_file (found by an .arrow name): the same
  // rows, and the types of the Arrow fields.
  const arrowFile = path.join(out, 'typed.arrow');
  expect(ok(await call(client, 'export', { table: 'typed', path: arrowFile, format: 'arrow_ipc' })), 'arrow_ipc', arrowFile, 500);
  const arrowBack = ok(await call(client, 'load_file', { table: 'typed_arrow_back', path: arrowFile }));
  assert.equal(arrowBack.rows, 500);
  assert.equal(arrowBack.stats.file_format, 'arrow_ipc');
  assert.deepEqual(arrowBack.schema.map((c) => [c.name, c.type]), [
    ['id', 'BIGINT'], ['small', 'INT'], ['amount', 'DOUBLE PRECISION'], ['price', 'NUMERIC(10, 2)'], ['name', 'TEXT'],
    ['d', 'DATE'], ['ts', 'TIMESTAMP'], ['flag', 'BOOL']]);
  assert.deepEqual(ok(await call(client, 'describe', { table: 'typed_arrow_back' })).tables[0].columns.map((c) => c.type),
    ['BIGINT', 'INTEGER', 'DOUBLE PRECISION', 'NUMERIC(10, 2)', 'TEXT', 'DATE', 'TIMESTAMP', 'BOOLEAN']);
  assert.deepEqual(await rows(client, 'SELECT * FROM typed_arrow_back ORDER BY id'), original);

  // Iceberg: data files, manifests and manifest list in Avro, metadata JSON, version hint.
  const ice = path.join(out, 'typed_ice');
  const iceAnswer = ok(await call(client, 'export', { table: 'typed', path: ice, format: 'iceberg', format_options: { codec: 'zstd', max_file_size: 4096 } }));
  expect(iceAnswer, 'iceberg', ice, 500);
  assert.equal(readFileSync(path.join(ice, 'metadata', 'version-hint.text'), 'utf8'), '1');
  const meta = JSON.parse(readFileSync(path.join(ice, 'metadata', 'v1.metadata.json'), 'utf8'));
  assert.equal(meta['format-version'], 2);
  assert.equal(meta.location, ice);
  assert.deepEqual(meta.schemas[0].fields.map((f) => [f.id, f.name, f.type]), [
    [1, 'id', 'long'], [2, 'small', 'int'], [3, 'amount', 'double'], [4, 'price', 'decimal(10, 2)'],
    [5, 'name', 'string'], [6, 'd', 'date'], [7, 'ts', 'timestamp'], [8, 'flag', 'boolean']]);
  const snap = meta.snapshots.find((s) => s['snapshot-id'] === meta['current-snapshot-id']);
  assert.equal(snap.summary['total-records'], '500');
  const list = readAvro(snap['manifest-list']);
  assert.equal(list.records.length, 1);
  assert.equal(list.records[0].added_rows_count, 500);
  const manifest = readAvro(list.records[0].manifest_path);
  assert.equal(manifest.meta['format-version'], '2');
  assert.equal(statSync(list.records[0].manifest_path).size, list.records[0].manifest_length);
  const dataFiles = manifest.records.map((r) => r.data_file);
  assert.equal(list.records[0].added_files_count, dataFiles.length);
  assert.equal(dataFiles.reduce((n, f) => n + f.record_count, 0), 500);
  for (const f of dataFiles) {
    assert.equal(f.file_format, 'PARQUET');
    assert.ok(f.file_path.startsWith(`file://${ice}/data/`));
    const local = f.file_path.slice('file://'.length);
    assert.equal(statSync(local).size, f.file_size_in_bytes);
    const [{ n }] = await rows(client, `SELECT count(*) AS n FROM read_parquet('${local}')`);
    assert.equal(n, f.record_count);
  }
  assert.deepEqual(await rows(client, `SELECT * FROM read_parquet('${ice}/data/*.parquet') ORDER BY id`), original);
  const ids = await rows(client, `SELECT name, field_id FROM parquet_schema('${dataFiles[0].file_path.slice(7)}') WHERE field_id IS NOT NULL ORDER BY field_id`);
  assert.deepEqual(ids.map((r) => r.name), ['id', 'small', 'amount', 'price', 'name', 'd', 'ts', 'flag']);
  // max_file_size splits the data files; the manifest lists every one.
  const split = path.join(out, 'split_ice');
  ok(await call(client, 'export', { sql: 'SELECT i, md5(i::VARCHAR) AS h FROM range(200000) t(i)', path: split, format: 'iceberg', format_options: { max_file_size: 1000000, rows_per_row_group: 10000 } }));
  const splitMeta = JSON.parse(readFileSync(path.join(split, 'metadata', 'v1.metadata.json'), 'utf8'));
  const splitFiles = readAvro(readAvro(splitMeta.snapshots[0]['manifest-list']).records[0].manifest_path).records;
  assert.ok(splitFiles.length > 1, `data files: ${splitFiles.length}`);
  assert.equal(splitFiles.reduce((n, r) => n + r.data_file.record_count, 0), 200000);
  assert.equal(readdirSync(path.join(split, 'data')).length, splitFiles.length);
  // Overwriting an Iceberg table folder replaces it; any other folder is left alone.
  expect(ok(await call(client, 'export', { sql: 'SELECT 1 AS a', path: ice, format: 'iceberg' })), 'iceberg', ice, 1);
  assert.deepEqual(readdirSync(ice).sort(), ['data', 'metadata']);
  const precious = path.join(out, 'precious');
  mkdirSync(precious);
  writeFileSync(path.join(precious, 'notes.txt'), 'keep me');
  failed(await call(client, 'export', { table: 'typed', path: precious, format: 'iceberg' }), 'PERMISSION_DENIED',
    `Cannot remove existing Iceberg directory '${precious}': it holds 'notes.txt', and only an empty folder or an Iceberg table folder (metadata/ and data/) is replaced`);
  assert.equal(readFileSync(path.join(precious, 'notes.txt'), 'utf8'), 'keep me');
  // Bad options are found before anything is removed.
  failed(await call(client, 'export', { table: 'typed', path: ice, format: 'iceberg', format_options: { 'bad-key': 1 } }), 'SCHEMA_MISMATCH');
  assert.ok(existsSync(path.join(ice, 'metadata', 'v1.metadata.json')));
  const empty = path.join(out, 'empty_dir');
  mkdirSync(empty);
  expect(ok(await call(client, 'export', { table: 'typed', path: empty, format: 'iceberg' })), 'iceberg', empty, 500);

  // The database file: every user table, schemas included (pgdata is a user schema).
  const db = path.join(out, 'copy.orvan');
  const dbAnswer = ok(await call(client, 'export', { path: db, format: 'orvan' }));
  assert.equal(dbAnswer.stats.format, 'orvan');
  ok(await call(client, 'attach_database', { alias: 'copy', kind: 'local_file', path: db }));
  assert.deepEqual(await rows(client, 'SELECT * FROM copy.public.typed ORDER BY id'), original);
  assert.deepEqual(await rows(client, 'SELECT * FROM copy.pgdata.kept'), [{ seven: 7 }]);
  assert.deepEqual(await rows(client, 'SELECT * FROM copy.public."we""ird"'), [{ one: 1 }]);
  const [{ n: tableRows }] = await rows(client, 'SELECT (SELECT count(*) FROM typed) + 2 AS n');
  assert.equal(dbAnswer.rows >= tableRows, true);
  // A table of an attached database is read by its qualified name.
  const fromAttached = path.join(out, 'attached.csv');
  expect(ok(await call(client, 'export', { table: 'typed', database: 'COPY', path: fromAttached, format: 'csv' })), 'csv', fromAttached, 500);
  expect(ok(await call(client, 'export', { sql: 'SELECT * FROM typed WHERE id < 3', database: 'copy', path: fromAttached, format: 'csv' })), 'csv', fromAttached, 3);
  ok(await call(client, 'detach_database', { alias: 'copy' }));

  // The checks, in their order and with their texts.
  failed(await call(client, 'export', { table: 'typed', path: `${out}/x/../y.csv`, format: 'CSV', overwrite: false }), 'INVALID_ARGUMENT');
  failed(await call(client, 'export', { table: 'typed', path: csv, format: 'csv', overwrite: false }), 'PERMISSION_DENIED',
    `Refusing to overwrite existing destination: ${csv} (pass overwrite=true to replace it)`);
  assert.equal(readFileSync(csv, 'utf8'), '1\n');
  failed(await call(client, 'export', { path: path.join(out, 'n.xml'), format: 'xml' }), 'SQL_ERROR', 'Either sql or table must be provided');
  failed(await call(client, 'export', { path: path.join(out, 'n.ice'), format: 'iceberg' }), 'SQL_ERROR', 'Either sql or table must be provided');
  failed(await call(client, 'export', { table: 'typed', path: path.join(out, 'new-dir', 'n.csv'), format: 'CSV' }), 'UNSUPPORTED_FORMAT', 'Unsupported export format: CSV');
  assert.ok(existsSync(path.join(out, 'new-dir')));
  failed(await call(client, 'export', { table: 'typed', path: 'relative.csv', format: 'csv' }), 'INVALID_ARGUMENT', "export path 'relative.csv' must be absolute");
  failed(await call(client, 'export', { table: 'typed', path: csv, format: 'csv', format_options: '{"delimiter":"|"}' }), 'SCHEMA_MISMATCH',
    'export: format_options must be a JSON object, got: "{\\"delimiter\\":\\"|\\"}"');
  failed(await call(client, 'export', { table: 'typed', path: csv, format: 'csv', format_options: { '9lives': 1, null: null } }), 'SCHEMA_MISMATCH',
    "format_options key '9lives' must match [A-Za-z_][A-Za-z0-9_]* (orvand COPY option names use that shape)");
  failed(await call(client, 'export', { table: 'typed', path: csv, format: 'csv', format_options: { nul: null } }), 'SCHEMA_MISMATCH',
    "format_options['nul'] must be a string, boolean, or number (got Null)");
  assert.equal(readFileSync(csv, 'utf8'), '1\n');
  // The query must stay one read-only query inside COPY (…) TO.
  const target = path.join(out, 'stolen.csv');
  for (const sql of [`SELECT 1) TO '${target}' WITH (format => 'csv') --`, 'SELECT 1; DROP TABLE typed', 'DELETE FROM typed']) {
    failed(await call(client, 'export', { sql, path: path.join(out, 'q.csv'), format: 'csv' }), 'SQL_ERROR');
  }
  assert.ok(!existsSync(target));
  assert.equal((await rows(client, 'SELECT count(*) AS n FROM typed'))[0].n, 500);
}

async function readOnlyChecks() {
  const persistent = path.join(state, 'ro.orvan');
  const writer = await connect(['--no-daemon', '--persistent-db', persistent]);
  ok(await call(writer, 'execute', { sql: ['CREATE TABLE persistent.public.t AS SELECT 1 AS a'] }));
  await writer.close();
  const client = await connect(['--no-daemon', '--persistent-db', persistent, '--read-only']);
  const file = path.join(out, 'ro.parquet');
  ok(await call(client, 'export', { table: 't', database: 'persistent', path: file, format: 'parquet' }));
  failed(await call(client, 'export', { sql: 'DELETE FROM t', path: file, format: 'parquet' }), 'SQL_ERROR');
  summaryOf(await call(client, 'chart', { sql: 'SELECT a, a AS b FROM t', chart_type: 'bar', x: 'a', y: 'b', database: 'persistent' }));
  await client.close();
}

async function main() {
  const client = await connect(['--no-daemon']);
  ok(await call(client, 'execute', { sql: [fixtureSql] }));
  await chartChecks(client);
  await exportChecks(client);
  await client.close();
  await readOnlyChecks();
}

finish(main, state);
