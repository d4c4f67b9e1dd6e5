// Many sessions of one daemon at once, end to end: each inserts into a table
// of its own in the shared persistent database and loads small files there
// (every load and every session start writes the database's table catalog),
// while sessions end and new ones start. The shared engine holds: it is never
// restarted, no call loses its connection, and every row a call acknowledged
// is there afterwards. The MCP TypeScript SDK is the client, the real engine
// stand-in behind the daemon.
//
// SOAK_SESSIONS and SOAK_SECONDS make the run larger when looking for trouble.
// SOAK_KILLS (a share of sessions, 0 to 1) ends that share of the sessions
// with SIGKILL, as hosts end a session that timed out, at a random moment,
// a call often still running; those sessions also attach a database file of
// their worker's first, so the next session's attach of it meets what the
// killed one left. A row whose insert was running at the kill may or may not
// be there; every acknowledged one must be.
import assert from 'node:assert/strict';
import {spawnSync} from 'node:child_process';
import {mkdirSync, readFileSync, writeFileSync} from 'node:fs';
import path from 'node:path';

import {bin, call, connect as connectTo, engineChildren, finish, makeState, rows, sessionEnv} from './support.mjs';

const state = makeState('rz-soak-');
const sessions = Number(process.env.SOAK_SESSIONS ?? 12);
const seconds = Number(process.env.SOAK_SECONDS ?? 30);
const killShare = Number(process.env.SOAK_KILLS ?? 0);
const persistent = path.join(state, 'ws', 'ws.orvan');
const data = path.join(state, 'data');
mkdirSync(data);
// The daemon looks at its engine often, so that a restart shows at once.
const env = {ORVANDB_DAEMON_LIVENESS_TICK_MS: '300'};
const connect = () => connectTo(state, ['--persistent-db', persistent], {name: 'e2e-soak', env});

const files = [];
for (let f = 0; f < 3; f++) {
  let text = 'id,label\n';
  for (let i = 0; i <= f * 5; i++) text += `${i},x${i}\n`;
  const p = path.join(data, `small${f}.csv`);
  writeFileSync(p, text);
  files.push(p);
}

const daemonRecord = () => JSON.parse(readFileSync(path.join(state, 'daemon.json'), 'utf8'));

// Every failed call, by tool and code, and the statements acknowledged.
const failures = [];
const figures = {sessions: 0, inserts: 0, loads: 0, kills: 0, attaches: 0};

async function checked(client, tool, args) {
  const result = await call(client, tool, args);
  if (result.isError) {
    const error = result.structuredContent?.error ?? {code: 'none', message: JSON.stringify(result)};
    failures.push(`${tool}: ${error.code}: ${error.message}`.slice(0, 400));
    return null;
  }
  return result.structuredContent;
}

