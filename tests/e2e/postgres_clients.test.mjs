// The engine stand-in through the PostgreSQL drivers people use:
// node-postgres, postgres.js and psql run the same cases against it and
// against a PostgreSQL 15 server of the test's own, and every answer must
// be the same. Every case is bounded by a time-out, so a driver that waits
// forever fails the case instead of hanging the run.
import assert from 'node:assert/strict';
import {execFileSync, spawn} from 'node:child_process';
import {chmodSync, chownSync, existsSync, writeFileSync, appendFileSync} from 'node:fs';
import net from 'node:net';
import path from 'node:path';

import {finish, freePort, makeState, orvand, require} from './support.mjs';

const pg = require('pg');
const postgres = require('postgres');

const pgBin = '/usr/lib/postgresql/15/bin';
const caseLimitMs = 20000;
const state = makeState('rz-pg-clients-');
chmodSync(state, 0o755);
let engine = null;
let pgData = null;

// Runs a PostgreSQL program, as the postgres user when the test runs as root
// (the server refuses root).
function runPg(program, args) {
  const asRoot = process.getuid() === 0;
  const file = asRoot ? '/usr/sbin/runuser' : path.join(pgBin, program);
  const argv = asRoot ? ['-u', 'postgres', '--', path.join(pgBin, program), ...args] : args;
  return execFileSync(file, argv, {stdio: ['ignore', 'pipe', 'pipe'], timeout: 90000});
}

async function startPostgres() {
  pgData = path.join(state, 'pg');
  if (process.getuid() === 0) {
    // The server's own user must own the folder it keeps its data in.
    const uid = Number(execFileSync('id', ['-u', 'postgres']).toString().trim());
    const gid = Number(execFileSync('id', ['-g', 'postgres']).toString().trim());
    chownSync(state, uid, gid);
  }
  runPg('initdb', ['-D', pgData, '-U', 'postgres', '-A', 'trust', '-E', 'UTF8', '--locale=C', '--no-sync']);
  const port = await freePort();
  writeFileSync(path.join(pgData, 'pg_hba.conf'), 'local all all trust\nhost all postgres 127.0.0.1/32 trust\n');
  appendFileSync(path.join(pgData, 'postgresql.conf'),
      `listen_addresses = '127.0.0.1'\nport = ${port}\nunix_socket_directories = '${state}'\n` +
      'fsync = off\nsynchronous_commit = off\nmax_connections = 20\nlog_min_messages = warning\n');
  runPg('pg_ctl', ['-D', pgData, '-l', path.join(state, 'pg.log'), '-w', '-t', '60', 'start']);
  return port;
}

function stopPostgres() {
  if (!pgData) return;
  try {
    runPg('pg_ctl', ['-D', pgData, '-m', 'immediate', '-w', 'stop']);
  } catch {}
}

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
          resolve({port: Number(descriptor.slice(descriptor.lastIndexOf(':') + 1)), socket});
        }
      });
    });
    callback.listen(0, '127.0.0.1', () => {
      const cb = callback.address().port;
      engine = spawn(orvand, ['run', '--callback-connection', `qnl.tcp://127.0.0.1:${cb}`,
        '--listen-connection', 'qnl.tcp://localhost:0', '--init-user=quenlo_internal_user',
        '--language=en_US', '--log-config=file,json,all,orvand,0', '--date-style=MDY',
        '--date-style-lenient=false', '--no-password', '--default-database-version=3',
        '--log-file-max-count=2', '--log-file-size-limit=100M', `--log-dir=${path.join(state, 'logs')}`],
      {stdio: 'ignore'});
      engine.once('exit', (code) => reject(new Error(`the engine server ended early (${code})`)));
    });
  });
}

