// watch_directory and unwatch_directory end to end through the MCP TypeScript
// SDK client: sentinels renamed into a watched folder load their data files
// (CSV, JSON, Parquet, Arrow IPC) once, failures go to failed/ with their
// report, links are refused, a killed engine is replaced without a tool call.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import {existsSync, lstatSync, mkdirSync, readFileSync, readdirSync, renameSync, symlinkSync, writeFileSync} from 'node:fs';
import path from 'node:path';

import {call, connect as connectTo, engineChildren, failed, finish, makeState, ok, rows, sleep} from './support.mjs';

const state = makeState('rz-watch-');
const persistent = path.join(state, 'ws.orvan');
const data = path.join(state, 'data');
execFileSync('mkdir', ['-p', data]);
const file = (name, text) => {
  const p = path.join(data, name);
  writeFileSync(p, text);
  return p;
};

const fixtures = path.join(process.env.RZ_SOURCE_DIR, 'platform', 'arrow', 'fixtures');

const connect = (args) => connectTo(state, args, {name: 'e2e-watch'});

// The file's own way out of the folder, watched on disk alone (no tool call
// that could replace a lost engine meanwhile): 'loaded' once the data file
// and its sentinel are gone, 'failed' once the report is in failed/.
async function settled(dir, name) {
  for (let i = 0; i < 600; i++) {
    if (existsSync(path.join(dir, 'failed', `${name}.error`))) return 'failed';
    if (!existsSync(path.join(dir, name)) && !existsSync(path.join(dir, `${name}.ready`))) return 'loaded';
    await sleep(50);
  }
  throw new Error(`${name} did not settle`);
}

// The producer's way: the data file and then its sentinel, each written
// under a temporary name and renamed into place.
function announce(dir, name, text) {
  writeFileSync(path.join(dir, `.${name}.tmp`), text);
  renameSync(path.join(dir, `.${name}.tmp`), path.join(dir, name));
  writeFileSync(path.join(dir, `.${name}.ready.tmp`), '');
  renameSync(path.join(dir, `.${name}.ready.tmp`), path.join(dir, `${name}.ready`));
}

async function waitFor(client, directory, done) {
  for (let i = 0; i < 600; i++) {
    // status reports a lost engine like any tool; the next call has a new one.
    const status = await call(client, 'status', {});
    const w = status.isError ? undefined :
                               status.structuredContent.watchers.find((x) => x.directory === directory);
    if (w && done(w)) return w;
    await sleep(50);
  }
  throw new Error(`watcher on ${directory} did not settle`);
}

