// The in-memory DuckDB MCP peer for benchmarks that compare with it:
// @seed-ship/duckdb-mcp-native 1.6.2, installed on first use into
// .deps/peer-duckdb-mcp with npm and started over stdio. Its tables live in
// its own in-memory DuckDB; its folders lie in the state folder it is given.
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, realpathSync } from 'node:fs';
import { createRequire } from 'node:module';
import { cpus, totalmem } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '..');

export const peerName = 'duckdb-mcp-native 1.6.2';

/// The peer's entry script, installed first if it is missing. The path is
/// the real one: the peer serves only when the script it was started as is
/// the one it finds itself to be, which a linked `.deps` would hide.
export function installPeer() {
  const prefix = path.join(repo, '.deps', 'peer-duckdb-mcp');
  const entry = path.join(prefix, 'node_modules', '@seed-ship', 'duckdb-mcp-native', 'dist', 'server', 'mcp-server.js');
  if (!existsSync(entry)) {
    mkdirSync(prefix, { recursive: true });
    console.error('installing @seed-ship/duckdb-mcp-native@1.6.2 into .deps/peer-duckdb-mcp ...');
    const r = spawnSync('npm', ['install', '--prefix', prefix, '--no-audit', '--no-fund', '--loglevel=error',
      '@seed-ship/duckdb-mcp-native@1.6.2'], { encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`npm install failed: ${r.stderr || r.stdout}`);
  }
  return realpathSync(entry);
}

/// What the peer is started with: as many threads as the machine has cores
/// and DuckDB's own memory limit (80% of memory) unless BENCH_PEER_THREADS /
/// BENCH_PEER_MEMORY say otherwise.
export const peerThreads = () => String(process.env.BENCH_PEER_THREADS ?? cpus().length);
export const peerMemory = () =>
  process.env.BENCH_PEER_MEMORY ?? `${Math.floor((totalmem() * 0.8) / 2 ** 20)}MB`;

/// The environment the peer runs with, its HOME and cache in `stateDir`.
export const peerEnv = (stateDir) => ({
  PATH: process.env.PATH, HOME: stateDir, MCP_MODE: 'stdio', MCP_CACHE_DIR: path.join(stateDir, 'cache'),
  DUCKDB_THREADS: peerThreads(), DUCKDB_MEMORY: peerMemory(),
});

/// One peer session driven by the MCP SDK client (NODE_PATH names its
/// folder). `tool` answers a call's whole result, and throws on an error:
/// the tool's isError or the `"success": false` the peer puts in its text.
export async function peerSession(stateDir, entry = installPeer()) {
  const require = createRequire(path.resolve(process.env.NODE_PATH ?? path.join(repo, '.deps/node/node_modules'), 'noop.js'));
  const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
  const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');
  mkdirSync(stateDir, { recursive: true, mode: 0o700 });
  const transport = new StdioClientTransport({
    command: process.execPath, args: [entry], env: peerEnv(stateDir), cwd: stateDir, stderr: 'ignore',
  });
  const client = new Client({ name: 'bench', version: '0' });
  await client.connect(transport);
  const tool = async (name, args) => {
    const r = await client.callTool({ name, arguments: args });
    const text = r.content?.[0]?.text ?? '';
    if (r.isError || /"success":\s*false/.test(text)) throw new Error(`${name}: ${text.slice(0, 600)}`);
    return r;
  };
  return { client, tool };
}
