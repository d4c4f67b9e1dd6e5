// A link in an export's path that someone turns between two folders while
// the session exports, again and again, through it: one folder of their
// own, and the folder of the session's persistent database, whose name the
// export's destination bears. Whatever the timing, the persistent database
// is never replaced and nothing is left behind in either folder: the
// destination's folder is looked up once per export. The MCP TypeScript SDK
// is the client, the real engine stand-in behind the server.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, readdirSync, statSync, symlinkSync } from 'node:fs';
import path from 'node:path';

import { call, connect as connectTo, finish, makeState, ok, rows } from './support.mjs';

const state = makeState('rz-flip-');
const connect = (args) => connectTo(state, args, { name: 'e2e-flip' });
const kRounds = 250;

const shared = path.join(state, 'shared');
const theirs = path.join(state, 'theirs');
const dbDir = path.join(state, 'db');
const persistent = path.join(dbDir, 'keep.orvan');
const link = path.join(shared, 'out');
const flippers = [];

// Turns `link` between the two folders as fast as it can, each turn one
// rename (never a moment without the link).
function startFlipper() {
  const code = `
const fs = require('node:fs');
const [link, a, b] = process.argv.slice(1);
const next = link + '.next';
for (let i = 0; ; ++i) {
  try { fs.rmSync(next, { force: true }); fs.symlinkSync(i % 2 ? a : b, next); fs.renameSync(next, link); } catch {}
}`;
  const child = spawn(process.execPath, ['-e', code, link, theirs, dbDir], { stdio: 'ignore' });
  flippers.push(child);
  return child;
}

const identity = (file) => {
  const st = statSync(file);
  return `${st.dev}:${st.ino}`;
};

async function flippedLinkNeverReplacesTheDatabase() {
  for (const dir of [shared, theirs, dbDir]) mkdirSync(dir);
  symlinkSync(theirs, link);
  const client = await connect(['--no-daemon', '--persistent-db', persistent]);
  ok(await call(client, 'execute', { sql: ['CREATE TABLE persistent.public.kept AS SELECT i FROM range(42) t(i)'] }));
  const before = identity(persistent);

  startFlipper();
  const dest = path.join(link, 'keep.orvan');
  const kinds = {
    csv: ['export', { sql: 'SELECT 1 AS i', path: dest, format: 'csv', overwrite: true }],
    orvan: ['export', { path: dest, format: 'orvan', overwrite: true }],
  };
  const outcomes = {};
  for (const [kind, [tool, args]] of Object.entries(kinds)) {
    const seen = { written: 0, refused: 0 };
    for (let round = 0; round < kRounds; ++round) {
      const result = await call(client, tool, args);
      assert.equal(identity(persistent), before, `${kind} round ${round}: the database was replaced`);
      if (result.isError) {
        const error = result.structuredContent.error;
        assert.equal(error.code, 'PERMISSION_DENIED', `${kind}: ${JSON.stringify(error)}`);
        seen.refused += 1;
      } else {
        seen.written += 1;
      }
    }
    outcomes[kind] = seen;
  }
  for (const child of flippers.splice(0)) child.kill('SIGKILL');

  // Every export went one way or the other; neither folder keeps a private one.
  for (const [kind, seen] of Object.entries(outcomes))
    assert.equal(seen.written + seen.refused, kRounds, kind);
  for (const dir of [dbDir, theirs, shared])
    assert.deepEqual(readdirSync(dir).filter((n) => n.endsWith('.partial')), [], dir);
  assert.deepEqual(await rows(client, 'SELECT count(*) AS n FROM persistent.public.kept'), [{ n: 42 }]);
  await client.close();

  const again = await connect(['--no-daemon', '--persistent-db', persistent]);
  assert.deepEqual(await rows(again, 'SELECT count(*) AS n FROM persistent.public.kept'), [{ n: 42 }]);
  await again.close();
}

finish(flippedLinkNeverReplacesTheDatabase, state, () => {
  for (const child of flippers) child.kill('SIGKILL');
});
