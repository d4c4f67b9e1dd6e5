// What the load tools refuse before anything runs, end to end: a mode that is
// not one of the tool's words, a batch whose entries would race to replace
// one table, and the system's own tables as a target. Then the staging tables
// an ended session left in the persistent database, removed by the next one.
import assert from 'node:assert/strict';
import {execFileSync, spawnSync} from 'node:child_process';
import {readFileSync, writeFileSync} from 'node:fs';
import path from 'node:path';

import {call, connect as connectTo, failed, finish, makeState, ok, rows} from './support.mjs';

const state = makeState('rz-targets-');
const persistent = path.join(state, 'ws', 'ws.orvan');
const data = path.join(state, 'data');
execFileSync('mkdir', ['-p', data]);
const file = (name, text) => {
  const p = path.join(data, name);
  writeFileSync(p, text);
  return p;
};
const csv = (name, n) => {
  let text = 'id,label\n';
  for (let i = 0; i < n; i++) text += `${i},x${i}\n`;
  return file(name, text);
};

const connect = () =>
    connectTo(state, ['--no-daemon', '--persistent-db', persistent], {name: 'e2e-load-targets'});
const count = async (client, table) =>
    (await rows(client, `SELECT count(*) AS n FROM ${table}`))[0].n;

const big = csv('big.csv', 2000);
const small = csv('small.csv', 3);

// One call per tool that takes a mode, writing into `table` with `mode`.
const modeCalls = {
  load_file: (table, mode) => ['load_file', {table, path: small, mode}],
  load_data: (table, mode) => ['load_data', {table, data: 'id,label\n1,a\n', format: 'csv', mode}],
  load_iceberg: (table, mode) => ['load_iceberg', {table, path: data, mode}],
  load_files: (table, mode) => ['load_files', {files: [{table, path: small, mode}]}],
  copy_query: (table, mode) => ['copy_query', {sql: 'SELECT 1 AS id', target_table: table, mode}],
};
const words = {
  load_file: "'replace', 'append', or 'merge'",
  load_data: "'replace', 'append', or 'merge'",
  load_iceberg: "'replace' or 'append'",
  load_files: "'replace' or 'append'",
  copy_query: "'create', 'append', or 'replace'",
};

async function unknownModes(client) {
  ok(await call(client, 'load_file', {table: 't', path: big}));
  for (const [tool, make] of Object.entries(modeCalls)) {
    for (const mode of ['apend', 'Append', 'REPLACE', 'nonsense', '', ' append', 'create ']) {
      const [name, args] = make('t', mode);
      const e = failed(await call(client, name, args), 'INVALID_ARGUMENT');
      const expected = `${tool} mode '${mode}' is not supported. Use ${words[tool]}.`;
      assert.equal(e.message, tool === 'load_files' ? `entry 0 (table 't'): ${expected}` : expected);
      assert.equal(await count(client, 't'), 2000, `${tool} ${JSON.stringify(mode)}`);
    }
  }
  // The words each tool knows still work.
  assert.equal(ok(await call(client, ...modeCalls.load_file('t', 'append'))).rows, 3);
  assert.equal(await count(client, 't'), 2003);
  ok(await call(client, 'load_file', {table: 't', path: big, mode: 'merge', merge_key: 'id'}));
  assert.equal(await count(client, 't'), 2000);
  ok(await call(client, ...modeCalls.load_data('d', 'replace')));
  ok(await call(client, ...modeCalls.load_data('d', 'append')));
  assert.equal(await count(client, 'd'), 2);
  ok(await call(client, ...modeCalls.load_files('f', 'replace')));
  ok(await call(client, ...modeCalls.load_files('f', 'append')));
  assert.equal(await count(client, 'f'), 6);
  ok(await call(client, ...modeCalls.copy_query('c', 'create')));
  ok(await call(client, ...modeCalls.copy_query('c', 'append')));
  ok(await call(client, ...modeCalls.copy_query('c', 'replace')));
  assert.equal(await count(client, 'c'), 1);
}

