// One MCP server for a benchmark: a `--no-daemon`, `--ephemeral-only` session
// whose every folder lies in a fresh state folder under `dir`, driven by the
// MCP SDK client. `tool` answers a call's structured result or throws its
// error text.
import { createRequire } from 'node:module';
import { mkdtempSync } from 'node:fs';
import path from 'node:path';

const require = createRequire(path.resolve(process.env.NODE_PATH, 'noop.js'));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

// `bin` and `orvand` name another build than RUREZOR_BIN and ORVAND_PATH.
export async function benchSession(dir, prefix, { timeout = 600_000, bin = process.env.RUREZOR_BIN,
  orvand = process.env.ORVAND_PATH } = {}) {
  const state = mkdtempSync(path.join(dir, prefix));
  const env = { HOME: state, ORVANDB_STATE_DIR: state, XDG_DATA_HOME: state, TMPDIR: state,
    PATH: '/usr/bin:/bin', ORVAND_PATH: orvand };
  const transport = new StdioClientTransport({
    command: bin, args: ['--no-daemon', '--ephemeral-only'], env, stderr: 'ignore',
  });
  const client = new Client({ name: 'bench', version: '0' });
  await client.connect(transport);
  const tool = async (name, args) => {
    const r = await client.callTool({ name, arguments: args }, undefined, { timeout });
    if (r.isError) throw new Error(`${name}: ${r.content[0].text}`);
    return r.structuredContent;
  };
  return { client, tool, state, pid: transport.pid };
}