async function watchFolder(client) {
  const dir = path.join(state, 'inbox');
  mkdirSync(dir);
  // Present before the watch: the initial sweep handles it before the answer.
  writeFileSync(path.join(dir, 'first.csv'), 'id,label\n0,zero\n');
  writeFileSync(path.join(dir, 'first.csv.ready'), '');
  const started = ok(await call(
      client, 'watch_directory', {path: dir, table: 'events', max_concurrent: 2}));
  assert.deepEqual(started, {
    directory: dir, table: 'events', status: 'watching', max_concurrent: 2,
    initial_sweep: {files_ingested: 1, files_failed: 0}
  });
  assert.deepEqual(readdirSync(dir), []);
  const again = failed(await call(client, 'watch_directory', {path: dir, table: 'x'}), 'INTERNAL_ERROR');
  assert.equal(again.message, `Already watching ${dir}`);
  assert.equal(again.suggestion, 'Call unwatch_directory first to re-register with different options');

  let listed = ok(await call(client, 'status', {})).watchers;
  assert.deepEqual(listed.map((w) => Object.keys(w)), [[
    'directory', 'table', 'target_database', 'files_ingested', 'files_failed', 'last_event_ms_ago',
    'last_error', 'max_concurrent', 'in_flight'
  ]]);
  assert.equal(listed[0].target_database, 'local');
  assert.equal(listed[0].max_concurrent, 2);

  for (let i = 1; i <= 10; i++) {
    let text = 'id,label\n';
    for (let r = 0; r < 10; r++) text += `${i * 100 + r},f${i}\n`;
    announce(dir, `part${i}.csv`, text);
  }
  const w = await waitFor(client, dir, (x) => x.files_ingested === 11 && x.in_flight === 0);
  assert.equal(w.files_failed, 0);
  assert.equal(w.last_error, null);
  assert.deepEqual(await rows(client, 'SELECT count(*) AS n, count(DISTINCT id) AS d FROM events'),
                   [{n: 101, d: 101}]);
  assert.deepEqual(readdirSync(dir), []);

  // A broken file goes to failed/ with its report, beside its sentinel. A link
  // planted at the report's name is replaced, never written through.
  const victim = path.join(state, 'victim.txt');
  writeFileSync(victim, 'keep');
  mkdirSync(path.join(dir, 'failed'), {mode: 0o700});
  symlinkSync(victim, path.join(dir, 'failed', 'bad.jsonl.error'));
  announce(dir, 'bad.jsonl', '{broken\n');
  const bad = await waitFor(client, dir, (x) => x.files_failed === 1 && x.in_flight === 0);
  assert.match(bad.last_error, /^\[SchemaMismatch\] Invalid JSON on line 1/);
  assert.deepEqual(readdirSync(path.join(dir, 'failed')).sort(),
                   ['bad.jsonl', 'bad.jsonl.error', 'bad.jsonl.ready']);
  assert.equal(readFileSync(victim, 'utf8'), 'keep');
  const reportPath = path.join(dir, 'failed', 'bad.jsonl.error');
  assert.ok(lstatSync(reportPath).isFile());
  const reportText = readFileSync(reportPath, 'utf8');
  const report = JSON.parse(reportText);
  assert.deepEqual(Object.keys(report), ['code', 'message', 'suggestion']);
  assert.equal(report.code, 'SchemaMismatch');
  assert.equal(reportText, JSON.stringify(report, null, 2));

  const stopped = ok(await call(client, 'unwatch_directory', {path: dir}));
  assert.deepEqual(stopped, {
    directory: dir, table: 'events', status: 'stopped', files_ingested: 11, files_failed: 1,
    last_error: bad.last_error
  });
  assert.deepEqual(ok(await call(client, 'status', {})).watchers, []);
  const gone = failed(await call(client, 'unwatch_directory', {path: dir}), 'FILE_NOT_FOUND');
  assert.equal(gone.message, `No active watcher for ${dir}`);

  // A linked sentinel is refused by the sweep: nothing moves, nothing counts.
  writeFileSync(path.join(dir, 'linked.csv'), 'id,label\n1,a\n');
  writeFileSync(path.join(state, 'elsewhere.ready'), '');
  symlinkSync(path.join(state, 'elsewhere.ready'), path.join(dir, 'linked.csv.ready'));
  const swept = ok(await call(client, 'watch_directory', {path: dir, table: 'events'}));
  assert.equal(swept.max_concurrent, 4);
  assert.deepEqual(swept.initial_sweep, {files_ingested: 0, files_failed: 0});
  assert.ok(existsSync(path.join(dir, 'linked.csv')));
  assert.ok(lstatSync(path.join(dir, 'linked.csv.ready')).isSymbolicLink());
  ok(await call(client, 'unwatch_directory', {path: dir}));
}

async function detachGuard(client) {
  const dir = path.join(state, 'side-inbox');
  mkdirSync(dir);
  const side = path.join(state, 'side.orvan');
  ok(await call(client, 'attach_database',
                {alias: 'side', kind: 'local_file', path: side, writable: true, on_missing: 'create'}));
  const started = ok(await call(
      client, 'watch_directory', {path: dir, table: 'landed', database: 'side', max_concurrent: 100}));
  assert.equal(started.max_concurrent, 32);
  assert.equal(ok(await call(client, 'status', {})).watchers[0].target_database, 'side');
  announce(dir, 'a.csv', 'v\n1\n2\n');
  await waitFor(client, dir, (x) => x.files_ingested === 1 && x.in_flight === 0);
  assert.deepEqual(await rows(client, 'SELECT sum(v) AS s FROM side.public.landed'), [{s: 3}]);
  const refused = failed(await call(client, 'detach_database', {alias: 'SIDE'}), 'INVALID_ARGUMENT');
  assert.equal(
      refused.message,
      `cannot detach 'side': an active watcher on directory '${dir}' targets it. Call unwatch_directory("${dir}") first.`);
  ok(await call(client, 'unwatch_directory', {path: dir}));
  assert.equal(ok(await call(client, 'detach_database', {alias: 'side'})).detached, true);
}

