// A session that attached a file is killed (as hosts end sessions on
// time-outs), and the next session attaches the same file at once, again
// and again, while another session keeps reading the catalogs of all its
// databases: no attach may fail because the killed session's attachment was
// not yet released. The MCP TypeScript SDK is the client, the real engine
// stand-in behind the daemon.
//
// REATTACH_TRIES sets the number of kills (default 40; 200 when looking for trouble).
import assert from 'node:assert/strict';
import {spawnSync} from 'node:child_process';
import {mkdirSync} from 'node:fs';
import path from 'node:path';

import {bin, call, connect as connectTo, finish, makeState, ok, sessionEnv} from './support.mjs';

const state = makeState('rz-reattach-');
const tries = Number(process.env.REATTACH_TRIES ?? 40);
const persistent = path.join(state, 'ws', 'ws.orvan');
const dbs = path.join(state, 'dbs');
mkdirSync(dbs);
const file = path.join(dbs, 'kept.orvan');
const connect = () => connectTo(state, ['--persistent-db', persistent], {name: 'e2e-reattach'});

async function main() {
  const first = await connect();
  ok(await call(first, 'attach_database',
      {alias: 'kept', kind: 'local_file', path: file, writable: true, on_missing: 'create'}));
  ok(await call(first, 'execute', {sql: ['CREATE TABLE kept.public.t AS SELECT 1 AS x']}));
  ok(await call(first, 'detach_database', {alias: 'kept'}));
  await first.close();

  // Catalog reads of other sessions all the while: the engine lets go of a
  // detached file only once the statements that began before its detach
  // have ended, and a catalog read spans every database.
  const readers = [await connect(), await connect(), await connect()];
  let reading = true;
  const reads = readers.map(async (reader, r) => {
    const sql = ['SELECT count(*) AS n FROM pg_catalog.pg_attribute',
                 'SELECT count(*) AS n FROM information_schema.columns',
                 'SELECT count(*) AS n FROM pg_catalog.pg_tables'][r];
    while (reading) await call(reader, 'query', {sql});
  });

  const conflicts = [];
  const attach = async (client, step) => {
    const answer = await call(client, 'attach_database', {alias: 'kept', kind: 'local_file', path: file, writable: true});
    if (answer.isError) conflicts.push(`${step}: ${JSON.stringify(answer.structuredContent?.error).slice(0, 300)}`);
    return !answer.isError;
  };
  for (let i = 0; i < tries; i++) {
    const session = await connect();
    // Attached, detached and attached again at once, then killed holding it.
    if (await attach(session, `${i} first`)) {
      ok(await call(session, 'detach_database', {alias: 'kept'}));
      if (await attach(session, `${i} again`)) {
        const held = await call(session, 'query', {sql: 'SELECT x FROM kept.public.t'});
        if (held.isError) conflicts.push(`${i} read: ${JSON.stringify(held.structuredContent?.error).slice(0, 300)}`);
      }
    }
    process.kill(session.transport.pid, 'SIGKILL');
    await session.close().catch(() => {});
  }
  const last = await connect();
  await attach(last, 'after the last kill');
  reading = false;
  await Promise.all(reads);
  console.log(`reattach: ${tries} kills, ${conflicts.length} failed attaches`);
  assert.deepEqual(conflicts, []);
  await last.close();
  for (const reader of readers) await reader.close();
}

function stopDaemon() {
  spawnSync(bin, ['daemon', 'stop'], {env: sessionEnv(state), stdio: 'ignore', timeout: 30000});
}

finish(main, state, stopDaemon);
