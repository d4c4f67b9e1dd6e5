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

import {RawClient, msg} from './pg_raw_client.mjs';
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
  // postgres.js declares the types of these in Parse; node-postgres leaves them open.
  ['boolean parameter', (q) => q('SELECT NOT $1 AS v', [true])],
  ['timestamp parameter', (q) => q('SELECT $1::TIMESTAMPTZ AS t', [new Date('2024-01-02T03:04:05Z')])],
  // node-postgres reads interval text into its parts: another form loses some.
  ['intervals', (q) => q("SELECT INTERVAL '1 year 2 months 3 days' AS a, INTERVAL '-1 day 2 hours' AS b, " +
      "INTERVAL '-14 months' AS c, age(TIMESTAMP '2024-03-15', TIMESTAMP '2023-01-01') AS d", [])],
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

// Parameter and result bytes as a driver sends and reads them.
const be = (size, write, v) => {
  const b = Buffer.alloc(size);
  b[write](v);
  return b;
};
const int2 = (v) => be(2, 'writeInt16BE', v);
const int4 = (v) => be(4, 'writeInt32BE', v);
const int8 = (v) => be(8, 'writeBigInt64BE', BigInt(v));
const float4 = (v) => be(4, 'writeFloatBE', v);
const float8 = (v) => be(8, 'writeDoubleBE', v);
const bigints = 'SELECT x FROM (VALUES (1::BIGINT), (5::BIGINT), (9::BIGINT)) t(x) WHERE x < $1 ORDER BY x';
const binaryResults = "SELECT true AS b, (-2)::SMALLINT AS s, (-3)::INTEGER AS i, (-4)::BIGINT AS l, " +
    "(-1.5)::REAL AS r, 2.25::DOUBLE PRECISION AS d, 'héllo'::TEXT AS t, '\\x00ff'::BYTEA AS y, " +
    'NULL::INTEGER AS n, 9223372036854775807::BIGINT AS big';