// Columnar files: Arrow IPC creates the table, Parquet appends to one that
// exists; a garbage Parquet file ends in failed/ with its report.
async function columnarFolder(client) {
  const dir = path.join(state, 'col-inbox');
  mkdirSync(dir);
  ok(await call(client, 'watch_directory', {path: dir, table: 'arrowed', max_concurrent: 2}));
  const types = readFileSync(path.join(fixtures, 'types.arrow'));
  const stream = readFileSync(path.join(fixtures, 'types.arrows'));
  announce(dir, 'a.arrow', types);
  announce(dir, 'b.arrow', stream);
  await waitFor(client, dir, (x) => x.files_ingested === 2 && x.in_flight === 0);
  assert.deepEqual(await rows(client, 'SELECT count(*) AS n FROM arrowed'), [{n: 10}]);
  ok(await call(client, 'unwatch_directory', {path: dir}));

  ok(await call(client, 'execute', {sql: ['CREATE TABLE pq_src AS SELECT i::BIGINT AS id, \'n\' || i AS name FROM range(40) t(i)']}));
  const parquet = path.join(state, 'pq.parquet');
  ok(await call(client, 'export', {table: 'pq_src', path: parquet, format: 'parquet'}));
  ok(await call(client, 'execute', {sql: ['CREATE TABLE landed_pq (id BIGINT, name TEXT)']}));
  ok(await call(client, 'watch_directory', {path: dir, table: 'landed_pq', max_concurrent: 2}));
  announce(dir, 'one.parquet', readFileSync(parquet));
  announce(dir, 'two.parquet', readFileSync(parquet));
  await waitFor(client, dir, (x) => x.files_ingested === 2 && x.in_flight === 0);
  assert.deepEqual(await rows(client, 'SELECT count(*) AS n, sum(id) AS s FROM landed_pq'), [{n: 80, s: 1560}]);

  const garbage = 'PAR1 this is not a parquet file PAR1';
  const probe = path.join(state, 'probe.parquet');
  writeFileSync(probe, garbage);
  const expected = failed(await call(client, 'load_file', {table: 'probe', path: probe}), 'UNSUPPORTED_FORMAT');
  announce(dir, 'junk.parquet', garbage);
  const w = await waitFor(client, dir, (x) => x.files_failed === 1 && x.in_flight === 0);
  assert.deepEqual(readdirSync(path.join(dir, 'failed')).sort(),
                   ['junk.parquet', 'junk.parquet.error', 'junk.parquet.ready']);
  assert.equal(readFileSync(path.join(dir, 'failed', 'junk.parquet'), 'utf8'), garbage);
  const report = readFileSync(path.join(dir, 'failed', 'junk.parquet.error'), 'utf8');
  assert.equal(report, JSON.stringify({
    code: 'UnsupportedFormat', message: expected.message,
    suggestion: 'Specify format explicitly: json, csv, parquet, or arrow_ipc'
  }, null, 2));
  assert.match(expected.message, /^Invalid Parquet file: /);
  assert.equal(w.last_error, `[UnsupportedFormat] ${expected.message}`);
  assert.deepEqual(readdirSync(dir), ['failed']);
  ok(await call(client, 'unwatch_directory', {path: dir}));
}

// The engine dies under a watch. The file that meets the lost connection is
// retried once on a rebuilt pool, whose rebuild replaces the dead engine
// itself; the next file loads too, with no tool call in between.
async function killedEngine(client) {
  const dir = path.join(state, 'kill-inbox');
  mkdirSync(dir);
  ok(await call(client, 'watch_directory',
                {path: dir, table: 'survivor', database: 'persistent', max_concurrent: 2}));
  announce(dir, 'a.csv', 'v\n1\n');
  assert.equal(await settled(dir, 'a.csv'), 'loaded');
  const before = engineChildren(client.transport.pid);
  assert.equal(before.length, 1, `engine children: ${before}`);
  process.kill(before[0], 'SIGKILL');
  while (existsSync(`/proc/${before[0]}/status`) &&
         !readFileSync(`/proc/${before[0]}/status`, 'utf8').includes('State:\tZ')) {
    await sleep(20);
  }
  announce(dir, 'b.csv', 'v\n10\n');
  assert.equal(await settled(dir, 'b.csv'), 'loaded');
  announce(dir, 'c.csv', 'v\n100\n');
  assert.equal(await settled(dir, 'c.csv'), 'loaded');
  const after = engineChildren(client.transport.pid);
  assert.equal(after.length, 1);
  assert.notEqual(after[0], before[0]);
  const w = ok(await call(client, 'status', {})).watchers.find((x) => x.directory === dir);
  assert.equal(w.files_ingested, 3);
  assert.equal(w.files_failed, 0);
  assert.deepEqual(await rows(client, 'SELECT sum(v) AS s FROM persistent.public.survivor'), [{s: 111}]);
  ok(await call(client, 'unwatch_directory', {path: dir}));
}

