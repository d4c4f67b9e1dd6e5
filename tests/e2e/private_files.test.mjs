// The server's own readers keep the engine's rule on private files: no
// session's primary database or WAL, and nothing but regular files outside
// /proc and /sys, through inspect_file, load_file (JSON, CSV, Arrow IPC,
// Parquet) or query_file, under any name (a link with the loader's
// extension included). The MCP TypeScript SDK is the client.
import assert from 'node:assert/strict';
import {existsSync, linkSync, readdirSync, symlinkSync, writeFileSync} from 'node:fs';
import path from 'node:path';

import {call, connect as connectTo, failed, finish, makeState, ok} from './support.mjs';

const state = makeState('rz-private-');

// The primary database of the server `pid` (its temporary folder is the
// state folder).
function primaryOf(pid) {
  for (const name of readdirSync(state)) {
    if (!name.startsWith(`rurezor-ize-${pid}-`)) continue;
    const primary = path.join(state, name, 'scratch.orvan');
    if (existsSync(primary)) return primary;
  }
  throw new Error('no primary database found');
}

async function main() {
  const client = await connectTo(state, ['--no-daemon'], {name: 'e2e-private'});
  ok(await call(client, 'query', {sql: 'SELECT 1 AS one'}));
  const primary = primaryOf(client.transport.pid);
  const named = (ext) => {
    const p = path.join(state, `primary.${ext}`);
    symlinkSync(primary, p);
    return p;
  };
  const hard = path.join(state, 'hard.csv');
  linkSync(primary, hard);
  const environ = '/proc/self/environ';
  const mine = /^permission denied for file "[^"]+": it belongs to the primary database of a session$/;
  const notRegular = /^permission denied for file "[^"]+": it is not a regular file$/;
  const cases = [
    ['inspect_file', {path: primary}, mine],
    ['inspect_file', {path: `${primary}.wal`}, null],
    ['inspect_file', {path: named('json')}, mine],
    ['inspect_file', {path: named('arrow')}, mine],
    ['inspect_file', {path: named('parquet')}, mine],
    ['inspect_file', {path: hard}, mine],
    ['inspect_file', {path: environ}, notRegular],
    ['load_file', {table: 't_json', path: path.join(state, 'primary.json')}, mine],
    ['load_file', {table: 't_jsonl', path: named('jsonl')}, mine],
    ['load_file', {table: 't_arrow', path: path.join(state, 'primary.arrow')}, mine],
    ['load_file', {table: 't_parquet', path: path.join(state, 'primary.parquet')}, mine],
    ['load_file', {table: 't_csv', path: hard}, mine],
    ['load_file', {table: 't_env', path: environ}, notRegular],
    ['query_file', {path: path.join(state, 'primary.arrow'), sql: 'SELECT count(*) AS n FROM primary'}, mine],
    ['query_file', {path: path.join(state, 'primary.json'), sql: 'SELECT count(*) AS n FROM primary'}, mine],
    ['query_file', {path: environ, sql: 'SELECT count(*) AS n FROM environ'}, notRegular],
  ];
  for (const [tool, args, message] of cases) {
    // A WAL that is not there yet is simply not found.
    if (message === null && !existsSync(args.path)) continue;
    failed(await call(client, tool, args), 'PERMISSION_DENIED', message ?? mine);
  }
  // The engine refuses the same reads with its own words.
  const viaEngine = await call(client, 'query', {sql: `SELECT content FROM read_text('${environ}')`});
  assert.match(failed(viaEngine).message, /permission denied for file "\/proc\/self\/environ": it is not a regular file/);
  // Ordinary files stay readable.
  const plain = path.join(state, 'plain.csv');
  writeFileSync(plain, 'a,b\n1,2\n');
  assert.equal(ok(await call(client, 'inspect_file', {path: plain})).row_count, 1);
  ok(await call(client, 'load_file', {table: 't_plain', path: plain}));
  await client.close();
}

finish(main, state);
