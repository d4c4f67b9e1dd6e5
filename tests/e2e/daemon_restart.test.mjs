// The shared daemon's engine, gone and replaced, as a session sees it: every
// call made while the daemon restarts the engine answers CONNECTION_LOST (a
// text that says to retry), never INTERNAL_ERROR naming the old endpoint,
// and calls succeed again once the new engine is up. The MCP TypeScript SDK
// is the client, the real engine stand-in behind the daemon.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';

import { bin, call, connect as connectTo, engineChildren, finish, makeState, sessionEnv, sleep } from './support.mjs';

const state = makeState('rz-restart-');
// Short ticks, so that the daemon notices the engine's end at once.
const tick = { ORVANDB_DAEMON_LIVENESS_TICK_MS: '300' };
const connect = () => connectTo(state, [], { name: 'e2e-restart', env: tick });

async function callsDuringARestartSayRetry() {
  const client = await connect();
  const status = await call(client, 'status', {});
  assert.equal(status.structuredContent.engine.mode, 'daemon', JSON.stringify(status));
  const record = JSON.parse(readFileSync(path.join(state, 'daemon.json'), 'utf8'));
  const engines = engineChildren(record.pid);
  assert.equal(engines.length, 1, `daemon children: ${engines}`);
  process.kill(engines[0], 'SIGKILL');

  const seen = new Set();
  const deadline = Date.now() + 30000;
  while (true) {
    const result = await call(client, 'query', { sql: 'SELECT 1 AS x' });
    if (!result.isError) break;
    const error = result.structuredContent.error;
    assert.equal(error.code, 'CONNECTION_LOST', JSON.stringify(error));
    assert.doesNotMatch(error.message, new RegExp(record.orvand_endpoint.replace(/[.]/g, '\\.')),
      JSON.stringify(error));
    seen.add(error.code);
    assert.ok(Date.now() < deadline, 'the session never got its engine back');
    await sleep(50);
  }
  // The first call after the kill always finds its connection gone.
  assert.deepEqual([...seen], ['CONNECTION_LOST']);
  const after = JSON.parse(readFileSync(path.join(state, 'daemon.json'), 'utf8'));
  assert.equal(after.pid, record.pid);
  assert.notEqual(after.orvand_endpoint, record.orvand_endpoint);
  await client.close();
}

function stopDaemon() {
  spawnSync(bin, ['daemon', 'stop'], { env: { ...sessionEnv(state), ...tick }, stdio: 'ignore', timeout: 30000 });
}

finish(callsDuringARestartSayRetry, state, stopDaemon);
