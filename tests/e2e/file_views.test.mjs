// Views and macros over files keep the paths the user wrote: a view over
// one CSV file, a view over a glob of them and a table macro answer in the
// statement after the one that made them and in every later session, and
// the glob reads the files there are when it is read. The names the engine
// stand-in makes for one statement's reads live in a folder no other user
// can write, even when the temporary folder is shared. The MCP TypeScript
// SDK is the client, the real engine stand-in behind the server.
import assert from 'node:assert/strict';
import { chmodSync, lstatSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { call, connect as connectTo, finish, makeState, ok, rows } from './support.mjs';

const state = makeState('rz-views-');
const connect = (args, env = {}) => connectTo(state, args, { name: 'e2e-views', env });
const execute = async (client, sql) => ok(await call(client, 'execute', { sql: [sql] }));

const persistent = path.join(state, 'db', 'views.orvan');
const one = path.join(state, 'data', 'one.csv');
const many = path.join(state, 'many');
const kFiles = 40;

const counts = async (client) => ({
  one: (await rows(client, 'SELECT count(*) AS n FROM persistent.public.over_one'))[0].n,
  many: (await rows(client, 'SELECT count(*) AS n FROM persistent.public.over_many'))[0].n,
  sum: (await rows(client, 'SELECT sum(v) AS s FROM persistent.public.over_one'))[0].s,
  macro: (await rows(client, 'SELECT count(*) AS n FROM persistent.public.over_macro()'))[0].n,
});

async function viewsOverFilesLastAcrossSessions() {
  mkdirSync(path.dirname(persistent));
  mkdirSync(path.dirname(one));
  mkdirSync(many);
  writeFileSync(one, 'k,v\na,1\nb,2\nc,3\n');
  for (let i = 0; i < kFiles; ++i) writeFileSync(path.join(many, `part-${i}.csv`), `k,v\nx${i},${i}\ny${i},${i}\n`);

  const first = await connect(['--no-daemon', '--persistent-db', persistent]);
  await execute(first, `CREATE VIEW persistent.public.over_one AS SELECT * FROM read_csv('${one}')`);
  await execute(first, `CREATE VIEW persistent.public.over_many AS SELECT * FROM read_csv('${many}/*.csv')`);
  await execute(first, `CREATE MACRO persistent.public.over_macro() AS TABLE SELECT * FROM read_csv('${one}')`);
  // The statements that made them are over: the views read the files named.
  assert.deepEqual(await counts(first), { one: 3, many: 2 * kFiles, sum: 6, macro: 3 });
  await first.close();

  writeFileSync(path.join(many, 'late.csv'), 'k,v\nlate,0\n');
  writeFileSync(one, 'k,v\na,10\nb,20\nc,30\n');
  const later = await connect(['--no-daemon', '--persistent-db', persistent]);
  assert.deepEqual(await counts(later), { one: 3, many: 2 * kFiles + 1, sum: 60, macro: 3 });
  await later.close();
}

// Every folder under `root` whose name the stand-in gives its reads' links.
function linkFolders(root) {
  const found = [];
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const full = path.join(dir, name);
      if (!lstatSync(full).isDirectory()) continue;
      if (name.startsWith('orvand-reads-')) found.push(full);
      walk(full);
    }
  };
  walk(root);
  return found;
}

async function linksFolderIsNotInASharedFolder() {
  const sharedTmp = path.join(state, 'shared-tmp');
  mkdirSync(sharedTmp);
  chmodSync(sharedTmp, 0o1777);
  const client = await connect(['--no-daemon', '--ephemeral-only'], { TMPDIR: sharedTmp });
  assert.deepEqual(await rows(client, `SELECT count(*) AS n FROM read_csv('${one}')`), [{ n: 3 }]);
  const folders = linkFolders(sharedTmp);
  assert.equal(folders.length, 1, JSON.stringify(folders));
  for (const folder of folders) {
    const parent = path.dirname(folder);
    assert.notEqual(parent, sharedTmp, 'the links folder is directly in the shared folder');
    const st = lstatSync(parent);
    assert.equal(st.uid, process.geteuid(), parent);
    assert.equal(st.mode & 0o022, 0, `${parent} is writable by others`);
  }
  await client.close();
}

finish(async () => {
  await viewsOverFilesLastAcrossSessions();
  await linksFolderIsNotInASharedFolder();
}, state);