async function racingEntries(client) {
  // Entries that would replace one table side by side are refused before any
  // runs, the name compared as the engine compares it.
  for (const [first, second] of [[undefined, undefined], ['replace', 'append'], ['append', 'replace']]) {
    const e = failed(await call(client, 'load_files', {
      files: [
        {table: 'other', path: small}, {table: 't', path: small, mode: first},
        {table: 'T', path: small, mode: second}
      ]
    }), 'INVALID_ARGUMENT');
    assert.match(e.message, /^entries 1 and 2 both write table 'T' and at least one replaces it/);
    assert.equal(await count(client, 't'), 2000);
    assert.equal((await call(client, 'describe', {table: 'other'})).isError, true);
  }
  // Appends to one table add up.
  const answer = ok(await call(client, 'load_files', {
    files: [{table: 't', path: small, mode: 'append'}, {table: 'T', path: small, mode: 'append'}]
  }));
  assert.deepEqual(answer.summary, {total: 2, succeeded: 2, failed: 0, concurrency: 2});
  assert.equal(await count(client, 't'), 2006);
}

async function systemTargets(client) {
  ok(await call(client, 'save_query', {name: 'kept', sql: 'SELECT 1'}));
  const catalog = 'persistent.public._table_catalog';
  const saved = 'persistent.public._orvandb_saved_queries';
  const before = [await count(client, catalog), await count(client, saved)];
  assert.ok(before[0] > 0 && before[1] === 1, JSON.stringify(before));
  const targets = {
    load_file: (table) => ['load_file', {table, path: small, persist: true}],
    load_data: (table) => ['load_data', {table, data: 'a\n1\n', persist: true}],
    load_files: (table) => ['load_files', {files: [{table, path: small}], persist: true}],
    load_iceberg: (table) => ['load_iceberg', {table, path: data}],
    copy_query: (table) =>
        ['copy_query', {sql: 'SELECT 1 AS a', target_table: table, mode: 'replace', target_database: 'persistent'}],
    watch_directory: (table) => ['watch_directory', {path: data, table, persist: true}],
  };
  for (const [tool, make] of Object.entries(targets)) {
    for (const table of ['_table_catalog', '_orvandb_saved_queries', '_TABLE_CATALOG', '__orvandb_merge_t_1_2_3']) {
      const e = failed(await call(client, ...make(table)), 'INVALID_ARGUMENT');
      assert.match(e.message, new RegExp(`Table '${table}' belongs to the system and cannot be the target of ${tool}\\.`));
    }
  }
  assert.deepEqual([await count(client, catalog), await count(client, saved)], before);
}

// A process id that no process has: a child's, after it was reaped.
const deadPid = () => spawnSync('true').pid;

async function staleStaging() {
  const dead = deadPid();
  const names = {
    deadMerge: `__orvandb_merge_sales_2024_${dead}_1734390000000000000_0`,
    deadCopy: `_orvandb_copy_${dead}_3`,
    liveMerge: `__orvandb_merge_sales_${process.pid}_1734390000000000000_1`,
    liveCopy: `_orvandb_copy_${process.pid}_0`,
    plain: `sales_${dead}_1_2`,
  };
  let client = await connect();
  for (const n of Object.values(names))
    ok(await call(client, 'execute', {sql: [`CREATE TABLE persistent.public."${n}" AS SELECT 1 AS a`]}));
  await client.close();

  client = await connect();
  const left = (await rows(
                    client,
                    "SELECT tablename FROM persistent.pg_catalog.pg_tables WHERE schemaname = 'public'"))
                   .map((r) => r.tablename);
  await client.close();
  for (const n of [names.deadMerge, names.deadCopy]) assert.ok(!left.includes(n), n);
  for (const n of [names.liveMerge, names.liveCopy, names.plain]) assert.ok(left.includes(n), n);
  const log = readFileSync(path.join(path.dirname(persistent), 'rurezor-ize.log'), 'utf8');
  const removed = log.split('\n').filter((l) => l.includes('removed staging tables left by ended sessions'));
  assert.equal(removed.length, 1, removed.join('\n'));
  assert.match(removed[0], /INFO|info/);
  assert.ok(removed[0].includes('database=persistent'), removed[0]);
  assert.ok(removed[0].includes(`tables=[${names.deadMerge}, ${names.deadCopy}]`) ||
                removed[0].includes(`tables=[${names.deadCopy}, ${names.deadMerge}]`),
            removed[0]);
}

async function main() {
  const client = await connect();
  await unknownModes(client);
  await racingEntries(client);
  await systemTargets(client);
  await client.close();
  await staleStaging();
}

finish(main, state);
