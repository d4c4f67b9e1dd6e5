// Engine processor time per `SELECT 1` through the `query` tool: a
// `--no-daemon` session per side, calls one after another as an assistant
// makes them (each waits for the answer before the next is sent), the
// private engine's CPU read from /proc before and after a block. With
// ORVAND_BASELINE_PATH set, a second build of the stand-in runs beside it,
// rounds interleaved with the order alternating, each side a fresh session.
//
//   NODE_PATH=$PWD/.deps/node/node_modules RUREZOR_BIN=$PWD/build/rurezor-ize/rurezor-ize \
//   ORVAND_PATH=$PWD/build/orvand/orvand [ORVAND_BASELINE_PATH=other/orvand] \
//   [BENCH_DIR=dir] node bench/select_one_engine_cpu.mjs [calls=400] [rounds=6]
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { benchSession } from './bench_session.mjs';

const calls = Number(process.argv[2] ?? 400);
const rounds = Number(process.argv[3] ?? 6);
const dir = process.env.BENCH_DIR ?? mkdtempSync(path.join(tmpdir(), 'select-one-'));
const ticks = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());

function engineOf(parent) {
  const children = execFileSync('pgrep', ['-P', String(parent)]).toString().trim().split('\n');
  for (const pid of children) {
    try {
      if (readFileSync(`/proc/${pid}/comm`, 'utf8').startsWith('orvand')) return pid;
    } catch { /* gone */ }
  }
  throw new Error('the session has no engine of its own');
}

// User and system time of a process, in milliseconds.
function cpuMs(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return ((Number(fields[11]) + Number(fields[12])) * 1000) / ticks;
}

const sides = [['current', process.env.ORVAND_PATH]];
if (process.env.ORVAND_BASELINE_PATH) sides.push(['baseline', process.env.ORVAND_BASELINE_PATH]);
const figures = Object.fromEntries(sides.map(([name]) => [name, []]));
console.log(`load average ${readFileSync('/proc/loadavg', 'utf8').trim()}; ${calls} calls a round, ${rounds} rounds`);
for (let round = 0; round < rounds; round++) {
  for (const [name, bin] of round % 2 ? [...sides].reverse() : sides) {
    process.env.ORVAND_PATH = bin;
    const s = await benchSession(dir, `${name}-`);
    await s.tool('query', { sql: 'SELECT 1' });
    const engine = engineOf(s.pid);
    const cpu0 = cpuMs(engine);
    const t0 = performance.now();
    for (let i = 0; i < calls; i++) await s.tool('query', { sql: 'SELECT 1' });
    figures[name].push({ call: (performance.now() - t0) / calls, cpu: (cpuMs(engine) - cpu0) / calls });
    await s.client.close();
    rmSync(s.state, { recursive: true, force: true });
  }
}
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const summary = {};
for (const [name] of sides) {
  summary[name] = { call: median(figures[name].map((f) => f.call)), cpu: median(figures[name].map((f) => f.cpu)) };
  console.log(`${name.padEnd(8)} call ${summary[name].call.toFixed(3)} ms, engine CPU ${summary[name].cpu.toFixed(3)} ms a call`);
}
if (summary.baseline)
  console.log(`ratio current / baseline: call ${(summary.current.call / summary.baseline.call).toFixed(2)}x, ` +
    `engine CPU ${(summary.current.cpu / summary.baseline.cpu).toFixed(2)}x`);
console.log(`load average at the end ${readFileSync('/proc/loadavg', 'utf8').trim()}`);
if (!process.env.BENCH_DIR) rmSync(dir, { recursive: true, force: true });