// The protocol trace table: a statement parsed with declared parameter types,
// described, bound with parameter and result formats, executed and synced;
// then a simple query on the same connection. The stand-in's answer is
// PostgreSQL's, but where it names (`engine`) the refusal it gives instead.
const traces = [
  // [name, sql, declared OIDs, parameter formats, values, result formats, engine]
  ['declared varchar is described so', 'SELECT $1 AS v', [1043], [0], ['x'], [0]],
  ['declared int4, binary, against BIGINT', bigints, [23], [1], [int4(6)], [0]],
  ['declared int4, text, against BIGINT', bigints, [23], [0], ['6'], [0]],
  ['declared int8, binary', bigints, [20], [1], [int8(9)], [0]],
  ['declared int2, binary', bigints, [21], [1], [int2(2)], [0]],
  ['declared float8 under a REAL cast', 'SELECT ($1::REAL + 0)::TEXT AS v', [701], [1], [float8(1.5)], [0]],
  ['declared float4, binary', 'SELECT $1 * 2 AS v', [700], [1], [float4(1.25)], [0]],
  ['declared bool, binary', 'SELECT NOT $1 AS v', [16], [1], [Buffer.from([1])], [0]],
  ['declared bytea, binary', 'SELECT octet_length($1) AS v', [17], [1], [Buffer.from([0, 255, 7])], [0]],
  ['declared bytea, text', 'SELECT $1 AS v', [17], [0], ['\\x00ff'], [0]],
  ['declared text, binary', "SELECT $1 || '!' AS v", [25], [1], [Buffer.from('hé')], [0]],
  ['declared int4 where text is wanted', "SELECT $1 || 'x' AS v", [23], [0], ['5'], [0]],
  ['declared int4, binary, wrong length', 'SELECT $1 AS v', [23], [1], [int8(1)], [0]],
  ['declared int4 twice', 'SELECT $1 + $1 AS v', [23], [1], [int4(2)], [0]],
  ['declared int2 in an IN list', bigints.replace('x < $1', 'x IN ($1, $2)'), [21, 21], [1, 1],
    [int2(1), int2(9)], [0]],
  ['declared int4 as LIMIT', 'SELECT x FROM (VALUES (1), (2)) t(x) ORDER BY x LIMIT $1', [23], [1], [int4(1)], [0]],
  ['declared int4 into a BIGINT column', 'INSERT INTO wide_ids VALUES ($1, $2)', [23, 1043], [1, 0], [int4(7), 'w'],
    [0]],
  ['declared int8 and varchar in an UPDATE', 'UPDATE wide_ids SET name = $1 WHERE id = $2', [1043, 20], [0, 1],
    ['v', int8(7)], [0]],
  ['declared numeric against BIGINT', bigints.replace('x < $1', 'x = $1'), [1700], [0], ['1.25'], [0]],
  ['untyped parameter', 'SELECT $1 AS v', [0], [0], ['u'], [0]],
  ['untyped parameter in a typed place', 'SELECT $1::INTEGER + 1 AS v', [0], [0], ['41'], [0]],
  ['declared numeric, binary', 'SELECT $1 AS v', [1700], [1], [Buffer.from('0001000000000000000' + '1', 'hex')],
    [0], {error: '0A000', message: 'binary format (1) is not supported for parameter $1 of type numeric; ' +
      'send it as text (0)'}],
  ['declared date, binary', 'SELECT $1 AS v', [1082], [1], [int4(0)], [0],
    {error: '0A000', message: 'binary format (1) is not supported for parameter $1 of type date; send it as text (0)'}],
  ['binary results', binaryResults, [], [], [], [1]],
  ['binary and text results by column', 'SELECT 7::INTEGER AS a, 8::INTEGER AS b', [], [], [], [1, 0]],
  ['binary result of a date', "SELECT DATE '2024-01-02' AS d", [], [], [], [1],
    {error: '0A000', message: 'binary format (1) is not supported for column "d" of type date; ' +
      'ask for its result as text (0)'}],
  ['binary result of an interval', "SELECT INTERVAL '1 day' AS i", [], [], [], [1],
    {error: '0A000', message: 'binary format (1) is not supported for column "i" of type interval; ' +
      'ask for its result as text (0)'}],
  ['binary result of a numeric', 'SELECT 1.5::NUMERIC(4,1) AS x', [], [], [], [1],
    {error: '0A000', message: 'binary format (1) is not supported for column "x" of type numeric; ' +
      'ask for its result as text (0)'}],
];

// One trace as plain data: what ParameterDescription said, the answer (rows
// as hex cells with their formats, or the error) and the next statement's.
async function trace(client, [, sql, oids, paramFormats, values, resultFormats]) {
  const answer = await client.flight(msg.parse('s', sql, oids), msg.describe('S', 's'),
      msg.bind('', 's', paramFormats, values, resultFormats), msg.execute(''), msg.sync());
  const next = await client.flight(msg.query('SELECT 1 AS n'));
  const rowsOf = (ms) => {
    const error = ms.find((m) => m.type === 'Error');
    if (error) return {error: error.code, message: error.message};
    const last = ms.at(-1);
    if (last.type !== 'ReadyForQuery') return {connection: last.type};
    return {rows: ms.filter((m) => m.type === 'DataRow').map((m) => m.cells.map((c) => c?.toString('hex') ?? null))};
  };
  const description = answer.find((m) => m.type === 'ParameterDescription');
  return {described: description?.oids ?? null, answer: rowsOf(answer), next: rowsOf(next)};
}

async function traceCases(port, user) {
  const out = {};
  for (const t of traces) {
    const client = await RawClient.connect(port, user, caseLimitMs);
    try {
      await client.flight(msg.query('CREATE TEMP TABLE wide_ids (id BIGINT, name VARCHAR)'));
      out[t[0]] = await trace(client, t);
    } finally {
      client.close();
    }
  }
  return out;
}