// A data file replaced by a link right after its sentinel: the load reads
// the file that was judged, or nothing, never the link's target.
async function swappedForLink(client) {
  const dir = path.join(state, 'race-inbox');
  mkdirSync(dir);
  const secret = path.join(state, 'secret.csv');
  writeFileSync(secret, 'v\n999\n');
  ok(await call(client, 'watch_directory', {path: dir, table: 'raced', max_concurrent: 1}));
  for (let i = 0; i < 150; i++) {
    const name = `f${i}.csv`;
    announce(dir, name, 'v\n1\n');
    symlinkSync(secret, path.join(dir, `.${name}.link`));
    renameSync(path.join(dir, `.${name}.link`), path.join(dir, name));
  }
  announce(dir, 'last.csv', 'v\n2\n');
  assert.equal(await settled(dir, 'last.csv'), 'loaded');
  await waitFor(client, dir, (x) => x.in_flight === 0);
  assert.deepEqual(await rows(client, 'SELECT count(*) AS n FROM raced WHERE v = 999'), [{n: 0}]);
  ok(await call(client, 'unwatch_directory', {path: dir}));
}

async function checks(client) {
  const e = failed(await call(client, 'watch_directory', {path: 'relative/dir', table: 't'}),
                   'INVALID_ARGUMENT');
  assert.ok(e.message.length > 0);
  const notDir = path.join(state, 'plain.txt');
  writeFileSync(notDir, 'x');
  const nd = failed(await call(client, 'watch_directory', {path: notDir, table: 't'}),
                    'FILE_NOT_FOUND');
  assert.equal(nd.message, `Not a directory: ${notDir}`);
}

// A session's watched folders have 64 load threads together: a watch gets
// what is left of them, and none left refuses it; an unwatch gives its back.
// The session's threads stay within that bound however many folders it asks.
async function loadThreadBound(client) {
  const dirs = [];
  const watch = async (i, max) => {
    const dir = path.join(state, `bound${i}`);
    mkdirSync(dir, {recursive: true});
    dirs[i] = dir;
    return call(client, 'watch_directory', {path: dir, table: `bound${i}`, max_concurrent: max});
  };
  assert.equal(ok(await watch(0, 32)).max_concurrent, 32);
  assert.equal(ok(await watch(1, 24)).max_concurrent, 24);
  assert.equal(ok(await watch(2, 16)).max_concurrent, 8);
  failed(await watch(3, 1), 'RESOURCE_BUSY', /all 64 of their load threads/);
  const threads = readdirSync(`/proc/${client.transport.pid}/task`).length;
  ok(await call(client, 'unwatch_directory', {path: dirs[1]}));
  assert.equal(ok(await watch(3, 4)).max_concurrent, 4);
  for (const i of [0, 2, 3]) ok(await call(client, 'unwatch_directory', {path: dirs[i]}));
  // Many folders asked for: the threads stay bounded.
  for (let i = 4; i < 40; i++) await watch(i, 4);
  const many = readdirSync(`/proc/${client.transport.pid}/task`).length;
  assert.ok(many < threads + 64 + 40, `threads: ${many} with 40 folders asked for, ${threads} before`);
  for (let i = 4; i < 40; i++) await call(client, 'unwatch_directory', {path: dirs[i]});
}

async function main() {
  const client = await connect(['--no-daemon', '--persistent-db', persistent]);
  await loadThreadBound(client);
  await watchFolder(client);
  await detachGuard(client);
  await columnarFolder(client);
  await killedEngine(client);
  await swappedForLink(client);
  await checks(client);
  await client.close();
}

finish(main, state);
