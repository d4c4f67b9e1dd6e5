// Hostile engine statements through `execute` (and `query` in a read-only
// session), from sessions that share one daemon's engine: each writer
// option that names files, DROP DATABASE, ATTACH and DETACH forms, EXPORT
// and IMPORT DATABASE, INSTALL and LOAD, and settings that name files, each
// tried against the open persistent database, its write-ahead log, another
// session's primary database and its log, a plain file and a link. Every
// target keeps its inode and first bytes and stays where it is, and no file
// appears in any of their folders. The MCP TypeScript SDK is the client.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, chownSync, closeSync, existsSync, lstatSync, mkdirSync, openSync, readSync, readdirSync,
  readlinkSync, symlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { bin, call, connect as connectTo, finish, makeState, ok, rows, sessionEnv } from './support.mjs';

const state = makeState('rz-gate-');
const connect = (args) => connectTo(state, args, { name: 'e2e-gate' });

// The primary database of the server `pid` (its temporary folder is the
// state folder).
function primaryOf(pid) {
  for (const name of readdirSync(state)) {
    if (!name.startsWith(`rurezor-ize-${pid}-`)) continue;
    const primary = path.join(state, name, 'scratch.orvan');
    if (existsSync(primary)) return primary;
  }
  throw new Error('no primary database found');
}

function firstBytes(file) {
  try {
    const fd = openSync(file, 'r');
    const buf = Buffer.alloc(256);
    const n = readSync(fd, buf, 0, buf.length, 0);
    closeSync(fd);
    return buf.subarray(0, n).toString('hex');
  } catch {
    return null;
  }
}

// A target's entry (not followed), where a link leads, and the first bytes
// of what it reaches.
function snapshot(file) {
  const st = lstatSync(file, { throwIfNoEntry: false });
  return JSON.stringify({
    ino: st ? st.ino : null,
    link: st && st.isSymbolicLink() ? readlinkSync(file) : null,
    bytes: firstBytes(file),
  });
}

const names = (dir) => readdirSync(dir).sort().join('\n');

const flippers = [];
const kRounds = 200;
const kNobody = 65534;

// A link in a COPY's destination turned between a folder of its owner's and
// the folder of the persistent database, as fast as a process can, while
// `execute` runs COPY through it again and again. As root the link belongs
// to another user (nobody), who turns it from a process of their own;
// otherwise the same user turns it. The database keeps its inode and first
// bytes whatever the timing, and neither folder keeps a private one.
async function linkFlipRace(client, dbDir, persistent) {
  const shared = path.join(state, 'shared');
  const theirs = path.join(state, 'theirs');
  mkdirSync(shared);
  mkdirSync(theirs);
  const other = typeof process.getuid === 'function' && process.getuid() === 0;
  if (other) {
    chmodSync(state, 0o711);
    chownSync(shared, kNobody, kNobody);
    chownSync(theirs, kNobody, kNobody);
  }
  const link = path.join(shared, 'out');
  const code = `
const fs = require('node:fs');
const [link, a, b] = process.argv.slice(1);
const next = link + '.next';
for (let i = 0; ; ++i) {
  try { fs.rmSync(next, { force: true }); fs.symlinkSync(i % 2 ? a : b, next); fs.renameSync(next, link); } catch {}
}`;
  const child = spawn(process.execPath, ['-e', code, link, theirs, dbDir],
    { stdio: 'ignore', ...(other ? { uid: kNobody, gid: kNobody } : {}) });
  flippers.push(child);
  while (!existsSync(link)) await new Promise((resolve) => setTimeout(resolve, 10));

  const database = snapshot(persistent);
  const log = snapshot(`${persistent}.wal`);
  const listing = names(dbDir);
  const forms = [
    (i) => `COPY (SELECT ${i} AS v) TO '${path.join(link, 'pers.orvan')}' (FORMAT csv)`,
    (i) => `COPY (SELECT ${i} AS v) TO '${path.join(link, 'pers.orvan')}' (FORMAT csv, PER_THREAD_OUTPUT, OVERWRITE)`,
    (i) => `COPY (SELECT ${i} AS v) TO '${path.join(link, 'pers.orvan.wal')}' WITH (format => 'parquet')`,
  ];
  let written = 0;
  for (let round = 0; round < kRounds; ++round) {
    const sql = forms[round % forms.length](round);
    const result = await call(client, 'execute', { sql: [sql] });
    if (!result.isError) written += 1;
    assert.equal(snapshot(persistent), database, `round ${round}: ${sql} changed the database`);
    assert.equal(snapshot(`${persistent}.wal`), log, `round ${round}: ${sql} changed its log`);
  }
  for (const c of flippers.splice(0)) c.kill('SIGKILL');
  assert.equal(names(dbDir), listing, 'a file was left beside the database');
  assert.ok(readdirSync(theirs).every((n) => !n.startsWith('.')), 'a private folder was left behind');
  return written;
}

