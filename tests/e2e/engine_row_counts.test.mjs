// Whole-table row counts through the engine server, as the table listings
// ask for them (one UNION ALL of `SELECT <k> AS i, COUNT(*) AS n FROM <t>`,
// and a lone `SELECT COUNT(*) FROM <t>`), stay exact whatever happened
// between two asks: rows deleted or added by another session, an open
// block's own uncommitted changes, another session's uncommitted ones, a
// statement prepared before a change and run after it, a view among the
// tables, a temporary view over a file named as a table is. Each answer is
// compared with a count the engine cannot answer from anything kept (a
// WHERE clause), and the columns keep their names and types.
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import {writeFileSync} from 'node:fs';
import net from 'node:net';
import path from 'node:path';

import {finish, makeState, orvand, require} from './support.mjs';

const pg = require('pg');
const state = makeState('rz-row-counts-');
let engine = null;

// Starts the engine server as the system does and learns its port from the
// callback connection.
function startEngine() {
  return new Promise((resolve, reject) => {
    const callback = net.createServer((socket) => {
      let bytes = Buffer.alloc(0);
      socket.on('data', (chunk) => {
        bytes = Buffer.concat([bytes, chunk]);
        if (bytes.length >= 1 && bytes.length >= 1 + bytes[0]) {
          const descriptor = bytes.subarray(1, 1 + bytes[0]).toString();
          resolve(Number(descriptor.slice(descriptor.lastIndexOf(':') + 1)));
        }
      });
    });
    callback.listen(0, '127.0.0.1', () => {
      engine = spawn(orvand, ['run', '--callback-connection', `qnl.tcp://127.0.0.1:${callback.address().port}`,
        '--listen-connection', 'qnl.tcp://localhost:0', '--init-user=quenlo_internal_user',
        '--language=en_US', '--log-config=file,json,info,orvand,0', '--date-style=MDY',
        '--date-style-lenient=false', '--no-password', '--default-database-version=3',
        '--log-file-max-count=2', '--log-file-size-limit=100M', `--log-dir=${path.join(state, 'logs')}`],
      {stdio: 'ignore'});
      engine.once('exit', (code) => reject(new Error(`the engine server ended early (${code})`)));
    });
  });
}

const names = ['"t0"', 't1', '"t2"', 'v'];
const union = names.map((n, i) => `SELECT ${i} AS i, COUNT(*) AS n FROM ${n}`).join(' UNION ALL ');

async function truth(c) {
  const out = [];
  for (const n of names) out.push(Number((await c.query(`SELECT COUNT(*) AS n FROM ${n} WHERE true`)).rows[0].n));
  return out;
}

async function counted(c, query = union) {
  const r = await c.query(query);
  assert.deepEqual(r.fields.map((f) => [f.name, f.dataTypeID]), [['i', 23], ['n', 20]]);
  const out = [];
  for (const row of r.rows) out[row.i] = Number(row.n);
  return out;
}

async function exact(c, what) {
  const expected = await truth(c);
  // Twice: the second ask may be answered from what the first one kept.
  for (const round of [1, 2]) {
    assert.deepEqual(await counted(c), expected, `${what} (${round})`);
    const one = await c.query('SELECT COUNT(*) FROM "t1"');
    assert.deepEqual(one.fields.map((f) => [f.name, f.dataTypeID]), [['count', 20]], what);
    assert.equal(Number(one.rows[0].count), expected[1], `${what}: one table (${round})`);
  }
}

async function main() {
  const port = await startEngine();
  const connect = async () => {
    const c = new pg.Client({host: '127.0.0.1', port, user: 'quenlo_internal_user', database: 'postgres'});
    await c.connect();
    return c;
  };
  const a = await connect();
  const b = await connect();
  const file = path.join(state, 'shared.db');
  await a.query(`CREATE DATABASE IF NOT EXISTS "${file}"`);
  for (const c of [a, b]) {
    await c.query(`ATTACH DATABASE "${file}" AS shared`);
    await c.query('SET search_path TO shared');
  }
  for (let i = 0; i < 3; i++) await a.query(`CREATE TABLE t${i} AS SELECT range AS id FROM range(${i + 2})`);
  await a.query('CREATE VIEW v AS SELECT * FROM t2');
  try {
    await exact(a, 'at first');
    await b.query('DELETE FROM t2 WHERE id = 0');
    await exact(a, 'rows deleted by another session');
    await b.query('INSERT INTO t1 VALUES (10), (11)');
    await exact(a, 'rows added by another session');

    await a.query('BEGIN');
    await a.query('DELETE FROM t0');
    await exact(a, 'own uncommitted delete');
    await a.query('ROLLBACK');
    await exact(a, 'after the rollback');

    await b.query('BEGIN');
    await b.query('INSERT INTO t0 VALUES (7)');
    await exact(a, 'another session\'s uncommitted insert');
    await exact(b, 'own uncommitted insert');
    await b.query('COMMIT');
    await exact(a, 'after the commit');

    // Prepared before a change, run after it; and run inside a block.
    const named = {name: 'counts', text: union};
    const before = await counted(a, named);
    await b.query('DELETE FROM t1 WHERE id = 10');
    assert.deepEqual(await counted(a, named), await truth(a), 'prepared before a change');
    assert.equal((await counted(a, named))[1], before[1] - 1);
    await a.query('BEGIN');
    await a.query('INSERT INTO t2 VALUES (1), (2), (3)');
    assert.deepEqual(await counted(a, named), await truth(a), 'prepared, run in a block');
    await a.query('ROLLBACK');
    assert.deepEqual(await counted(a, named), await truth(a), 'prepared, after the block');

    // A temporary view over a file, named as a table is: what it counts
    // changes with the file, without any statement.
    const csv = path.join(state, 'rows.csv');
    writeFileSync(csv, 'x\n1\n2\n');
    await a.query('CREATE TABLE shadow AS SELECT 1 AS x');
    await a.query(`CREATE TEMP VIEW shadow AS SELECT * FROM read_csv('${csv}')`);
    const shadow = 'SELECT 0 AS i, COUNT(*) AS n FROM shadow';
    assert.deepEqual(await counted(a, shadow), [2]);
    writeFileSync(csv, 'x\n1\n2\n3\n4\n');
    assert.deepEqual(await counted(a, shadow), [4], 'a temporary view over a file');
  } finally {
    await a.end().catch(() => {});
    await b.end().catch(() => {});
  }
}

finish(main, state, () => engine?.kill());
