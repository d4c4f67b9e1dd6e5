// watch_directory and unwatch_directory end to end through the MCP TypeScript
// SDK client: sentinels renamed into a watched folder load their data files
// once, failures go to failed/ with their report, links are refused.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import {existsSync, lstatSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, renameSync, rmSync, symlinkSync, writeFileSync} from 'node:fs';
import path from 'node:path';

import {call, connect as connectTo, failed, finish, makeState, ok, require} from './support.mjs';

const {
  ResourceUpdatedNotificationSchema,
  ResourceListChangedNotificationSchema,
} = require('@modelcontextprotocol/sdk/types.js');

const state = makeState('rz-watch-');
const persistent = path.join(state, 'ws.orvan');
const data = path.join(state, 'data');
execFileSync('mkdir', ['-p', data]);
const file = (name, text) => {
  const p = path.join(data, name);
  writeFileSync(p, text);
  return p;
};

const connect = (args) => connectTo(state, args, {name: 'e2e-watch'});

async function rows(client, sql) {
  const result = await call(client, 'query', {sql});
  assert.notEqual(result.isError, true, JSON.stringify(result));
  return JSON.parse(result.content[1].text).result;
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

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

async function main() {
  const client = await connect(['--no-daemon', '--persistent-db', persistent]);
  await watchFolder(client);
  await detachGuard(client);
  await checks(client);
  await client.close();
}

finish(main, state);
