// Where exports and charts may write, end to end: a database file the engine
// has open (the session's own ones or another session's, by any name that
// leads to it) is never a destination, a failed export leaves the old
// destination exactly as it was and nothing beside it, and a link at the
// destination is replaced, never followed. The MCP TypeScript SDK is the
// client, the real engine stand-in (private and shared) behind the server.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import {
  existsSync, linkSync, lstatSync, mkdirSync, readFileSync, readdirSync, statSync, symlinkSync, writeFileSync,
} from 'node:fs';
import path from 'node:path';

import {
  bin, call, connect as connectTo, engineChildren, failed, finish, makeState, ok, rows, sessionEnv, sleep,
} from './support.mjs';

const state = makeState('rz-dest-');
const connect = (args) => connectTo(state, args, { name: 'e2e-dest' });
const execute = async (client, sql) => ok(await call(client, 'execute', { sql: [sql] }));

// One write of each kind to `dest`, with `sql` as its rows where it takes rows.
const writers = {
  orvan: (dest) => ['export', { path: dest, format: 'orvan' }],
  csv: (dest, sql) => ['export', { sql, path: dest, format: 'csv' }],
  parquet: (dest, sql) => ['export', { sql, path: dest, format: 'parquet' }],
  arrow_ipc: (dest, sql) => ['export', { sql, path: dest, format: 'arrow_ipc' }],
  iceberg: (dest, sql) => ['export', { sql, path: dest, format: 'iceberg' }],
  png: (dest, sql) => ['chart', { sql, chart_type: 'bar', x: 'i', y: 'i', format: 'png', output_path: dest, inline: false }],
  svg: (dest, sql) => ['chart', { sql, chart_type: 'bar', x: 'i', y: 'i', format: 'svg', output_path: dest, inline: false }],
};
const small = 'SELECT i FROM range(5) t(i)';
const write = (client, kind, dest, sql = small) => call(client, ...writers[kind](dest, sql));

// Every file under `root` (or `root` itself) by relative name, with its bytes.
function snapshot(root) {
  if (!existsSync(root)) return null;
  const st = lstatSync(root);
  if (!st.isDirectory()) return { '': readFileSync(root).toString('base64') };
  const out = {};
  const walk = (dir, prefix) => {
    for (const name of readdirSync(dir).sort()) {
      const full = path.join(dir, name);
      if (lstatSync(full).isDirectory()) walk(full, `${prefix}${name}/`);
      else out[prefix + name] = readFileSync(full).toString('base64');
    }
  };
  walk(root, '');
  return out;
}

const identity = (file) => {
  const st = statSync(file);
  return `${st.dev}:${st.ino}:${st.size}`;
};

