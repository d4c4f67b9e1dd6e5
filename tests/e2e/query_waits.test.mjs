// A `query` call is served on the thread that read it until it has to wait.
// Waiting for its statement's answer from the engine, it lets the client's
// next messages through: a ping is answered while the statement runs, and the
// call's cancel stops it. (The other waits, arranged with a scripted engine,
// are the query_waits unit tests.) The MCP TypeScript SDK is the client.
import assert from 'node:assert/strict';

import { call, connect, finish, makeState, rows } from './support.mjs';

const state = makeState('rz-waits-');
// Long enough that only a cancel ends it.
const endless = 'SELECT count(*) AS n FROM range(1000000000000) a';

async function main() {
  const client = await connect(state, ['--no-daemon', '--ephemeral-only'], { name: 'e2e-waits' });
  // The engine is started and the slot free: the next call's first wait is
  // its statement's answer.
  assert.deepEqual(await rows(client, 'SELECT 1 AS one'), [{ one: 1 }]);
  const controller = new AbortController();
  const running = call(client, 'query', { sql: endless }, { signal: controller.signal });
  // Sent after the query, so read only once the query has handed reading over.
  await client.ping();
  controller.abort('stopped by the test');
  await assert.rejects(running);
  assert.deepEqual(await rows(client, 'SELECT 2 AS two'), [{ two: 2 }]);
  await client.close();
}

finish(main, state);
