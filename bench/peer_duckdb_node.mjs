// DuckDB's Node API for benchmarks that compare with a program reading an
// answer into its own values in process: @duckdb/node-api at the version of
// the engine's library (installed on first use into .deps/peer-duckdb-node
// with npm).
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '..');
const prefix = path.join(repo, '.deps', 'peer-duckdb-node');
const version = readFileSync(path.join(repo, '.deps', 'duckdb', 'VERSION'), 'utf8').trim();
const packageJson = path.join(prefix, 'node_modules', '@duckdb', 'node-api', 'package.json');

const installedVersion = () => (existsSync(packageJson) ? JSON.parse(readFileSync(packageJson, 'utf8')).version : null);

/// Installs the package when it is missing or of another version; answers
/// the folder to resolve it from.
export function installDuckdbNode() {
  if (installedVersion() !== version) {
    mkdirSync(prefix, { recursive: true });
    console.error(`installing @duckdb/node-api@${version} into .deps/peer-duckdb-node ...`);
    const r = spawnSync('npm', ['install', '--prefix', prefix, '--no-audit', '--no-fund', '--loglevel=error',
      `@duckdb/node-api@${version}`], { encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`npm install @duckdb/node-api@${version} failed: ${r.stderr || r.stdout}`);
    if (installedVersion() !== version) throw new Error(`.deps/peer-duckdb-node holds ${installedVersion()}, not ${version}`);
  }
  return prefix;
}

/// The package itself, from the folder `installDuckdbNode` answered.
export const loadDuckdbNode = (from) => createRequire(path.resolve(from, 'node_modules', 'noop.js'))('@duckdb/node-api');
