// One session's long statement on the persistent database's table catalog
// beside the loads of two other sessions of the same daemon: each load
// answers within a few seconds, and its catalog entry is there or its answer
// says it is not. The long statement is cut short with a message that says
// why. The MCP TypeScript SDK is the client, the real engine stand-in behind
// the daemon.
import assert from 'node:assert/strict';
import {spawnSync} from 'node:child_process';
import path from 'node:path';

import {bin, call, connect as connectTo, failed, finish, makeState, ok, rows, sessionEnv, sleep} from './support.mjs';

const state = makeState('rz-turns-');
const persistent = path.join(state, 'ws', 'ws.orvan');
const connect = () => connectTo(state, ['--persistent-db', persistent], {name: 'e2e-turns'});

async function main() {
  const holder = await connect();
  const loaders = [await connect(), await connect()];
  ok(await call(holder, 'load_data', {table: 'seed', data: 'a\n1\n', persist: true}));

  const long = call(holder, 'execute', {
    sql: ['UPDATE persistent.public._table_catalog SET notes = ' +
          '(SELECT CAST(count(*) AS VARCHAR) FROM range(100000000000))'],
  }, {timeout: 120000});
  await sleep(500);

  const loads = loaders.map(async (client, i) => {
    const started = Date.now();
    const answer = ok(await call(client, 'load_data', {table: `loaded_${i}`, data: 'x\n1\n2\n', persist: true}));
    return {i, answer, ms: Date.now() - started};
  });
  for (const {i, answer, ms} of await Promise.all(loads)) {
    assert.ok(ms < 20000, `load ${i} took ${ms} ms`);
    const entries = await rows(loaders[i],
        `SELECT table_name FROM persistent.public._table_catalog WHERE table_name = 'loaded_${i}'`);
    if (answer.catalog_warning === undefined) {
      assert.equal(entries.length, 1, `load ${i} answered OK without its catalog entry`);
    } else {
      assert.match(answer.catalog_warning, /could not be recorded/);
    }
  }
  failed(await long, undefined, /write turn of the table catalog/);

  for (const client of [holder, ...loaders]) await client.close();
}

function stopDaemon() {
  spawnSync(bin, ['daemon', 'stop'], {env: sessionEnv(state), stdio: 'ignore', timeout: 30000});
}

finish(main, state, stopDaemon);