// --- open databases are never destinations ------------------------------------
// The persistent file, the scratch file and a writable attachment of session
// W, each by its own name, by a link and by a hard link, and their WAL names;
// written to by W itself, by a read-only session of the same shared engine and
// by a private read-only session.
async function openDatabasesAreRefused() {
  const dir = path.join(state, 'open');
  const links = path.join(state, 'links');
  mkdirSync(dir);
  mkdirSync(links);
  const persistent = path.join(dir, 'keep.orvan');
  const attached = path.join(dir, 'att.orvan');
  const w = await connect(['--persistent-db', persistent]);
  await execute(w, 'CREATE TABLE persistent.public.kept AS SELECT i FROM range(42) t(i)');
  await execute(w, 'CREATE TABLE scratch_kept AS SELECT 7 AS v');
  ok(await call(w, 'attach_database', { alias: 'att', kind: 'local_file', path: attached, writable: true, on_missing: 'create' }));
  await execute(w, 'CREATE TABLE att.public.kept AS SELECT i FROM range(9) t(i)');
  const status = ok(await call(w, 'status', {}));
  assert.equal(status.engine.mode, 'daemon', JSON.stringify(status));
  const scratch = status.ephemeral_path;

  const destinations = [];
  for (const [name, file] of [['persistent', persistent], ['scratch', scratch], ['attached', attached]]) {
    const link = path.join(links, `${name}.link`);
    const hard = path.join(links, `${name}.hard`);
    symlinkSync(file, link);
    linkSync(file, hard);
    // A relative link through the folder of links.
    const relative = path.join(links, `${name}.rel`);
    symlinkSync(path.relative(links, file), relative);
    const walLink = path.join(links, `${name}.wal-link`);
    symlinkSync(`${file}.wal`, walLink);
    destinations.push([`${name}`, file], [`${name} link`, link], [`${name} hard link`, hard],
      [`${name} relative link`, relative], [`${name} wal`, `${file}.wal`], [`${name} wal link`, walLink]);
  }
  const before = Object.fromEntries(destinations.map(([label, dest]) => [label, existsSync(dest) ? identity(dest) : null]));

  const readOnly = await connect(['--read-only', '--ephemeral-only']);
  const privateReadOnly = await connect(['--no-daemon', '--read-only', '--ephemeral-only']);
  for (const [who, client] of [['own session', w], ['read-only session', readOnly], ['private read-only session', privateReadOnly]]) {
    for (const [label, dest] of destinations) {
      for (const kind of Object.keys(writers)) {
        const what = `${who}: ${kind} to ${label}`;
        const error = failed(await write(client, kind, dest), 'PERMISSION_DENIED');
        assert.ok(error.message.includes(`'${dest}'`), `${what}: ${error.message}`);
        assert.match(error.message, /open database/, what);
        assert.equal(existsSync(dest) ? identity(dest) : null, before[label], what);
      }
    }
  }
  // The engine's own COPY ... TO through `execute`, in each of its forms, from
  // the session itself and from another session of the same shared engine.
  const other = await connect(['--persistent-db', path.join(state, 'other', 'o.orvan')]);
  const copies = {
    'FORMAT csv': (dest) => `COPY (${small}) TO '${dest}' (FORMAT csv)`,
    'FORMAT parquet': (dest) => `COPY (${small}) TO '${dest}' (FORMAT parquet)`,
    'format => csv': (dest) => `COPY (${small}) TO '${dest}' WITH (format => 'csv')`,
    'format => parquet': (dest) => `COPY (${small}) TO '${dest}' WITH (format => 'parquet')`,
    'table FORMAT csv': (dest) => `COPY persistent.public.kept TO '${dest}' (FORMAT csv)`,
  };
  for (const [who, client] of [['own session', w], ['another session', other]]) {
    for (const [label, dest] of destinations) {
      for (const [form, sql] of Object.entries(copies)) {
        const what = `${who}: COPY ${form} to ${label}`;
        const error = failed(await call(client, 'execute', { sql: [sql(dest)] }), 'PERMISSION_DENIED');
        assert.ok(error.message.includes(dest), `${what}: ${error.message}`);
        // Another session's scratch file is not even its to read.
        assert.match(error.message, /open database|primary database of another session/, what);
        assert.equal(existsSync(dest) ? identity(dest) : null, before[label], what);
      }
    }
  }
  await other.close();
  // Nothing was made beside any of them.
  assert.deepEqual(readdirSync(dir).filter((n) => n.startsWith('.')), []);
  assert.deepEqual(readdirSync(path.dirname(scratch)).filter((n) => n.startsWith('.')), []);
  assert.deepEqual(await rows(w, 'SELECT v FROM scratch_kept'), [{ v: 7 }]);
  await readOnly.close();
  await privateReadOnly.close();
  await w.close();

  // After a restart the databases still hold their tables.
  const again = await connect(['--persistent-db', persistent]);
  assert.deepEqual(await rows(again, 'SELECT count(*) AS n FROM persistent.public.kept'), [{ n: 42 }]);
  ok(await call(again, 'attach_database', { alias: 'att', kind: 'local_file', path: attached, writable: false }));
  assert.deepEqual(await rows(again, 'SELECT count(*) AS n FROM att.public.kept'), [{ n: 9 }]);
  await again.close();
}

// --- a failed write changes nothing ------------------------------------------
const failingQuery = "SELECT CASE WHEN i < 100000 THEN i ELSE error('boom') END AS i FROM range(200000) t(i)";
// Per format: the failures it is put through (an option the engine rejects,
// a query that fails part-way). The database-file export takes neither.
const injections = {
  csv: [['bad option', { format_options: { bogus: 1 } }], ['failing query', { sql: failingQuery }]],
  parquet: [['bad option', { format_options: { codek: 'zstd' } }], ['failing query', { sql: failingQuery }]],
  arrow_ipc: [['bad option', { format_options: { codec: 'zstd' } }], ['failing query', { sql: failingQuery }]],
  iceberg: [['bad option', { format_options: { codek: 'zstd' } }], ['bad value', { format_options: { max_file_size: -1 } }],
    ['failing query', { sql: failingQuery }]],
  png: [['failing query', { sql: failingQuery }]],
  svg: [['failing query', { sql: failingQuery }]],
};

