// The daemon's state folder is the user's own: one that another user made
// first in a shared place (writable by all, its `logs` a link to a victim's
// folder, or owned by someone else) is not adopted. A session there runs its
// own engine instead and answers as usual; nothing is written into the
// victim's folder or the state folder, and the daemon started by hand
// refuses the folder, naming the cause. The MCP TypeScript SDK is the client.
import assert from 'node:assert/strict';
import {spawnSync} from 'node:child_process';
import {chmodSync, chownSync, existsSync, mkdirSync, readdirSync, symlinkSync} from 'node:fs';
import path from 'node:path';

import {bin, connect as connectTo, engineChildren, finish, makeState, rows, sessionEnv} from './support.mjs';

const state = makeState('rz-state-folder-');
const asRoot = process.geteuid() === 0;

// A folder as another user would leave it for us; `victim` must stay empty.
function shared(name, {mode, owner, logsTo}) {
  const dir = path.join(state, name);
  mkdirSync(dir);
  if (logsTo) symlinkSync(logsTo, path.join(dir, 'logs'));
  chmodSync(dir, mode);
  if (owner !== undefined) chownSync(dir, owner, owner);
  return dir;
}

async function main() {
  const victim = path.join(state, 'victim');
  mkdirSync(victim, {mode: 0o700});
  const cases = [
    {name: 'open to all', dir: shared('open', {mode: 0o777, logsTo: victim}),
     because: /refusing the state folder ".*open": other users can write to it \(mode 0777\)/},
    {name: 'logs a link', dir: shared('linked', {mode: 0o700, logsTo: victim}),
     because: /refusing the logs folder ".*linked\/logs": it is a symbolic link/},
  ];
  if (asRoot) {
    cases.push({name: 'another owner', dir: shared('foreign', {mode: 0o755, owner: 65534}),
                because: /refusing the state folder ".*foreign": it belongs to another user \(uid 65534\)/});
  }
  for (const c of cases) {
    const env = {ORVANDB_STATE_DIR: c.dir};
    const client = await connectTo(state, [], {name: 'e2e-state-folder', env});
    assert.deepEqual(await rows(client, 'SELECT 41 + 1 AS n'), [{n: 42}], c.name);
    // Its engine is its own child: no daemon was adopted or started.
    assert.equal(engineChildren(client.transport.pid).length, 1, c.name);
    await client.close();
    assert.ok(!existsSync(path.join(c.dir, 'daemon.json')), `${c.name}: a daemon record was written`);
    assert.deepEqual(readdirSync(victim), [], `${c.name}: something was written through the link`);

    const daemon = spawnSync(bin, ['daemon'], {env: {...sessionEnv(state), ...env}, encoding: 'utf8', timeout: 30000});
    assert.notEqual(daemon.status, 0, c.name);
    assert.match(daemon.stderr, c.because, c.name);
    assert.deepEqual(readdirSync(victim), [], c.name);
  }
}

function stopDaemons() {
  for (const name of ['open', 'linked', 'foreign']) {
    const env = {...sessionEnv(state), ORVANDB_STATE_DIR: path.join(state, name)};
    spawnSync(bin, ['daemon', 'stop'], {env, stdio: 'ignore', timeout: 30000});
  }
}

finish(main, state, stopDaemons);
