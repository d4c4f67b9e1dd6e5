// A benchmark's input file, written once into a folder and reused by later
// runs: made beside its name under a name of this process's own, created
// exclusively, then renamed into place whole.
import { existsSync, renameSync, writeFileSync } from 'node:fs';
import path from 'node:path';

export function fileOnce(dir, name, make) {
  const file = path.join(dir, name);
  if (!existsSync(file)) {
    const temp = `${file}.${process.pid}.tmp`;
    writeFileSync(temp, make(), { flag: 'wx', mode: 0o600 });
    renameSync(temp, file);
  }
  return file;
}
