// Listing the resources, reading the workspace readme and the describe tool
// (the table list and one table, of the primary and of an attached
// database) ask the engine the same number of questions about tables
// whatever the number of tables:
// counted in the engine server's own log, which records every statement it
// is sent (the catalog questions and the row counts; a search path reset
// between calls is no question about tables).
import assert from 'node:assert/strict';
import {readFileSync} from 'node:fs';
import path from 'node:path';

import {call, connect, finish, makeState, ok} from './support.mjs';

const state = makeState('rz-resource-costs-');

const statementsIn = (log) => readFileSync(log, 'utf8').split('\n').filter((line) => {
  if (!line.includes('"event":"statement"')) return false;
  return /pg_catalog|COUNT\(\*\)/i.test(JSON.parse(line).sql);
}).length;

// The statements one call sends, and what it answered. The call runs once
// before it is counted: what a first call sets up once is no cost per call.
async function statementsOf(log, fn) {
  await fn();
  const before = statementsIn(log);
  const answer = await fn();
  return {sent: statementsIn(log) - before, answer};
}

async function main() {
  const client = await connect(state, ['--no-daemon'], {name: 'e2e-resource-costs'});
  ok(await call(client, 'execute', {sql: ['CREATE TABLE t0 AS SELECT 1 AS id']}));
  const workspace = await client.readResource({uri: 'orvan://workspace'});
  const log = JSON.parse(workspace.contents[0].text).logs.orvand_log;
  assert.ok(log, workspace.contents[0].text);

  ok(await call(client, 'attach_database', {alias: 'side', kind: 'local_file',
    path: path.join(state, 'side.orvan'), writable: true, on_missing: 'create'}));
  ok(await call(client, 'execute', {sql: ['CREATE TABLE side.public.s0 AS SELECT 1 AS id, 2.5 AS v']}));

  const described = (args) => async () => ok(await call(client, 'describe', args));
  const cases = {
    list: () => client.listResources(),
    readme: () => client.readResource({uri: 'orvan://readme'}),
    tables: () => client.readResource({uri: 'orvan://tables'}),
    describe_all: described({}),
    describe_one: described({table: 't0'}),
    describe_side_all: described({database: 'side'}),
    describe_side_one: described({database: 'side', table: 's0'}),
  };
  const costs = async () => {
    const out = {};
    for (const [what, fn] of Object.entries(cases)) out[what] = await statementsOf(log, fn);
    return out;
  };
  const one = await costs();
  assert.ok(one.list.sent > 0, 'the log records statements');

  for (let i = 1; i < 40; i++) {
    ok(await call(client, 'execute', {sql: [`CREATE TABLE t${i} AS SELECT range AS id FROM range(${i})`]}));
    ok(await call(client, 'execute',
      {sql: [`CREATE TABLE side.public.s${i} AS SELECT range AS id, range * 0.5 AS v FROM range(${i})`]}));
  }
  const many = await costs();
  for (const what of Object.keys(cases)) {
    assert.equal(many[what].sent, one[what].sent, `${what}: statements with 40 tables against 1`);
  }

  // The answers still hold every table with its columns and row count.
  const uris = many.list.answer.resources.map((r) => r.uri);
  for (let i = 0; i < 40; i++) assert.ok(uris.includes(`orvan://tables/t${i}/schema`), `t${i}`);
  const t7 = many.list.answer.resources.find((r) => r.uri === 'orvan://tables/t7/schema');
  assert.match(t7.description, /\(7 rows\)/);
  const listed = JSON.parse(many.tables.answer.contents[0].text).tables;
  assert.equal(listed.length, 40);
  const t3 = listed.find((t) => t.name === 't3');
  assert.deepEqual(t3.row_count, 3);
  assert.deepEqual(t3.columns.map((c) => c.name), ['id']);
  assert.match(many.readme.answer.contents[0].text, /t39/);

  // describe answers every table of either database with its columns and
  // row count, and one table alike.
  const all = many.describe_all.answer.tables;
  assert.equal(all.length, 40);
  assert.deepEqual(all.find((t) => t.name === 't5'), listed.find((t) => t.name === 't5'));
  const side = many.describe_side_all.answer.tables;
  // The attached file's own table catalog is listed there as it always was.
  assert.deepEqual(side.map((t) => t.name),
    ['_table_catalog', ...Array.from({length: 40}, (_, i) => `s${i}`).sort()]);
  const s7 = side.find((t) => t.name === 's7');
  assert.equal(s7.row_count, 7);
  assert.deepEqual(s7.columns.map((c) => [c.name, c.type]), [['id', 'int8'], ['v', 'numeric']]);
  assert.deepEqual(many.describe_side_one.answer.tables, [side.find((t) => t.name === 's0')]);
  const again = ok(await call(client, 'describe', {database: 'side', table: 's7'})).tables[0];
  assert.deepEqual(again, s7);
  await client.close();
}

finish(main, state);
