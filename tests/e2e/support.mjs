// What every end-to-end script shares: the MCP SDK from NODE_PATH, a private
// state folder and daemon port, starting the server as an SDK client, calling
// tools and reading their results, and the end of the run.
import assert from 'node:assert/strict';
import {mkdtempSync, rmSync} from 'node:fs';
import {createRequire} from 'node:module';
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

/// A daemon port of this test's own: no session of it can reach a user's daemon.
export const daemonPort = String(30000 + (process.pid % 20000));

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
  return env;
}

/// Starts the server with `args` and connects an SDK client to it.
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

export const call = (client, name, args) => client.callTool({name, arguments: args});

/// The structured result of a call that succeeded.
export function ok(result) {
  assert.notEqual(result.isError, true, JSON.stringify(result));
  return result.structuredContent;
}

/// The error of a call that failed with `code` (and `message`, when given).
export function failed(result, code, message) {
  assert.equal(result.isError, true, JSON.stringify(result));
  assert.equal(result.structuredContent.error.code, code, JSON.stringify(result));
  if (message !== undefined) {
    assert.equal(result.structuredContent.error.message, message, JSON.stringify(result));
  }
  return result.structuredContent.error;
}

/// Runs `main`, removes `state` whatever happens, and ends the process.
export function finish(main, state) {
  main()
      .then(() => {
        rmSync(state, {recursive: true, force: true});
        console.log('ok');
        process.exit(0);
      })
      .catch((err) => {
        rmSync(state, {recursive: true, force: true});
        console.error(err);
        process.exit(1);
      });
}