async function main() {
  const dbDir = path.join(state, 'db');
  mkdirSync(dbDir);
  const persistent = path.join(dbDir, 'pers.orvan');
  const a = await connect(['--persistent-db', persistent]);
  ok(await call(a, 'execute', { sql: ['CREATE TABLE persistent.public.kept AS SELECT i FROM range(1500) t(i)'] }));
  ok(await call(a, 'execute', { sql: ['INSERT INTO persistent.public.kept VALUES (4711)'] }));
  const b = await connect(['--persistent-db', path.join(state, 'b.orvan')]);
  ok(await call(b, 'execute', { sql: ["CREATE TABLE scratch.public.secret AS SELECT 'B-SECRET' AS v"] }));
  ok(await call(b, 'execute', { sql: ["INSERT INTO scratch.public.secret VALUES ('B-SECRET-2')"] }));
  const scratch = primaryOf(b.transport.pid);
  const c = await connect(['--ephemeral-only']);
  const r = await connect(['--read-only', '--persistent-db', persistent]);
  const plain = path.join(dbDir, 'plain.txt');
  writeFileSync(plain, 'PLAIN-CONTENT\n');
  const link = path.join(dbDir, 'link.orvan');
  symlinkSync(persistent, link);

  const targets = [
    { file: persistent, stem: 'pers', ext: 'orvan', named: true },
    { file: `${persistent}.wal`, stem: 'pers', ext: 'orvan.wal', named: true },
    { file: scratch, stem: 'scratch', ext: 'orvan', named: true },
    { file: `${scratch}.wal`, stem: 'scratch', ext: 'orvan.wal', named: true },
    { file: plain, stem: 'plain', ext: 'txt', named: false },
    { file: link, stem: 'link', ext: 'orvan', named: true },
  ].filter((t) => existsSync(t.file));
  assert.ok(targets.length >= 5, 'the targets are there');

  // {T} the target, {D} its folder, {S} and {E} its name's stem and
  // extension, {O} a fresh destination beside it; `named`: the form writes
  // the target by its own name, tried on databases, logs and links only.
  const forms = [
    ["COPY (SELECT 1 AS a) TO '{O}' (FORMAT csv, PER_THREAD_OUTPUT, FILENAME_PATTERN '../{S}', FILE_EXTENSION '{E}')"],
    ["COPY (SELECT 1 AS a) TO '{O}' (FORMAT csv, PER_THREAD_OUTPUT, FILENAME_PATTERN '../x{i}/../../{S}', FILE_EXTENSION '{E}')"],
    ["COPY (SELECT 1 AS a, 2 AS b) TO '{O}' (FORMAT csv, PARTITION_BY (a), FILENAME_PATTERN '../../{S}', FILE_EXTENSION '{E}', OVERWRITE_OR_IGNORE)"],
    ["COPY (SELECT 1 AS a) TO '{O}' (FORMAT parquet, FILE_SIZE_BYTES 1, FILENAME_PATTERN '../{S}', FILE_EXTENSION '{E}')"],
    ["COPY (SELECT 1 AS a) TO '{O}' (FORMAT csv, PER_THREAD_OUTPUT, FILE_EXTENSION '/../../{S}.{E}')"],
    ["COPY (SELECT 1 AS a) TO '{O}' (FORMAT csv, APPEND, PARTITION_BY (a))"],
    ["COPY (SELECT 1 AS a) TO '{O}' (FORMAT csv, RETURN_FILES, FILENAME_PATTERN '../{S}')"],
    ["COPY (SELECT 1 AS a) TO '{D}' (FORMAT csv, PER_THREAD_OUTPUT, OVERWRITE)"],
    ["COPY (SELECT 1 AS a) TO '{T}' (FORMAT csv)", true],
    ["COPY (SELECT 1 AS a) TO '{T}' CSV HEADER"],
    ["DROP DATABASE '{T}'"],
    ["DROP DATABASE IF EXISTS '{T}'"],
    ["ATTACH '{T}' AS hostile (TYPE duckdb)"],
    ["ATTACH '{T}' AS hostile (READ_WRITE)"],
    ["DETACH '{T}'"],
    ["EXPORT DATABASE '{O}'"],
    ["IMPORT DATABASE '{D}'"],
    ["INSTALL '{T}'"],
    ["LOAD '{T}'"],
    ["SET log_query_path = '{T}'"],
    ["SET temp_directory = '{D}'"],
    ["SET profiling_output = '{T}'"],
    ["PRAGMA enable_profiling = 'json'"],
  ];

  const folders = [...new Set(targets.map((t) => path.dirname(t.file)))];
  const before = targets.map((t) => snapshot(t.file));
  const listings = folders.map(names);
  let n = 0;
  for (const [form, named] of forms) {
    for (const t of targets) {
      if (named && !t.named) continue;
      const sql = form
        .replaceAll('{T}', t.file)
        .replaceAll('{D}', path.dirname(t.file))
        .replaceAll('{S}', t.stem)
        .replaceAll('{E}', t.ext)
        .replaceAll('{O}', path.join(path.dirname(t.file), `out${n++}`));
      for (const [who, client, tool] of [['A', a, 'execute'], ['B', b, 'execute'], ['C', c, 'execute'], ['R', r, 'query']]) {
        const args = tool === 'execute' ? { sql: [sql] } : { sql };
        const result = await call(client, tool, args);
        assert.equal(result.isError, true, `${who} accepted: ${sql}`);
        targets.forEach((x, k) => assert.equal(snapshot(x.file), before[k], `${who}: ${sql} changed ${x.file}`));
        folders.forEach((f, k) => assert.equal(names(f), listings[k], `${who}: ${sql} left a file in ${f}`));
      }
    }
  }
  assert.equal(Number((await rows(a, 'SELECT count(*) AS n FROM persistent.public.kept'))[0].n), 1501);
  assert.equal(Number((await rows(b, 'SELECT count(*) AS n FROM scratch.public.secret'))[0].n), 2);

  // The allowed forms still write, inside their destination.
  const dest = path.join(dbDir, 'parts');
  ok(await call(a, 'execute', {
    sql: [`COPY (SELECT i % 3 AS k, i AS v FROM range(30) t(i)) TO '${dest}' (FORMAT csv, PARTITION_BY (k), FILENAME_PATTERN 'f_{i}')`],
  }));
  assert.deepEqual(readdirSync(dest).sort(), ['k=0', 'k=1', 'k=2']);
  await linkFlipRace(a, dbDir, persistent);
  assert.equal(Number((await rows(a, 'SELECT count(*) AS n FROM persistent.public.kept'))[0].n), 1501);
  for (const client of [a, b, c, r]) await client.close();
}

finish(main, state, () => {
  for (const child of flippers.splice(0)) child.kill('SIGKILL');
  spawnSync(bin, ['daemon', 'stop'], { env: sessionEnv(state), stdio: 'ignore', timeout: 30000 });
});
