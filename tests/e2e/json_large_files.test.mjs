// Large JSON and JSON Lines files load and are inspected under an
// address-space limit far below what a document tree of the file would
// take: the reader holds a window of the file and a batch of rows, never
// the document.
import assert from 'node:assert/strict';
import {closeSync, openSync, readFileSync, writeSync} from 'node:fs';
import {execFileSync} from 'node:child_process';
import path from 'node:path';

import {call, connect, failed, finish, makeState, ok, rows} from './support.mjs';

const state = makeState('rz-json-large-');
const MiB = 2 ** 20;
const deadline = {timeout: 240_000};
// A sanitized build reads the same paths over a fifth of the records (its
// instrumented parse of a million records took minutes); the ordinary
// build's full size is what shows the bound.
const sanitized = ['ASAN_OPTIONS', 'TSAN_OPTIONS'].some((name) => process.env[name] !== undefined);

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

async function main() {
  const client = await connect(state, ['--no-daemon', '--ephemeral-only'], {name: 'e2e-json-large'});
  const pid = client.transport.pid;

  // The same records as one array and as JSON Lines, about 70 MB each.
  const count = sanitized ? 200_000 : 1_000_000;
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
  // A small load first: the server's parse workers and their allocator
  // arenas are made once, on first use, and are no part of what a file
  // costs; the cap below measures from a server that has them.
  const warmFile = path.join(state, 'warm.json');
  writeRecords(warmFile, 20_000, false);
  assert.equal(ok(await call(client, 'load_file', {table: 'warm', path: warmFile}, deadline)).rows, 20_000);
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
