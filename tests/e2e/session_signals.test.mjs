// A session ends cleanly on each signal a host, a bridge or a terminal sends
// to stop it (SIGTERM, SIGINT, SIGHUP), idle or while a statement runs: as
// when its input ends, the statement is stopped, the engine it started ends,
// the program exits 0 and its ephemeral folder is gone. A second signal ends
// it at once. The MCP TypeScript SDK is the client.
import assert from 'node:assert/strict';
import {readdirSync} from 'node:fs';

import {call, connect as connectTo, finish, makeState, ok, sleep} from './support.mjs';

const state = makeState('rz-signals-');
// Long enough that only a stop ends it.
const endless = 'SELECT count(*) AS n FROM range(1000000000000) a';

// The ephemeral folders of the server `pid` (its temporary folder is the
// state folder); its log folder, kept on purpose, is not one.
const ephemeralOf = (pid) =>
  readdirSync(state).filter((name) => new RegExp(`^rurezor-ize-${pid}-\\d+$`).test(name));

async function start() {
  const client = await connectTo(state, ['--no-daemon', '--ephemeral-only'], {name: 'e2e-signals'});
  const child = client.transport._process;
  const pid = client.transport.pid;
  const exited = new Promise((resolve) =>
    child.once('exit', (code, signal) => resolve({code, signal})));
  ok(await call(client, 'query', {sql: 'SELECT 1 AS one'}));
  assert.equal(ephemeralOf(pid).length, 1);
  return {client, pid, exited};
}

async function endsCleanly(signal, busy) {
  const {pid, client, exited} = await start();
  if (busy) {
    call(client, 'query', {sql: endless}).catch(() => {});
    await sleep(700);
  }
  process.kill(pid, signal);
  assert.deepEqual(await exited, {code: 0, signal: null});
  assert.deepEqual(ephemeralOf(pid), []);
}

// Both signals are pending when the stopped process goes on: the first one
// handled starts the orderly end, the second ends the process there and then.
async function aSecondSignalEndsAtOnce() {
  const {pid, client, exited} = await start();
  call(client, 'query', {sql: endless}).catch(() => {});
  await sleep(700);
  process.kill(pid, 'SIGSTOP');
  process.kill(pid, 'SIGTERM');
  process.kill(pid, 'SIGINT');
  process.kill(pid, 'SIGCONT');
  const {code, signal} = await exited;
  assert.equal(signal, null);
  assert.ok(code === 128 + 15 || code === 128 + 2, `exit status ${code}`);
}

async function main() {
  for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
    for (const busy of [false, true]) {
      try {
        await endsCleanly(signal, busy);
      } catch (err) {
        err.message = `${signal} ${busy ? 'during a statement' : 'idle'}: ${err.message}`;
        throw err;
      }
    }
  }
  await aSecondSignalEndsAtOnce();
}

finish(main, state);