async function failuresLeaveTheOldDestination() {
  const dir = path.join(state, 'fail');
  mkdirSync(dir);
  const client = await connect(['--no-daemon', '--ephemeral-only']);
  await execute(client, 'CREATE TABLE base AS SELECT i FROM range(5) t(i)');
  let loads = 0;
  const icebergRows = async (dest) => ok(await call(client, 'load_iceberg', { table: `ice_back_${loads++}`, path: dest })).rows;
  for (const [kind, cases] of Object.entries(injections)) {
    for (const existing of [true, false]) {
      const dest = path.join(dir, `${existing ? 'old' : 'new'}-${kind}${kind === 'iceberg' ? '' : `.${kind}`}`);
      if (existing) ok(await write(client, kind, dest));
      const before = snapshot(dest);
      const listing = readdirSync(dir).sort();
      for (const [label, args] of cases) {
        const what = `${kind} ${label} (${existing ? 'over an old one' : 'new'})`;
        const [tool, callArgs] = writers[kind](dest, small);
        const result = await call(client, tool, { ...callArgs, ...args });
        assert.equal(result.isError, true, `${what}: ${JSON.stringify(result).slice(0, 400)}`);
        assert.deepEqual(snapshot(dest), before, what);
        assert.deepEqual(readdirSync(dir).sort(), listing, `${what}: something was left beside it`);
      }
      if (kind === 'iceberg' && existing) assert.equal(await icebergRows(dest), 5);
    }
  }
  await client.close();
}

// The engine killed while it writes: a query that never ends on its own is
// running when the engine goes.
async function killedEngineLeavesTheOldDestination() {
  const dir = path.join(state, 'killed');
  mkdirSync(dir);
  const endless = 'SELECT count(*) AS i FROM range(1000000000000) t(i)';
  for (const kind of ['csv', 'parquet', 'arrow_ipc', 'iceberg']) {
    const client = await connect(['--no-daemon', '--ephemeral-only']);
    const dest = path.join(dir, `old-${kind}`);
    ok(await write(client, kind, dest));
    const before = snapshot(dest);
    const listing = readdirSync(dir).sort();
    const running = write(client, kind, dest, endless);
    await sleep(500);
    const engines = engineChildren(client.transport.pid);
    assert.equal(engines.length, 1, kind);
    process.kill(engines[0], 'SIGKILL');
    const result = await running;
    assert.equal(result.isError, true, `${kind}: ${JSON.stringify(result).slice(0, 400)}`);
    assert.deepEqual(snapshot(dest), before, kind);
    assert.deepEqual(readdirSync(dir).sort(), listing, `${kind}: something was left beside it`);
    await client.close();
  }
}

// --- what is at the destination ----------------------------------------------
async function destinationsReplacedNotFollowed() {
  const dir = path.join(state, 'links-out');
  mkdirSync(dir);
  const client = await connect(['--no-daemon', '--ephemeral-only']);
  // A link at the destination: the link is replaced, its target untouched.
  for (const kind of ['png', 'svg', 'csv', 'parquet', 'arrow_ipc', 'orvan', 'iceberg']) {
    const target = path.join(state, `victim-${kind}`);
    writeFileSync(target, 'not yours');
    const dest = path.join(dir, `linked-${kind}`);
    symlinkSync(target, dest);
    ok(await write(client, kind, dest));
    assert.equal(readFileSync(target, 'utf8'), 'not yours', kind);
    assert.equal(lstatSync(dest).isSymbolicLink(), false, kind);
  }
  // An Iceberg export over an Iceberg table replaces it and the new one loads.
  const ice = path.join(dir, 'table');
  ok(await write(client, 'iceberg', ice));
  ok(await write(client, 'iceberg', ice, 'SELECT i FROM range(3) t(i)'));
  assert.equal(ok(await call(client, 'load_iceberg', { table: 'ice_now', path: ice })).rows, 3);
  // A folder that holds no table is left alone, whatever it holds.
  for (const [label, make] of [
    ['a data folder only', (d) => { mkdirSync(path.join(d, 'data')); writeFileSync(path.join(d, 'data', 'mine.parquet'), 'mine'); }],
    ['an empty metadata folder', (d) => { mkdirSync(path.join(d, 'metadata')); mkdirSync(path.join(d, 'data')); writeFileSync(path.join(d, 'data', 'x'), 'x'); }],
  ]) {
    const d = path.join(dir, label.replace(/ /g, '_'));
    mkdirSync(d);
    make(d);
    const before = snapshot(d);
    failed(await write(client, 'iceberg', d), 'PERMISSION_DENIED', new RegExp(`^Cannot remove existing Iceberg directory '${d}': `));
    assert.deepEqual(snapshot(d), before, label);
  }
  assert.deepEqual(readdirSync(dir).filter((n) => n.startsWith('.')), []);
  await client.close();
}

function stopDaemon() {
  spawnSync(bin, ['daemon', 'stop'], { env: sessionEnv(state), stdio: 'ignore', timeout: 30000 });
}

async function main() {
  try {
    await openDatabasesAreRefused();
    await failuresLeaveTheOldDestination();
    await killedEngineLeavesTheOldDestination();
    await destinationsReplacedNotFollowed();
  } finally {
    stopDaemon();
  }
}

finish(main, state);
