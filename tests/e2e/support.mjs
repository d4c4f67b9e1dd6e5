// What every end-to-end script shares: the MCP SDK from NODE_PATH, a private
// state folder and daemon port, starting the server as an SDK client, calling
// tools and reading their results, the server's engine children, and the end
// of the run.
import assert from 'node:assert/strict';
import {mkdtempSync, readFileSync, readdirSync, rmSync} from 'node:fs';
import {createRequire} from 'node:module';
import net from 'node:net';
import {tmpdir} from 'node:os';
import path from 'node:path';

export const nodePath = process.env.NODE_PATH;
export const bin = process.env.RUREZOR_BIN;
export const orvand = process.env.ORVAND_PATH;
if (!nodePath || !bin || !orvand) {
  console.error('NODE_PATH, RUREZOR_BIN and ORVAND_PATH must be set');
  process.exit(1);
}
export const require = createRequire(path.join(nodePath, 'noop.js'));
export const {Client} = require('@modelcontextprotocol/sdk/client/index.js');
export const {StdioClientTransport} = require('@modelcontextprotocol/sdk/client/stdio.js');

/// A fresh state folder under the temporary folder, removed by `finish`.
export function makeState(prefix) {
  return mkdtempSync(path.join(tmpdir(), prefix));
}

function bindable(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(false));
    server.listen(port, '127.0.0.1', () => server.close(() => resolve(true)));
  });
}

/// A loopback port that nothing listened on a moment ago, taken below the
/// ephemeral range: a port the kernel picks for port 0 is free only until
/// some process's next outgoing connection is given it.
export async function freePort() {
  let floor = 32768;
  try {
    const low = Number(readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').split(/\s+/)[0]);
    if (Number.isInteger(low) && low > 2048 && low <= 65535) floor = low;
  } catch {}
  for (let attempt = 0; attempt < 200; ++attempt) {
    const port = 1024 + Math.floor(Math.random() * (floor - 1024));
    if (await bindable(port)) return port;
  }
  throw new Error('no free loopback port below the ephemeral range');
}

/// A daemon port of this test's own, the same for every session of the script:
/// no session of it can reach a user's daemon or another test's.
export const daemonPort = String(await freePort());

/// The environment of a session whose every folder is inside `state`.
export function sessionEnv(state, {withEngine = true} = {}) {
  const env = {
    HOME: state,
    ORVANDB_STATE_DIR: state,
    ORVANDB_DAEMON_PORT: daemonPort,
    XDG_DATA_HOME: state,
    TMPDIR: state,
    PATH: '/usr/bin:/bin',
  };
  if (withEngine) env.ORVAND_PATH = orvand;
  // A sanitized build's options (where its reports go, what stops a process)
  // reach the server and the engine servers it starts.
  for (const name of ['ASAN_OPTIONS', 'LSAN_OPTIONS', 'UBSAN_OPTIONS', 'TSAN_OPTIONS']) {
    if (process.env[name] !== undefined) env[name] = process.env[name];
  }
  return env;
}

/// Starts the server with `args` and connects an SDK client to it; the server's
/// process id is `client.transport.pid` while the client is open.
export async function connect(state, args, {name = 'e2e', withEngine = true, env = {}} = {}) {
  const transport = new StdioClientTransport({
    command: bin,
    args,
    env: {...sessionEnv(state, {withEngine}), ...env},
    // RZ_DEBUG=1 shows the server's log while a script is being debugged.
    stderr: process.env.RZ_DEBUG ? 'inherit' : 'ignore',
  });
  const client = new Client({name, version: '0.0.1'});
  await client.connect(transport);
  return client;
}

/// Calls a tool; `options` (a cancel signal, a time-out) go to the SDK.
export const call = (client, name, args, options) =>
    client.callTool({name, arguments: args}, undefined, options);

// A result as an assertion message, cut short: a large answer would bury the
// failure.
const shown = (value) => JSON.stringify(value).slice(0, 2000);

/// The structured result of a call that succeeded.
export function ok(result) {
  assert.notEqual(result.isError, true, shown(result));
  return result.structuredContent;
}

/// The error of a call that failed, with `code` when given and `message` when
/// given (a text to equal or a pattern to match).
export function failed(result, code, message) {
  assert.equal(result.isError, true, shown(result));
  const error = result.structuredContent.error;
  if (code !== undefined) assert.equal(error.code, code, shown(result));
  if (message instanceof RegExp) {
    assert.match(error.message, message, shown(result));
  } else if (message !== undefined) {
    assert.equal(error.message, message, shown(result));
  }
  return error;
}

/// The rows a `query` call answers (its second content item is the JSON form).
export async function rows(client, sql, extra = {}) {
  const result = await call(client, 'query', {sql, ...extra});
  assert.notEqual(result.isError, true, `${sql}\n${shown(result)}`);
  return JSON.parse(result.content[1].text).result;
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/// The child processes of `pid` (a server's private engine server is its one
/// child), read from /proc.
export function engineChildren(pid) {
  const out = [];
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    const text = readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').trim();
    if (text) out.push(...text.split(/\s+/).map(Number));
  }
  return out;
}

/// Runs `main`, then `cleanUp` (when given) and removes `state` whatever
/// happens, and ends the process.
export function finish(main, state, cleanUp = () => {}) {
  const end = () => {
    cleanUp();
    rmSync(state, {recursive: true, force: true});
  };
  main()
      .then(() => {
        end();
        console.log('ok');
        process.exit(0);
      })
      .catch((err) => {
        end();
        console.error(err);
        process.exit(1);
      });
}
