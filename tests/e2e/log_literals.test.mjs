// The client's log keeps no value of the data: engine errors that quote a
// cell, a SQL literal or a file's path (a duplicate key, an invalid input,
// a failed cast, a missing file) are logged with those values masked, on the
// workspace road (one engine connection) and on the pooled road (load_files),
// while the answers still name them. The MCP TypeScript SDK is the client.
import assert from 'node:assert/strict';
import {readFileSync, writeFileSync} from 'node:fs';
import path from 'node:path';

import {call, connect as connectTo, finish, makeState, ok} from './support.mjs';

const state = makeState('rz-log-literals-');

// The server's log, beside its persistent database (an ephemeral-only
// session's log folder goes at its end).
const persistent = path.join(state, 'ws', 'ws.orvan');
const logOf = () => readFileSync(path.join(path.dirname(persistent), 'rurezor-ize.log'), 'utf8');

async function main() {
  const client = await connectTo(state, ['--no-daemon', '--persistent-db', persistent], {name: 'e2e-log'});
  const child = client.transport._process;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  ok(await call(client, 'execute', {sql: ['CREATE TABLE k (id TEXT PRIMARY KEY, v INTEGER)']}));
  ok(await call(client, 'execute', {sql: ["INSERT INTO k VALUES ('SECRETDUPWS', 1)"]}));
  const csv = (name, text) => {
    const p = path.join(state, name);
    writeFileSync(p, text);
    return p;
  };
  const dupCsv = csv('dup.csv', 'id,v\nSECRETDUPWS,2\n');
  const badInt = csv('bad_int.csv', 'id,v\nx,SECRETPOOLCAST\n');
  const workspace = [
    ['execute', {sql: ["INSERT INTO k VALUES ('SECRETDUPWS', 3)"]}],
    ['query', {sql: "SELECT 'SECRETSYNTAX'::INTEGER AS n"}],
    ['query', {sql: "SELECT CAST('SECRETCAST' AS DATE) AS d"}],
    ['query', {sql: "SELECT * FROM read_csv('/nonexistent/SECRETPATHQ.csv')"}],
    ['load_file', {table: 'missing', path: path.join(state, 'SECRETPATHLOAD.csv')}],
    ['load_file', {table: 'k', path: dupCsv, mode: 'append'}],
    ['load_file', {table: 'typed', path: badInt, schema: {v: 'INTEGER'}}],
  ];
  for (const [tool, args] of workspace) {
    const result = await call(client, tool, args);
    assert.equal(result.isError, true, `${tool} ${JSON.stringify(args)}`);
  }
  const pooled = await call(client, 'load_files', {
    files: [
      {table: 'k', path: dupCsv, mode: 'append'},
      {table: 'p_typed', path: badInt, schema: {v: 'INTEGER'}},
      {table: 'p_missing', path: path.join(state, 'SECRETPATHPOOL.csv')},
    ],
  });
  const answer = JSON.stringify(pooled);
  // The answers name what failed ...
  assert.match(answer, /SECRETPATHPOOL/);
  await client.close();
  await exited;
  // ... the log does not.
  const log = logOf();
  assert.match(log, /tool call returned error/);
  const leaked = log.split('\n').filter((line) => /SECRET/.test(line));
  assert.deepEqual(leaked, []);
}

finish(main, state);
