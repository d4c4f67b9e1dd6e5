// What one call may make the processes hold, end to end: the engine starts
// with a memory limit, an Arrow file whose batches decompress to far more
// than the file is refused batch by batch, inspect_file shows a huge CSV
// cell cut, and reads past a cell larger than the room the server has left.
// The MCP server runs under an address-space limit well below what the
// unbounded readers took, and answers the next call.
import assert from 'node:assert/strict';
import {closeSync, copyFileSync, openSync, readFileSync, writeFileSync, writeSync} from 'node:fs';
import {execFileSync} from 'node:child_process';
import path from 'node:path';

import {call, connect, engineChildren, failed, finish, makeState, ok, rows} from './support.mjs';

const source = process.env.RZ_SOURCE_DIR;
if (!source) {
  console.error('RZ_SOURCE_DIR must be set');
  process.exit(1);
}

const state = makeState('rz-memory-');
const MiB = 2 ** 20;

// Three batches of one int64 column of 300 MiB of zeros, ZSTD-compressed to
// about 10 KB each (written with the reader tests' compressed_stream).
const bomb = path.join(state, 'bomb.arrow');
copyFileSync(path.join(source, 'platform', 'arrow', 'fixtures', 'zstd_bomb.arrows'), bomb);

// One record whose second cell is 40 MB.
const wide = path.join(state, 'wide.csv');
writeFileSync(wide, `id,text\n1,${'x'.repeat(40 * 1000 * 1000)}\n2,short\n`);

// One quoted cell of 600 MiB holding doubled quotes, commas and line ends,
// between two ordinary records, written 16 MiB at a time.
const huge = path.join(state, 'huge.csv');
const hugeMiB = 600;
{
  const fd = openSync(huge, 'wx', 0o600);
  writeSync(fd, 'id,text,n\n1,"');
  const pattern = 'say ""hi"", then\r\nmore, and on. ';  // 32 bytes: no piece splits a pair
  const piece = Buffer.from(pattern.repeat(16 * MiB / pattern.length));
  for (let k = 0; k < hugeMiB / 16; k++) writeSync(fd, piece);
  writeSync(fd, '",5\n2,short,6\n');
  closeSync(fd);
}

const vmSize = (pid) =>
  Number(/VmSize:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024;

async function main() {
  const client = await connect(state, ['--no-daemon', '--ephemeral-only'], {name: 'e2e-memory'});
  const pid = client.transport.pid;
  const [engine] = engineChildren(pid);
  const argv = readFileSync(`/proc/${engine}/cmdline`, 'utf8').split('\0');
  assert.ok(argv.some((a) => /^--memory-limit=\d+MiB$/.test(a)), argv.join(' '));

  // Room for one capped batch and its re-encoding, not for the batches held
  // together (900 MiB) nor for one unbounded batch.
  const cap = vmSize(pid) + 600 * MiB;
  execFileSync('prlimit', ['--pid', String(pid), `--as=${cap}:${cap}`]);

  const capText = /more than 268435456 bytes \(256 MiB\), the most one batch may take/;
  failed(await call(client, 'load_file', {table: 'bomb', path: bomb}), 'INTERNAL_ERROR', capText);
  failed(await call(client, 'query_file', {path: bomb, sql: 'SELECT COUNT(*) AS n FROM bomb'}),
         undefined, capText);

  const inspected = await call(client, 'inspect_file', {path: wide, sample: 5});
  const answer = ok(inspected);
  assert.ok(JSON.stringify(inspected).length < 100_000, 'the answer is small');
  const cut = `${'x'.repeat(120)}\u2026`;
  assert.deepEqual(answer.columns[1].sample_values, [cut, 'short']);
  assert.deepEqual(answer.sample_rows[0], {id: '1', text: cut});
  assert.equal(answer.row_count, 2);

  // Room for a third of the cell beyond what the server has mapped: the
  // cell is held to its first bytes, the rest read past.
  const tight = vmSize(pid) + 200 * MiB;
  execFileSync('prlimit', ['--pid', String(pid), `--as=${tight}:${tight}`]);
  const read = await call(client, 'inspect_file', {path: huge, sample: 5});
  const big = ok(read);
  assert.ok(JSON.stringify(read).length < 100_000, 'the answer is small');
  const shown = `${'say "hi", then\r\nmore, and on. '.repeat(5).slice(0, 120)}\u2026`;
  assert.deepEqual(big.columns.map((c) => [c.name, c.type]),
                   [['id', 'INT'], ['text', 'TEXT'], ['n', 'INT']]);
  assert.deepEqual(big.sample_rows, [{id: '1', text: shown, n: '5'}, {id: '2', text: 'short', n: '6'}]);
  assert.equal(big.row_count, 2);
  assert.deepEqual([big.columns[2].min, big.columns[2].max], [5, 6]);

  // The server is alive and the session's engine still answers.
  assert.deepEqual(await rows(client, 'SELECT 41 + 1 AS n'), [{n: 42}]);
  await client.close();
}

finish(main, state);
