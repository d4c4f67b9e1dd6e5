// The dialect the server teaches, claim by claim: the table of
// orvand/DIALECT.md run through the query and execute tools of the MCP
// server against the real engine stand-in, then the readme guide's examples
// that use built tools, as written.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';

import { call, connect, finish, makeState, ok, rows } from './support.mjs';

const source = process.env.RZ_SOURCE_DIR;
if (!source) {
  console.error('RZ_SOURCE_DIR must be set');
  process.exit(1);
}

const state = makeState('rz-dialect-');

// The setup block and the claim rows of the dialect document.
function readDocument() {
  const text = readFileSync(path.join(source, 'orvand', 'DIALECT.md'), 'utf8');
  const setup = text.match(/## Tables the statements read\n\n```sql\n([\s\S]*?)```/)[1].trim().split('\n');
  const claims = [];
  for (const line of text.split('\n')) {
    if (!line.startsWith('| ') || line.startsWith('| Claim ')) continue;
    const cells = line.slice(2, -2).split(' | ');
    assert.equal(cells.length, 6, `a claim row has six cells: ${line}`);
    const [claim, , , tool, statement, expected] = cells;
    if (tool === '—') continue;
    const unquote = (cell) => {
      assert.ok(cell.startsWith('`') && cell.endsWith('`'), `not in backticks: ${cell}`);
      return cell.slice(1, -1);
    };
    claims.push({ claim, tool, statement: unquote(statement), expected: unquote(expected) });
  }
  return { setup, claims };
}

// What one claim's statement answered, in the Expected column's terms.
async function answer(client, { tool, statement }) {
  const args = tool === 'execute' ? { sql: statement.split(' ;; ') } : { sql: statement };
  const result = await call(client, tool, args);
  if (result.isError) {
    const error = result.structuredContent.error;
    return { error };
  }
  if (tool === 'execute') return { ok: true };
  return { rows: JSON.parse(result.content[1].text).result };
}

function holds(expected, got) {
  if (expected === 'ok') return got.ok === true;
  const error = expected.match(/^error ([A-Z_]+): ?(.*)$/);
  if (error) return got.error !== undefined && got.error.code === error[1] && got.error.message.includes(error[2]);
  try {
    assert.deepStrictEqual(got.rows, JSON.parse(expected));
    return true;
  } catch {
    return false;
  }
}

async function claimTable(client) {
  const { setup, claims } = readDocument();
  assert.ok(claims.length >= 60, `${claims.length} claims`);
  for (const sql of setup) ok(await call(client, 'execute', { sql: [sql] }));
  const broken = [];
  for (const c of claims) {
    const got = await answer(client, c);
    if (!holds(c.expected, got)) broken.push(`${c.claim}\n  ${c.statement}\n  expected ${c.expected}\n  got ${JSON.stringify(got)}`);
  }
  assert.deepEqual(broken, [], `claims that do not hold:\n${broken.join('\n')}`);
}

// The examples of the readme guide whose tools are built, run as written
// against tables made here (paths moved into this test's folder).
async function readmeExamples(client) {
  ok(await call(client, 'execute', { sql: ["CREATE TABLE sales (region TEXT, amount DOUBLE PRECISION)"] }));
  ok(await call(client, 'execute', { sql: ["INSERT INTO sales VALUES ('north', 1200), ('south', 300), ('north', 50)"] }));
  const sampled = ok(await call(client, 'sample', { table: 'sales' }));
  assert.equal(sampled.rows.length, 3, JSON.stringify(sampled));
  assert.deepEqual(await rows(client, 'SELECT region, SUM(amount) FROM sales GROUP BY region ORDER BY region'),
    [{ region: 'north', 'sum(amount)': 1250 }, { region: 'south', 'sum(amount)': 300 }]);

  // Persistent memory, recalled and joined with scratch work.
  ok(await call(client, 'execute', { sql: ['CREATE TABLE project_decisions (topic TEXT, decision TEXT)'], database: 'persistent' }));
  ok(await call(client, 'execute', { sql: ["INSERT INTO project_decisions VALUES ('db', 'use orvan')"], database: 'persistent' }));
  ok(await call(client, 'execute', { sql: ["CREATE TABLE scratch_analysis AS SELECT 'db' AS topic, 42 AS score"] }));
  assert.deepEqual(await rows(client, 'SELECT * FROM project_decisions', { database: 'persistent' }),
    [{ topic: 'db', decision: 'use orvan' }]);
  assert.deepEqual(await rows(client,
    'SELECT s.*, d.decision FROM scratch_analysis s JOIN "persistent"."public"."project_decisions" d ON s.topic = d.topic'),
  [{ topic: 'db', score: 42, decision: 'use orvan' }]);
  ok(await call(client, 'execute', { sql: ['CREATE TABLE customers AS SELECT 1 AS id'] }));
  ok(await call(client, 'execute', { sql: ['CREATE TABLE customers (id INTEGER)'], database: 'persistent' }));
  ok(await call(client, 'execute', { sql: ['INSERT INTO "persistent"."public"."customers" SELECT * FROM customers'] }));
  assert.deepEqual(await rows(client, 'SELECT * FROM customers', { database: 'persistent' }), [{ id: 1 }]);

  // Cross-database join via attachment.
  const dim = path.join(state, 'dim.orvan');
  ok(await call(client, 'attach_database', { alias: 'lookup', kind: 'local_file', path: dim, writable: true, on_missing: 'create' }));
  ok(await call(client, 'execute', { sql: ["CREATE TABLE dim_region AS SELECT 'north' AS region_code, 'Norway' AS country_name"], database: 'lookup' }));
  ok(await call(client, 'detach_database', { alias: 'lookup' }));
  // Attached again as the guide's call does: read-only.
  ok(await call(client, 'attach_database', { alias: 'lookup', kind: 'local_file', path: dim }));
  assert.deepEqual(await rows(client,
    'SELECT s.region, d.country_name, SUM(s.amount) FROM sales s JOIN lookup.dim_region d ON s.region = d.region_code GROUP BY s.region, d.country_name'),
  [{ region: 'north', country_name: 'Norway', 'sum(s.amount)': 1250 }]);

  // Read through its alias only: a read-only attachment takes no writes so named.
  for (const sql of ["INSERT INTO lookup.dim_region VALUES ('x', 'y')", 'DELETE FROM lookup.dim_region',
    'INSERT INTO lookup.public.dim_region SELECT * FROM lookup.dim_region']) {
    const refused = await call(client, 'execute', { sql: [sql] });
    assert.equal(refused.isError, true, `${sql}: ${JSON.stringify(refused)}`);
  }
  assert.deepEqual(await rows(client, 'SELECT count(*) AS n FROM lookup.dim_region'), [{ n: 1 }]);

  // Single-statement execute and the atomic upsert on the persistent database.
  ok(await call(client, 'execute', { sql: ['CREATE TABLE events (created_at DATE)'] }));
  ok(await call(client, 'execute', { sql: ["INSERT INTO events VALUES (CURRENT_DATE), (CURRENT_DATE - 400)"] }));
  const deleted = ok(await call(client, 'execute', { sql: ["DELETE FROM events WHERE created_at < CURRENT_DATE - INTERVAL '90' DAY"] }));
  assert.equal(deleted.affected_rows, 1);
  ok(await call(client, 'execute', { sql: ['CREATE TABLE settings (key TEXT, value TEXT)'], database: 'persistent' }));
  for (let i = 0; i < 2; i++) {
    ok(await call(client, 'execute', {
      sql: [
        "UPDATE settings SET value = 'dark' WHERE key = 'theme'",
        "INSERT INTO settings (key, value) SELECT 'theme', 'dark' WHERE NOT EXISTS (SELECT 1 FROM settings WHERE key = 'theme')",
      ],
      database: 'persistent',
    }));
  }
  assert.deepEqual(await rows(client, 'SELECT * FROM settings', { database: 'persistent' }), [{ key: 'theme', value: 'dark' }]);
}

async function main() {
  const client = await connect(state, ['--no-daemon', '--persistent-db', path.join(state, 'ws.orvan')],
                               { name: 'e2e-dialect' });
  try {
    await claimTable(client);
    await readmeExamples(client);
  } finally {
    await client.close();
  }
}

finish(main, state);
