// A plain NDJSON MCP client for the benchmarks: one request at a time, the
// answer is the next line holding its id; it parses nothing, so a round trip
// costs the script no more than a write and a line split.
import { spawn } from 'node:child_process';

export class PlainClient {
  constructor(command, args, env, options = {}) {
    this.child = spawn(command, args, { env, stdio: ['pipe', 'pipe', 'ignore'], ...options });
    this.buffer = [];
    this.waiting = null;
    this.nextId = 1;
    this.child.stdout.on('data', (chunk) => this.onData(chunk));
    // A server that goes away (its memory ran out, say) fails the call it
    // was answering instead of leaving it waiting for ever.
    this.child.once('exit', (code, signal) => {
      const w = this.waiting;
      this.waiting = null;
      if (w) w.reject(new Error(`${command} ended (${signal ?? code}) before answering`));
    });
  }
  onData(chunk) {
    let from = 0;
    for (;;) {
      const nl = chunk.indexOf(10, from);
      if (nl < 0) { if (from < chunk.length) this.buffer.push(chunk.subarray(from)); return; }
      this.buffer.push(chunk.subarray(from, nl));
      const line = Buffer.concat(this.buffer);
      this.buffer = [];
      from = nl + 1;
      this.onLine(line);
    }
  }
  onLine(line) {
    if (!this.waiting) return;
    const tag = `"id":${this.waiting.id}`;
    const head = line.subarray(0, 64).toString('latin1'), tail = line.subarray(Math.max(0, line.length - 64)).toString('latin1');
    if (!head.includes(tag) && !tail.includes(tag)) return;  // a notification
    const w = this.waiting;
    this.waiting = null;
    w.resolve(line);
  }
  request(method, params) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.waiting = { id, resolve, reject };
      this.child.stdin.write(JSON.stringify({ jsonrpc: '2.0', id, method, params }) + '\n');
    });
  }
  notify(method) { this.child.stdin.write(JSON.stringify({ jsonrpc: '2.0', method }) + '\n'); }
  async open() {
    await this.request('initialize', { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'bench', version: '0' } });
    this.notify('notifications/initialized');
  }
  ping() { return this.request('ping', {}); }
  call(name, args) { return this.request('tools/call', { name, arguments: args }); }
  // The end of input asks the server to leave; one still there after
  // `graceMs` is sent SIGTERM.
  close(graceMs = 5000) {
    return new Promise((resolve) => {
      if (this.child.exitCode !== null || this.child.signalCode !== null) return resolve();
      const timer = setTimeout(() => this.child.kill('SIGTERM'), graceMs);
      this.child.once('exit', () => { clearTimeout(timer); resolve(); });
      this.child.stdin.end();
    });
  }
}
