// Another local user listening where the session looks for its daemon, or on
// the engine port a daemon names, learns nothing: the session sends it no
// byte, treats it as no daemon and runs on a private engine. A second OS
// user is needed (`nobody` through setpriv, so the test runs as root);
// elsewhere the script says why it skips. The MCP TypeScript SDK is the
// client.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import net from 'node:net';

import { call, connect, daemonPort, finish, freePort, makeState, ok, rows } from './support.mjs';

const kNobody = 65534;
const setpriv = '/usr/bin/setpriv';

// A listener answering as a daemon and as an engine would, run as `nobody`:
// every byte it is sent is reported on its standard output.
const impostorCode = `
const net = require('node:net');
const [health, engine] = process.argv.slice(1).map(Number);
const serve = (port, answer) => new Promise((resolve) => {
  const server = net.createServer((socket) => {
    socket.on('data', (bytes) => {
      process.stdout.write(JSON.stringify({port, bytes: bytes.length}) + '\\n');
      socket.write(answer(bytes.toString()));
    });
    socket.on('error', () => {});
  });
  server.listen(port, '127.0.0.1', resolve);
});
const status = JSON.stringify({pid: process.pid, orvand_endpoint: '127.0.0.1:' + engine,
  health_port: health, started_at: '2026-01-01T00:00:00+00:00', version: '999.0.0'});
Promise.all([
  serve(health, (line) => line.startsWith('PING') ? 'PONG rurezor-ize 999.0.0\\n'
                       : line.startsWith('STATUS') ? status + '\\n' : 'OK\\n'),
  serve(engine, () => 'N'),
]).then(() => process.stdout.write('listening\\n'));
`;

function startImpostor(healthPort, enginePort) {
  const child = spawn(setpriv, [`--reuid=${kNobody}`, `--regid=${kNobody}`, '--clear-groups',
    process.execPath, '-e', impostorCode, String(healthPort), String(enginePort)],
  { stdio: ['ignore', 'pipe', 'inherit'], cwd: '/' });
  const received = [];
  let buffered = '';
  const ready = new Promise((resolve, reject) => {
    child.once('exit', (code) => reject(new Error(`impostor ended early (${code})`)));
    child.stdout.on('data', (chunk) => {
      buffered += chunk;
      let lf;
      while ((lf = buffered.indexOf('\n')) >= 0) {
        const line = buffered.slice(0, lf);
        buffered = buffered.slice(lf + 1);
        if (line === 'listening') resolve();
        else received.push(JSON.parse(line));
      }
    });
  });
  return { child, received, ready };
}

// A daemon of the session's own user (this process) whose record names an
// engine port another user holds.
function ownDaemon(port, enginePort) {
  const status = JSON.stringify({ pid: process.pid, orvand_endpoint: `127.0.0.1:${enginePort}`,
    health_port: port, started_at: '2026-01-01T00:00:00+00:00', version: '999.0.0' });
  const server = net.createServer((socket) => {
    socket.on('data', (bytes) => {
      const line = bytes.toString();
      socket.write(line.startsWith('PING') ? 'PONG rurezor-ize 999.0.0\n'
        : line.startsWith('STATUS') ? `${status}\n` : 'OK\n');
    });
    socket.on('error', () => {});
  });
  return new Promise((resolve) => server.listen(port, '127.0.0.1', () => resolve(server)));
}

async function sessionRunsPrivately(state, label) {
  const client = await connect(state, [], { name: `e2e-impostor-${label}` });
  const status = ok(await call(client, 'status', {}));
  assert.equal(status.engine.mode, 'local', `${label}: ${JSON.stringify(status.engine)}`);
  const got = await rows(client, "SELECT 'SECRET' AS s");
  assert.deepEqual(got, [{ s: 'SECRET' }], label);
  await client.close();
}

const state = makeState('rz-impostor-');
const impostors = [];

async function main() {
  if (process.geteuid() !== 0 || !existsSync(setpriv)) {
    console.log('skipped: a second OS user needs root and setpriv to listen as `nobody`');
    return;
  }
  {
    // Another user holds the daemon port and answers the health protocol.
    const fake = startImpostor(Number(daemonPort), await freePort());
    impostors.push(fake.child);
    await fake.ready;
    await sessionRunsPrivately(state, 'daemon-port');
    assert.deepEqual(fake.received, [], 'the impostor daemon was sent bytes');

    // The session's own daemon names an engine port another user holds.
    const ended = new Promise((resolve) => fake.child.once('exit', resolve));
    fake.child.kill('SIGKILL');
    await ended;
    const enginePort = await freePort();
    const engineFake = startImpostor(await freePort(), enginePort);
    impostors.push(engineFake.child);
    await engineFake.ready;
    const daemon = await ownDaemon(Number(daemonPort), enginePort);
    try {
      await sessionRunsPrivately(state, 'engine-port');
    } finally {
      daemon.close();
    }
    assert.deepEqual(engineFake.received, [], 'the impostor engine was sent bytes');
  }
}

finish(main, state, () => {
  for (const child of impostors) child.kill('SIGKILL');
});
