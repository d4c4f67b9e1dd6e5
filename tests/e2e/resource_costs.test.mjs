// Listing the resources and reading the workspace readme ask the engine the
// same number of questions about tables whatever the number of tables:
// counted in the engine server's own log, which records every statement it
// is sent (the catalog questions and the row counts; a search path reset
// between calls is no question about tables).
import assert from 'node:assert/strict';
import {readFileSync} from 'node:fs';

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

  const list = () => client.listResources();
  const readme = () => client.readResource({uri: 'orvan://readme'});
  const tables = () => client.readResource({uri: 'orvan://tables'});
  const one = {list: await statementsOf(log, list), readme: await statementsOf(log, readme),
               tables: await statementsOf(log, tables)};
  assert.ok(one.list.sent > 0, 'the log records statements');

  for (let i = 1; i < 40; i++) {
    ok(await call(client, 'execute', {sql: [`CREATE TABLE t${i} AS SELECT range AS id FROM range(${i})`]}));
  }
  const many = {list: await statementsOf(log, list), readme: await statementsOf(log, readme),
                tables: await statementsOf(log, tables)};
  for (const what of ['list', 'readme', 'tables']) {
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
  await client.close();
}

finish(main, state);