// One worker: sessions one after another until the time is up, each a few
// rounds of an insert and a load.
async function worker(w, until, acknowledged, unsure) {
  const table = `persistent.public.soak_${w}`;
  const own = path.join(state, `own_${w}.orvan`);
  let round = 0;
  while (Date.now() < until) {
    const client = await connect();
    figures.sessions++;
    const killed = killShare > 0 && Math.random() < killShare;
    let inserting = false;
    let timer = null;
    let kill = () => {};
    // The kill comes at a random moment once the session holds its attached
    // file, so that the next session's attach meets what it left.
    const gone = new Promise((resolve) => {
      kill = () => {
        timer = setTimeout(() => {
          if (inserting) unsure[w]++;
          figures.kills++;
          try {
            process.kill(client.transport.pid, 'SIGKILL');
          } catch {
            // already ended
          }
          resolve('killed');
        }, 50 + Math.random() * 1500);
      };
    });
    // A call of a killed session ends with the session: its failure is the
    // kill's, not the engine's.
    const step = async (tool, args) => {
      const answer = await Promise.race([call(client, tool, args).catch((e) => ({thrown: e})), gone]);
      if (answer === 'killed') return 'killed';
      if (answer.thrown) {
        failures.push(`${tool}: ${answer.thrown.message}`.slice(0, 400));
        return null;
      }
      if (answer.isError) {
        const error = answer.structuredContent?.error ?? {code: 'none', message: JSON.stringify(answer)};
        failures.push(`${tool}: ${error.code}: ${error.message}`.slice(0, 400));
        return null;
      }
      return answer.structuredContent;
    };
    try {
      if (round === 0 &&
          !(await step('execute', {sql: [`CREATE TABLE IF NOT EXISTS ${table} (w INTEGER, n INTEGER)`]})))
        return;
      if (killed) {
        const attached = await step('attach_database', {kind: 'local_file', path: own, alias: `own_${w}`, on_missing: 'create', writable: true});
        if (attached) figures.attaches++;
        kill();
      }
      const rounds = 2 + ((w + round) % 4);
      for (let r = 0; r < rounds && Date.now() < until; r++, round++) {
        inserting = true;
        const inserted = await step('execute', {sql: [`INSERT INTO ${table} VALUES (${w}, ${round})`]});
        inserting = false;
        // A killed round is not tried again: its row may be there.
        if (inserted === 'killed') {
          round++;
          break;
        }
        if (inserted) {
          acknowledged[w]++;
          figures.inserts++;
        }
        const load = {table: `soak_${w}_f${round % 3}`, path: files[round % 3], persist: true};
        const loaded = await step('load_file', load);
        if (loaded === 'killed') {
          round++;
          break;
        }
        if (loaded) figures.loads++;
      }
      if (killed) await gone;
    } finally {
      clearTimeout(timer);
      await client.close().catch(() => {});
    }
  }
}

async function main() {
  const anchor = await connect();
  const status = (await call(anchor, 'status', {})).structuredContent;
  assert.equal(status.engine.mode, 'daemon', JSON.stringify(status));
  const before = daemonRecord();
  const engines = engineChildren(before.pid);
  assert.equal(engines.length, 1, `daemon children: ${engines}`);

  const until = Date.now() + seconds * 1000;
  const acknowledged = new Array(sessions).fill(0);
  const unsure = new Array(sessions).fill(0);
  await Promise.all(Array.from({length: sessions}, (_, w) => worker(w, until, acknowledged, unsure)));

  const after = daemonRecord();
  const restarted = after.orvand_endpoint !== before.orvand_endpoint ||
      engineChildren(after.pid).join() !== engines.join();
  console.log(`soak: ${sessions} workers, ${figures.sessions} sessions, ${figures.inserts} inserts, ` +
              `${figures.loads} loads, ${figures.kills} kills, ${figures.attaches} attaches, ` +
              `${failures.length} failed calls, restarted: ${restarted}`);
  if (failures.length) console.log(failures.slice(0, 20).join('\n'));
  assert.deepEqual(failures.filter((f) => f.includes('CONNECTION_LOST')), [], 'connections lost');
  assert.equal(restarted, false, 'the shared engine was restarted');
  assert.deepEqual(failures, []);
  assert.equal(after.pid, before.pid);

  // Every acknowledged row is there, in a session that starts afresh.
  const reader = await connect();
  for (let w = 0; w < sessions; w++) {
    const [{n}] = await rows(reader, `SELECT count(*) AS n FROM persistent.public.soak_${w}`);
    const [{d}] = await rows(reader, `SELECT count(*) - count(DISTINCT n) AS d FROM persistent.public.soak_${w}`);
    assert.equal(Number(d), 0, `rows of worker ${w} twice`);
    assert.ok(Number(n) >= acknowledged[w] && Number(n) <= acknowledged[w] + unsure[w],
              `rows of worker ${w}: ${n}, acknowledged ${acknowledged[w]}, running at a kill ${unsure[w]}`);
  }
  await reader.close();
  await anchor.close();
}

function stopDaemon() {
  spawnSync(bin, ['daemon', 'stop'], {env: {...sessionEnv(state), ...env}, stdio: 'ignore', timeout: 30000});
}

finish(main, state, stopDaemon);
