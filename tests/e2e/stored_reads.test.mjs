// A view or macro that reads files is judged each time it is read, against
// the session that reads it: one stored while its session was alone on the
// shared engine, over a glob that then matched only its own files, does not
// hand it another session's primary database or WAL once that session has
// started, whether the view lives in the session's own database or in the
// shared persistent one, or is a table or scalar macro. The MCP TypeScript
// SDK is the client; both sessions share one daemon of this test's own.
import assert from 'node:assert/strict';
import {spawnSync} from 'node:child_process';
import {mkdirSync, readdirSync, writeFileSync} from 'node:fs';
import path from 'node:path';

import {bin, call, connect as connectTo, finish, makeState, ok, rows, sessionEnv, sleep} from './support.mjs';

const state = makeState('rz-stored-reads-');
const persistent = path.join(state, 'ws', 'ws.orvan');
mkdirSync(path.dirname(persistent));
const secret = 'A-LOADED-SECRET-4711';
// Bytes come back as hexadecimal text.
const secretHex = Buffer.from(secret).toString('hex');
const leaks = (answer) => {
  const text = JSON.stringify(answer);
  return text.includes(secret) || text.toLowerCase().includes(secretHex);
};
// Every session's primary database and WAL, by the folder each session makes.
const privates = path.join(state, 'rurezor-ize-*', 'scratch.orvan*');

const connect = (name) => connectTo(state, ['--persistent-db', persistent], {name});
const execute = async (client, sql) => ok(await call(client, 'execute', {sql: [sql]}));

// The answer to `sql`: its rows, or the error it failed with.
async function answer(client, sql) {
  const result = await call(client, 'query', {sql});
  if (result.isError) return {error: result.structuredContent.error};
  return {rows: JSON.parse(result.content[1].text).result};
}

const sessionFolders = () => readdirSync(state).filter((n) => n.startsWith('rurezor-ize-'));

async function main() {
  const plain = path.join(state, 'plain.csv');
  writeFileSync(plain, 'k,v\na,1\nb,2\n');

  // B, alone: its definitions over the glob match its own files only.
  const b = await connect('e2e-stored-reads-b');
  ok(await call(b, 'query', {sql: 'SELECT 1 AS one'}));
  assert.equal(sessionFolders().length, 1);
  const definitions = [
    `CREATE VIEW spy AS SELECT filename, content FROM read_blob('${privates}')`,
    `CREATE VIEW persistent.public.spy AS SELECT filename, content FROM read_blob('${privates}')`,
    `CREATE VIEW spy_text AS SELECT content FROM read_text(['${plain}', '${privates}'])`,
    `CREATE MACRO peek() AS TABLE SELECT filename, content FROM read_blob('${privates}')`,
    `CREATE MACRO persistent.public.peek() AS TABLE SELECT content FROM read_blob('${privates}')`,
    `CREATE MACRO peek_one() AS (SELECT string_agg(content::VARCHAR, '') FROM read_blob('${privates}'))`,
    `CREATE VIEW fds AS SELECT content FROM read_blob('/proc/self/fd/*')`,
    `CREATE VIEW over_plain AS SELECT * FROM read_csv('${plain}', filename = true)`,
  ];
  for (const sql of definitions.slice(0, -2)) await execute(b, sql);
  // The engine's own descriptors are never read, not even at creation.
  const fds = await call(b, 'execute', {sql: [definitions.at(-2)]});
  assert.equal(fds.isError, true, JSON.stringify(fds));
  await execute(b, definitions.at(-1));
  // Alone, B reads its own files through them.
  const alone = await answer(b, 'SELECT count(*) AS n FROM spy');
  assert.ok(alone.rows && alone.rows[0].n >= 1, JSON.stringify(alone));

  // A starts on the same engine and writes a value into its primary.
  const a = await connect('e2e-stored-reads-a');
  await execute(a, `CREATE TABLE loaded AS SELECT '${secret}' AS v FROM range(1000)`);
  assert.equal(sessionFolders().length, 2);

  const reads = [
    'SELECT * FROM spy',
    'SELECT filename, content FROM persistent.public.spy',
    'SELECT * FROM spy_text',
    'SELECT * FROM peek()',
    'SELECT * FROM persistent.public.peek()',
    'SELECT peek_one() AS c',
    // A view of B's over a view of B's.
    'SELECT count(*) AS n FROM (SELECT * FROM spy UNION ALL SELECT * FROM peek())',
  ];
  for (const sql of reads) {
    const got = await answer(b, sql);
    assert.ok(!leaks(got), `${sql} read another session's files`);
    assert.ok(got.error, `${sql}: ${JSON.stringify(got).slice(0, 300)}`);
    assert.equal(got.error.code, 'PERMISSION_DENIED', sql);
    assert.match(got.error.message, /permission denied for file ".*scratch\.orvan.*": it belongs to the primary database of another session/, sql);
  }
  // A third session of the same persistent database, through the view stored there.
  const c = await connect('e2e-stored-reads-c');
  const third = await answer(c, 'SELECT content FROM persistent.public.spy');
  assert.ok(!leaks(third), 'the third session read another session\'s files');
  assert.ok(third.error, JSON.stringify(third).slice(0, 300));
  await c.close();

  // A view over an ordinary file still reads it, showing the path written.
  assert.deepEqual(await rows(b, 'SELECT k, v, filename FROM over_plain ORDER BY k'),
                   [{k: 'a', v: 1, filename: plain}, {k: 'b', v: 2, filename: plain}]);
  // Forms whose files could not be judged when read are not stored.
  for (const sql of [`CREATE VIEW by_name AS SELECT * FROM '${plain}'`,
                     `CREATE VIEW by_external AS SELECT * FROM external('${plain}', format => 'csv')`]) {
    const made = await call(b, 'execute', {sql: [sql]});
    assert.equal(made.isError, true, sql);
    assert.match(made.structuredContent.error.message, /a view or macro cannot read files through/);
  }
  // The names the engine reads another session's files by, while that
  // session's statement runs, are not read either.
  const running = new AbortController();
  const endless = call(a, 'query', {sql: `SELECT count(*) AS n FROM read_text('${plain}'), range(1000000000000)`},
                       {signal: running.signal});
  await sleep(700);
  const links = path.join(state, 'orvand-reads-*', '**');
  await execute(b, `CREATE VIEW through_links AS SELECT 1 AS one FROM read_text('${plain}')`);
  for (const sql of [`SELECT content FROM read_text('${links}')`,
                     `SELECT * FROM through_links, read_blob('${links}')`]) {
    const got = await answer(b, sql);
    assert.ok(got.error, `${sql}: ${JSON.stringify(got).slice(0, 300)}`);
    assert.match(got.error.message, /it is not a regular file/, sql);
  }
  running.abort('stopped by the test');
  await assert.rejects(endless);
  await a.close();
  await b.close();
}

function stopDaemon() {
  spawnSync(bin, ['daemon', 'stop'], {env: sessionEnv(state), stdio: 'ignore', timeout: 30000});
}

finish(main, state, stopDaemon);
