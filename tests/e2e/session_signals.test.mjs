// A session ends cleanly on each signal a host, a bridge or a terminal sends
// to stop it (SIGTERM, SIGINT, SIGHUP), idle or while a statement runs: as
// when its input ends, the statement is stopped, the engine it started ends,
// the program exits 0 and its ephemeral folder is gone. A second signal ends
// it at once. The MCP TypeScript SDK is the client.
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import {readdirSync} from 'node:fs';

import {bin, call, connect as connectTo, finish, makeState, ok, sessionEnv, sleep} from './support.mjs';

const state = makeState('rz-signals-');
// Long enough that only a stop ends it.
const endless = 'SELECT count(*) AS n FROM range(1000000000000) a';

// The ephemeral and log folders of the server `pid` (its temporary folder
// is the state folder): none is left after a clean end.
const ephemeralOf = (pid) =>
  readdirSync(state).filter((name) => new RegExp(`^rurezor-ize-${pid}(-log)?(-\\d+)?$`).test(name));

async function start() {
  const client = await connectTo(state, ['--no-daemon', '--ephemeral-only'], {name: 'e2e-signals'});
  const child = client.transport._process;
  const pid = client.transport.pid;
  const exited = new Promise((resolve) =>
    child.once('exit', (code, signal) => resolve({code, signal})));
  ok(await call(client, 'query', {sql: 'SELECT 1 AS one'}));
  assert.equal(ephemeralOf(pid).length, 2);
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

// A signal after the initialize answer and before its initialized
// notification ends the session in order too.
async function endsBetweenTheHandshakeMessages(how) {
  const child = spawn(bin, ['--no-daemon', '--ephemeral-only'],
                      {env: sessionEnv(state), stdio: ['pipe', 'pipe', 'ignore']});
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({code, signal})));
  const answered = new Promise((resolve) => {
    let text = '';
    child.stdout.on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(text);
    });
  });
  child.stdin.write(JSON.stringify({jsonrpc: '2.0', id: 1, method: 'initialize', params: {
    protocolVersion: '2025-11-25', capabilities: {}, clientInfo: {name: 'e2e-signals', version: '1'}}}) + '\n');
  assert.match(await answered, /"id":1,"result"/);
  process.kill(child.pid, how);
  assert.deepEqual(await exited, {code: 0, signal: null}, how);
  assert.deepEqual(ephemeralOf(child.pid), []);
}

async function main() {
  for (const how of ['SIGTERM', 'SIGINT', 'SIGHUP']) await endsBetweenTheHandshakeMessages(how);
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