// Interval literals both servers read alike, and PostgreSQL's text of each.
const intervals = [
  ['1 year 2 months 3 days', '1 year 2 mons 3 days'],
  ['1 month 1 day', '1 mon 1 day'],
  ['-14 months', '-1 years -2 mons'],
  ['0 seconds', '00:00:00'],
  ['1 hour 2 minutes 3 seconds', '01:02:03'],
  ['-1.5 seconds', '-00:00:01.5'],
  ['-1 day 2 hours', '-1 days +02:00:00'],
  ['-1 year 2 months', '-10 mons'],
  ['100 hours', '100:00:00'],
  ['1 day -1 second', '1 day -00:00:01'],
  ['0.000001 seconds', '00:00:00.000001'],
  ['-1 days -1 second', '-1 days -00:00:01'],
  ['1 year -1 second', '1 year -00:00:01'],
  ['12 months', '1 year'],
  ['-12 months', '-1 years'],
  ['1 month -1 day', '1 mon -1 days'],
  ['-1 month 1 day', '-1 mons +1 day'],
  ['3 days 04:05:06.789', '3 days 04:05:06.789'],
  ['-3 days -04:05:06.7', '-3 days -04:05:06.7'],
  ['2147483647 days', '2147483647 days'],
  ['-2147483648 days', '-2147483648 days'],
  ['178956970 years 7 months', '178956970 years 7 mons'],
  ['-178956970 years -8 months', '-178956970 years -8 mons'],
  ['2562047788 hours', '2562047788:00:00'],
  ['-2562047788 hours', '-2562047788:00:00'],
  ['59.999999 seconds', '00:00:59.999999'],
  ['-1 year -1 month -1 day -1 hour', '-1 years -1 mons -1 days -01:00:00'],
];

// The interval texts of a simple query (column by column) and of the
// extended protocol's text results (row by row, NULL among them).
async function intervalTexts(port, user) {
  const client = await RawClient.connect(port, user, caseLimitMs);
  try {
    const list = intervals.map(([literal], i) => `INTERVAL '${literal}' AS i${i}`).join(', ');
    const simple = await client.flight(msg.query(`SELECT ${list}`));
    const values = intervals.map(([literal]) => `(INTERVAL '${literal}')`).join(', ');
    const extended = await client.flight(msg.parse('', `SELECT v FROM (VALUES ${values}, (NULL)) t(v)`),
        msg.bind('', '', [], [], [0]), msg.execute(''), msg.sync());
    const cells = (ms) => ms.filter((m) => m.type === 'DataRow').flatMap((m) => m.cells.map((c) => c?.toString() ?? null));
    return {simple: cells(simple), extended: cells(extended)};
  } finally {
    client.close();
  }
}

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
      traces: await traceCases(port, user),
      intervals: await intervalTexts(port, user),
    };
  }
  for (const [name, , , , , , refusal] of traces) {
    const got = answers.engine.traces[name];
    const want = answers.postgres.traces[name];
    assert.deepEqual(got.described, want.described, `${name}: ParameterDescription`);
    assert.deepEqual(got.next, {rows: [['31']]}, `${name}: the next statement`);
    assert.deepEqual(want.next, {rows: [['31']]}, `${name}: the next statement on PostgreSQL`);
    if (refusal) {
      assert.ok(want.answer.rows, `${name}: PostgreSQL answers it`);
      assert.deepEqual(got.answer, refusal, name);
    } else if (want.answer.error) {
      assert.equal(got.answer.error, want.answer.error, name);
    } else {
      assert.deepEqual(got.answer, want.answer, name);
    }
  }
  const wantTexts = intervals.map(([, text]) => text);
  assert.deepEqual(answers.postgres.intervals.simple, wantTexts, 'PostgreSQL interval texts');
  assert.deepEqual(answers.engine.intervals.simple, wantTexts, 'interval texts of a simple query');
  assert.deepEqual(answers.engine.intervals.extended, [...wantTexts, null], 'interval texts of a portal');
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
