// The peer MCP server for benchmarks that compare with it: @bytebase/dbhub
// 1.4.0 (installed on first use into .deps/peer-dbhub with npm) over a
// throw-away PostgreSQL 15, started as the test harness starts it. Every
// cleanup runs when the process exits.
import { spawnSync } from 'node:child_process';
import { appendFileSync, chmodSync, chownSync, existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { createServer } from 'node:net';
import { tmpdir, userInfo } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '..');
const require = createRequire(path.resolve(process.env.NODE_PATH ?? path.join(repo, '.deps/node/node_modules'), 'noop.js'));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

const cleanups = [];
process.on('exit', () => { for (const f of cleanups.reverse()) { try { f(); } catch { /* best effort */ } } });

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function run(command, args, options = {}) {
  const r = spawnSync(command, args, { encoding: 'utf8', maxBuffer: 64 << 20, ...options });
  if (r.status !== 0) throw new Error(`${command} ${args.join(' ')} failed: ${r.stderr || r.stdout}`);
  return r.stdout;
}

const pgBin = '/usr/lib/postgresql/15/bin';

/// Whether the peer can run here: PostgreSQL 15 is installed.
export const peerAvailable = () => existsSync(path.join(pgBin, 'initdb'));

/// A PostgreSQL 15 server of its own: its port and a psql runner (`sql` may
/// hold several statements; `db` names the database).
export async function startPostgres() {
  const dir = mkdtempSync(path.join(tmpdir(), 'rz-pg-'));
  const asRoot = userInfo().uid === 0;
  const as = (cmd, args) => asRoot ? run('runuser', ['-u', 'postgres', '--', cmd, ...args]) : run(cmd, args);
  if (asRoot) {
    const pw = run('id', ['-u', 'postgres']).trim(), gr = run('id', ['-g', 'postgres']).trim();
    chownSync(dir, Number(pw), Number(gr));
  }
  chmodSync(dir, 0o755);
  const data = path.join(dir, 'data');
  as(path.join(pgBin, 'initdb'), ['-D', data, '-U', 'postgres', '-A', 'trust', '-E', 'UTF8', '--locale=C', '--no-sync']);
  const port = await freePort();
  appendFileSync(path.join(data, 'postgresql.conf'),
    `listen_addresses = '127.0.0.1'\nport = ${port}\nunix_socket_directories = '${dir}'\n` +
    'fsync = off\nsynchronous_commit = off\nfull_page_writes = off\nmax_connections = 40\n');
  as(path.join(pgBin, 'pg_ctl'), ['-D', data, '-l', path.join(dir, 'server.log'), '-w', '-t', '60', 'start']);
  cleanups.push(() => {
    spawnSync(asRoot ? 'runuser' : path.join(pgBin, 'pg_ctl'),
      asRoot ? ['-u', 'postgres', '--', path.join(pgBin, 'pg_ctl'), '-D', data, '-m', 'immediate', 'stop']
             : ['-D', data, '-m', 'immediate', 'stop']);
    rmSync(dir, { recursive: true, force: true });
  });
  const psql = (sql, db = 'postgres') => run('/usr/bin/psql',
    ['-X', '-q', '-v', 'ON_ERROR_STOP=1', '-h', dir, '-p', String(port), '-U', 'postgres', '-d', db, '-c', sql]);
  return { port, psql };
}

export function installPeer() {
  const prefix = path.join(repo, '.deps', 'peer-dbhub');
  const entry = path.join(prefix, 'node_modules', '@bytebase', 'dbhub', 'dist', 'index.js');
  if (!existsSync(entry)) {
    mkdirSync(prefix, { recursive: true });
    console.error('installing @bytebase/dbhub@1.4.0 into .deps/peer-dbhub ...');
    run('npm', ['install', '--prefix', prefix, '--no-audit', '--no-fund', '--loglevel=error', '@bytebase/dbhub@1.4.0']);
  }
  return entry;
}

/// One peer session on database `db` of the server at `port`, driven by the
/// MCP SDK client; `tool` answers a call's result or throws its error text.
export async function peerSession(entry, port, db, stateDir) {
  const transport = new StdioClientTransport({
    command: process.execPath,
    args: [entry, '--transport', 'stdio', '--dsn', `postgres://postgres@127.0.0.1:${port}/${db}?sslmode=disable`],
    env: { PATH: process.env.PATH, HOME: stateDir }, stderr: 'ignore',
  });
  const client = new Client({ name: 'bench', version: '0' });
  await client.connect(transport);
  const tool = async (name, args) => {
    const r = await client.callTool({ name, arguments: args });
    if (r.isError) throw new Error(`${name}: ${r.content[0].text}`);
    return r;
  };
  return { client, tool };
}
