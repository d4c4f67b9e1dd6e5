// A child process spoken to a line at a time: every line written is answered
// by one line read, in order. A child that ends fails the lines still
// waiting instead of leaving them waiting for ever.
import { spawn } from 'node:child_process';

export class LineChild {
  constructor(command, args, options = {}) {
    this.name = options.name ?? command;
    this.child = spawn(command, args, { stdio: ['pipe', 'pipe', 'inherit'], ...options.spawn });
    this.pending = '';
    this.waiting = [];
    this.child.stdout.setEncoding(options.encoding ?? 'utf8');
    this.child.stdout.on('data', (text) => {
      this.pending += text;
      for (let nl; (nl = this.pending.indexOf('\n')) >= 0;) {
        const line = this.pending.slice(0, nl);
        this.pending = this.pending.slice(nl + 1);
        this.waiting.shift()?.resolve(line);
      }
    });
    this.child.once('exit', (code, signal) => {
      for (const w of this.waiting.splice(0)) w.reject(new Error(`${this.name} ended (${signal ?? code})`));
    });
  }
  // The answer line to `line`.
  ask(line) {
    return new Promise((resolve, reject) => {
      this.waiting.push({ resolve, reject });
      this.child.stdin.write(line + '\n');
    });
  }
  // The end of input asks the child to leave.
  close() {
    return new Promise((resolve) => {
      if (this.child.exitCode !== null || this.child.signalCode !== null) return resolve();
      this.child.once('exit', resolve);
      this.child.stdin.end();
    });
  }
}
