// Memory that runs out inside a call ends that call, never the session:
// under an address-space limit a little above what the server holds, a
// call whose answer would need far more than is left is answered with the
// tool's INTERNAL_ERROR "Out of memory: …", wherever its work met the limit
// (reading the rows, building the answer, writing it), and the session
// answers the next calls.
import assert from 'node:assert/strict';
import {readFileSync} from 'node:fs';
import {execFileSync} from 'node:child_process';

import {call, connect, failed, finish, makeState, rows} from './support.mjs';

const state = makeState('rz-memory-answers-');
const MiB = 2 ** 20;

const vmSize = (pid) =>
  Number(/VmSize:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024;

const outOfMemory = (tool) =>
  `Out of memory: '${tool}' needed more memory than the server could get, and stopped`;

async function main() {
  // A sanitized server's address space is mostly its sanitizer's shadow and
  // quarantine, and the sanitizer's allocator ends the process when it runs
  // out rather than failing the one allocation: an address-space limit there
  // says nothing of the server's own answers.
  if (['ASAN_OPTIONS', 'TSAN_OPTIONS'].some((name) => process.env[name] !== undefined)) {
    console.log('skipped: an address-space limit does not bound a sanitized server as it does the server');
    return;
  }
  const client = await connect(state, ['--no-daemon', '--ephemeral-only'], {name: 'e2e-memory-answers'});
  const pid = client.transport.pid;

  // Eight cells of a million control characters: each is written as six
  // characters of JSON, so a row's answer is near 50 MB of text for 8 MB of
  // data, more than the limit leaves whatever the allocator already holds.
  // (At two cells an answer of 14 MB was at times built and written; the
  // client then drops the connection, since it takes no line over 10 MiB.)
  const copies = ['s', ...Array.from({length: 7}, (_, i) => `s AS s${i + 2}`)].join(', ');
  await call(client, 'execute', {
    sql: [`CREATE TABLE wide AS SELECT ${copies}, 7 AS n FROM (SELECT repeat(chr(1), 1000000) AS s)`],
  });
  assert.deepEqual(await rows(client, 'SELECT n, length(s) AS l FROM wide'), [{n: 7, l: 1_000_000}]);

  const cases = [
    ['sample', {table: 'wide', n: 1}],
    ['query', {sql: 'SELECT *, s AS t FROM wide'}],
    ['describe', {table: 'wide'}],
  ];
  // Room for the calls of a session, not for those answers.
  for (const headroom of [40]) {
    const cap = vmSize(pid) + headroom * MiB;
    execFileSync('prlimit', ['--pid', String(pid), `--as=${cap}:${cap}`]);
    for (const [tool, args] of cases.slice(0, 2)) {
      const answer = await call(client, tool, args, {timeout: 120_000});
      failed(answer, 'INTERNAL_ERROR', outOfMemory(tool));
      // The session answers on, under the same limit.
      await client.ping();
      assert.deepEqual(await rows(client, 'SELECT 41 + 1 AS n'), [{n: 42}], `${tool} at ${headroom} MiB`);
    }
    // A call whose answer fits is answered as it always was.
    const [tool, args] = cases[2];
    const described = await call(client, tool, args, {timeout: 120_000});
    assert.notEqual(described.isError, true);
  }
  await client.close();
}

finish(main, state);