function bounded(what, promise) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${caseLimitMs} ms`)), caseLimitMs);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// An answer as plain data: rows with bytea cells as hex, or the error.
function plain(rows) {
  return rows.map((r) => Object.fromEntries(Object.entries(r).map(([k, v]) =>
    [k, Buffer.isBuffer(v) ? `hex:${v.toString('hex')}` : v])));
}
async function outcome(run) {
  try {
    return {rows: plain(await run())};
  } catch (err) {
    if (!err.code) throw err;
    return {error: err.code, message: err.message};
  }
}

const longQuery = 'SELECT count(*) AS n FROM generate_series(1, 100000) a, generate_series(1, 100000) b';

// Each case: what a driver does, given its query function `q(sql, params)`.
const cases = [
  ['typed parameter', (q) => q('SELECT $1::INTEGER + 1 AS v', [41])],
  ['untyped parameters', (q) => q('SELECT $1 AS v, $2 AS w', ['a', 'b'])],
  ['untyped parameter in an expression', (q) => q("SELECT $1 || '' AS v", ['x'])],
  ['null parameter', (q) => q('SELECT $1::TEXT AS v', [null])],
  ['bytea parameter', (q) => q('SELECT $1::BYTEA AS b', [Buffer.from([0, 1, 255])])],
  ['bytea literal', (q) => q("SELECT '\\x0102'::BYTEA AS b", [])],
  ['division by zero', (q) => q('SELECT 1/0 AS x', [])],
  // A literal cast to a bare NUMERIC keeps every digit, as the server's own does.
  ['bare numeric of literals', (q) => q(
      "SELECT 1.23456::NUMERIC::TEXT AS v, CAST('12345678901234567.89' AS NUMERIC)::TEXT AS w, " +
      '1.50::NUMERIC::TEXT AS x', [])],
  ['numeric parameter with a scale', (q) => q('SELECT $1::NUMERIC(20,5)::TEXT AS v', ['1.23456'])],
  ['error, then a good query', async (q) => {
    const first = await outcome(() => q('SELECT * FROM nope', []));
    return [{first: first.error}, ...(await q('SELECT 1 AS n', []))];
  }],
];

async function nodePostgresCases(port, user) {
  const client = new pg.Client({host: '127.0.0.1', port, user, database: 'postgres'});
  await bounded('node-postgres connect', client.connect());
  const q = async (sql, params) => (await client.query(sql, params)).rows;
  const out = {};
  try {
    for (const [name, run] of cases) out[name] = await bounded(`node-postgres ${name}`, outcome(() => run(q)));
    out.timeout = await bounded('node-postgres timeout', outcome(async () => {
      await client.query('SET statement_timeout = 300');
      return (await client.query(longQuery)).rows;
    }));
    out['after the timeout'] = await bounded('node-postgres after the timeout', outcome(() => q('SELECT 2 AS n', [])));
  } finally {
    await client.end().catch(() => {});
  }
  return out;
}

async function postgresJsCases(port, user) {
  const sql = postgres({host: '127.0.0.1', port, user, database: 'postgres', max: 1, connect_timeout: 10,
    onnotice: () => {}});
  const q = async (text, params) => [...(await sql.unsafe(text, params))];
  const out = {};
  try {
    for (const [name, run] of cases) out[name] = await bounded(`postgres.js ${name}`, outcome(() => run(q)));
    out.timeout = await bounded('postgres.js timeout', outcome(() => sql.begin(async (tx) => {
      await tx.unsafe('SET statement_timeout = 300');
      return [...(await tx.unsafe(longQuery))];
    })));
  } finally {
    await sql.end({timeout: 5}).catch(() => {});
  }
  return out;
}

function psqlCases(port, user) {
  const script = [
    '\\set VERBOSITY sqlstate',
    "SELECT '\\x0102'::BYTEA AS b;",
    'SELECT 1/0 AS x;',
    'SELECT * FROM nope;',
    'SELECT 1 AS n;',
    'SET statement_timeout = 300;',
    `${longQuery};`,
    'SELECT 2 AS n;',
  ].join('\n');
  const r = spawnSyncText('/usr/bin/psql', ['-X', '-A', '-h', '127.0.0.1', '-p', String(port), '-U', user,
    '-d', 'postgres', '-f', '-'], script);
  return r;
}

// A program's output and errors as one text, in the order written.
function spawnSyncText(file, args, input) {
  try {
    return execFileSync('/bin/sh', ['-c', 'exec "$0" "$@" 2>&1', file, ...args], {input,
      timeout: caseLimitMs, stdio: ['pipe', 'pipe', 'pipe'],
      env: {...process.env, PGCONNECT_TIMEOUT: '10'}}).toString();
  } catch (err) {
    if (err.code === 'ETIMEDOUT') throw new Error('psql: no answer in time');
    return `${err.stdout}`;
  }
}

async function main() {
  if (!existsSync(path.join(pgBin, 'initdb'))) {
    console.log('skipped: PostgreSQL 15 is not installed');
    return;
  }
  const pgPort = await startPostgres();
  const {port: enginePort, socket} = await bounded('engine start', startEngine());
  void socket;
  const targets = {postgres: [pgPort, 'postgres'], engine: [enginePort, 'quenlo_internal_user']};
  const answers = {};
  for (const [name, [port, user]] of Object.entries(targets)) {
    answers[name] = {
      'node-postgres': await nodePostgresCases(port, user),
      'postgres.js': await postgresJsCases(port, user),
      psql: psqlCases(port, user),
    };
  }
  for (const client of ['node-postgres', 'postgres.js']) {
    for (const [name, want] of Object.entries(answers.postgres[client])) {
      const got = answers.engine[client][name];
      // Error texts may differ in detail; the code and the rows may not.
      const shape = (o) => (o.error ? {error: o.error} : o);
      assert.deepEqual(shape(got), shape(want), `${client}, ${name}`);
    }
  }
  if (process.env.RZ_SHOW_ANSWERS) console.log(JSON.stringify(answers, null, 1));
  assert.equal(answers.engine.psql, answers.postgres.psql, 'psql');
  assert.match(answers.engine.psql, /ERROR: {2}57014/);
  // The answers hold what the cases are about, not only sameness.
  const np = answers.engine['node-postgres'];
  assert.deepEqual(np['untyped parameters'].rows, [{v: 'a', w: 'b'}]);
  assert.deepEqual(np['bytea parameter'].rows, [{b: 'hex:0001ff'}]);
  assert.equal(np['division by zero'].error, '22012');
  assert.equal(np.timeout.error, '57014');
  assert.equal(np.timeout.message, 'canceling statement due to statement timeout');
}

finish(main, state, () => {
  if (engine) engine.kill('SIGTERM');
  stopPostgres();
});
