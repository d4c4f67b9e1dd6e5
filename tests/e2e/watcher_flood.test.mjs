// A flood of watched files in one session of the shared engine leaves room for
// everyone else: the daemon's engine has few connection slots here, one
// session watches folders whose max_concurrent add up to more than its pool
// budget, and meanwhile another session keeps answering and its tables, a
// session started during the flood is served, every file loads (a pooled
// connect the engine refuses is waited out), no connection but a pooled one
// is ever refused and the engine is never restarted. The MCP TypeScript SDK
// is the client.
import assert from 'node:assert/strict';
import {spawnSync} from 'node:child_process';
import {existsSync, mkdirSync, readFileSync, renameSync, writeFileSync} from 'node:fs';
import path from 'node:path';

import {bin, call, connect as connectTo, finish, makeState, ok, orvand, rows, sessionEnv, sleep} from './support.mjs';

const state = makeState('rz-flood-');
// The engine with 24 slots, 3 of them kept from pooled connections: one
// session's budget of 32 pooled connections is more than the engine lets
// pools have.
const smallEngine = path.join(state, 'orvand-small');
writeFileSync(smallEngine, `#!/bin/sh\nexec '${orvand}' "$@" --max-connections=24\n`, {mode: 0o700});

const connect = (args) => connectTo(state, args, {name: 'e2e-flood', env: {ORVAND_PATH: smallEngine}});

const kFolders = 4;
const kFiles = 30;

function announce(dir, name, text) {
  writeFileSync(path.join(dir, `.${name}.tmp`), text);
  renameSync(path.join(dir, `.${name}.tmp`), path.join(dir, name));
  writeFileSync(path.join(dir, `.${name}.ready.tmp`), '');
  renameSync(path.join(dir, `.${name}.ready.tmp`), path.join(dir, `${name}.ready`));
}

const logLines = (file) =>
    existsSync(file) ? readFileSync(file, 'utf8').split('\n').filter((l) => l.length > 0) : [];

// The engine's refusals of connections so far (a line still being written
// is left for the next look).
function refusals() {
  const out = [];
  for (const line of logLines(path.join(state, 'logs', 'orvand.log'))) {
    try {
      const e = JSON.parse(line);
      if (e.event === 'connection-refused') out.push(e);
    } catch {}
  }
  return out;
}

async function flood() {
  const other = await connect(['--ephemeral-only']);
  assert.equal(ok(await call(other, 'status', {})).engine.mode, 'daemon');
  ok(await call(other, 'execute', {sql: ['CREATE TABLE kept AS SELECT 42 AS v']}));

  const busy = await connect(['--persistent-db', path.join(state, 'busy.orvan')]);
  const dirs = [];
  for (let f = 0; f < kFolders; f++) {
    const dir = path.join(state, `inbox${f}`);
    mkdirSync(dir);
    dirs.push(dir);
    const started = ok(await call(busy, 'watch_directory', {path: dir, table: `landed${f}`, max_concurrent: 16}));
    assert.equal(started.max_concurrent, 16);
  }
  for (let i = 0; i < kFiles; i++) {
    for (let f = 0; f < kFolders; f++) announce(dirs[f], `part${i}.csv`, `id,folder\n${i},${f}\n`);
  }

  // While the files load, the other session answers and keeps its table,
  // and sessions started once the pools have met the engine's limit get
  // their own connections.
  const newcomers = [];
  for (let round = 0;; round++) {
    assert.deepEqual(await rows(other, 'SELECT 1 AS one'), [{one: 1}]);
    assert.deepEqual(await rows(other, 'SELECT v FROM kept'), [{v: 42}]);
    if (newcomers.length < 2 && refusals().length > 0) {
      const newcomer = await connect(['--ephemeral-only']);
      assert.deepEqual(await rows(newcomer, 'SELECT 2 AS two'), [{two: 2}]);
      newcomers.push(newcomer);
    }
    const watchers = ok(await call(busy, 'status', {})).watchers;
    assert.equal(watchers.reduce((n, w) => n + w.files_failed, 0), 0, JSON.stringify(watchers));
    const loaded = watchers.every((w) => w.files_ingested === kFiles && w.in_flight === 0);
    if (loaded && newcomers.length === 2) break;
    assert.ok(round < 400, `no refusal, or the files did not load: ${JSON.stringify(watchers)}`);
    await sleep(25);
  }
  for (let f = 0; f < kFolders; f++) {
    assert.deepEqual(await rows(busy, `SELECT count(*) AS n, sum(id) AS s FROM landed${f}`),
                     [{n: kFiles, s: kFiles * (kFiles - 1) / 2}]);
    ok(await call(busy, 'unwatch_directory', {path: dirs[f]}));
  }
  assert.deepEqual(await rows(other, 'SELECT v FROM kept'), [{v: 42}]);
  assert.equal(newcomers.length, 2);
  for (const n of newcomers) await n.close();
  await busy.close();
  await other.close();

  const refused = refusals();
  assert.deepEqual(refused.filter((e) => e.pooled !== true), [], JSON.stringify(refused.slice(0, 5)));
  const daemon = logLines(path.join(state, 'logs', 'orvandb-daemon.log'));
  assert.ok(daemon.some((l) => l.includes('orvand started')), daemon.join('\n'));
  assert.deepEqual(daemon.filter((l) => l.includes('restarted') || l.includes('not restarted')), []);
}

function stopDaemon() {
  spawnSync(bin, ['daemon', 'stop'], {env: sessionEnv(state), stdio: 'ignore', timeout: 30000});
}

finish(async () => {
  try {
    await flood();
  } finally {
    stopDaemon();
  }
}, state);
