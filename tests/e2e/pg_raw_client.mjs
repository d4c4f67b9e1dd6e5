// A PostgreSQL wire client that sends the protocol's messages as given, so
// that a test can send what a driver sends (declared parameter types, binary
// formats) and see every message of the answer, to PostgreSQL and to the
// engine server alike.
import net from 'node:net';

const int16 = (v) => { const b = Buffer.alloc(2); b.writeInt16BE(v); return b; };
const int32 = (v) => { const b = Buffer.alloc(4); b.writeInt32BE(v); return b; };
const cstr = (s) => Buffer.concat([Buffer.from(s, 'utf8'), Buffer.from([0])]);
const message = (tag, ...parts) => {
  const body = Buffer.concat(parts);
  return Buffer.concat([Buffer.from(tag), int32(body.length + 4), body]);
};

/// Frontend messages.
export const msg = {
  parse: (name, sql, oids = []) =>
    message('P', cstr(name), cstr(sql), int16(oids.length), ...oids.map((o) => int32(o))),
  // `params`: Buffers, strings or null.
  bind: (portal, statement, paramFormats, params, resultFormats) => message('B', cstr(portal),
      cstr(statement), int16(paramFormats.length), ...paramFormats.map(int16), int16(params.length),
      ...params.map((p) => (p === null ? int32(-1)
        : Buffer.concat([int32(Buffer.byteLength(p)), Buffer.from(p)]))),
      int16(resultFormats.length), ...resultFormats.map(int16)),
  describe: (kind, name) => message('D', Buffer.from(kind), cstr(name)),
  execute: (portal, maxRows = 0) => message('E', cstr(portal), int32(maxRows)),
  close: (kind, name) => message('C', Buffer.from(kind), cstr(name)),
  sync: () => message('S'),
  query: (sql) => message('Q', cstr(sql)),
};

// A backend message read into plain data.
function decode(tag, body) {
  switch (tag) {
    case 't': {
      const n = body.readInt16BE(0);
      return {type: 'ParameterDescription', oids: Array.from({length: n}, (_, i) => body.readUInt32BE(2 + 4 * i))};
    }
    case 'T': {
      const n = body.readInt16BE(0);
      const fields = [];
      let at = 2;
      for (let i = 0; i < n; ++i) {
        const end = body.indexOf(0, at);
        const name = body.subarray(at, end).toString();
        at = end + 1;
        fields.push({name, oid: body.readUInt32BE(at + 6), format: body.readInt16BE(at + 16)});
        at += 18;
      }
      return {type: 'RowDescription', fields};
    }
    case 'D': {
      const n = body.readInt16BE(0);
      const cells = [];
      let at = 2;
      for (let i = 0; i < n; ++i) {
        const len = body.readInt32BE(at);
        at += 4;
        if (len < 0) {
          cells.push(null);
        } else {
          cells.push(Buffer.from(body.subarray(at, at + len)));
          at += len;
        }
      }
      return {type: 'DataRow', cells};
    }
    case 'E':
    case 'N': {
      const fields = {};
      let at = 0;
      while (at < body.length && body[at] !== 0) {
        const end = body.indexOf(0, at + 1);
        fields[String.fromCharCode(body[at])] = body.subarray(at + 1, end).toString();
        at = end + 1;
      }
      return {type: tag === 'E' ? 'Error' : 'Notice', code: fields.C, message: fields.M};
    }
    case 'C':
      return {type: 'CommandComplete', tag: body.subarray(0, body.length - 1).toString()};
    case 'Z':
      return {type: 'ReadyForQuery', status: String.fromCharCode(body[0])};
    default:
      return {type: {1: 'ParseComplete', 2: 'BindComplete', 3: 'CloseComplete', n: 'NoData',
        s: 'PortalSuspended', I: 'EmptyQuery', S: 'ParameterStatus', K: 'BackendKeyData',
        R: 'Authentication'}[tag] ?? tag};
  }
}

export class RawClient {
  static async connect(port, user, limitMs = 20000) {
    const c = new RawClient(port, limitMs);
    await new Promise((resolve, reject) => {
      c.socket.once('connect', resolve);
      c.socket.once('error', reject);
    });
    const body = Buffer.concat([int32(196608), cstr('user'), cstr(user), cstr('database'),
      cstr('postgres'), Buffer.from([0])]);
    c.socket.write(Buffer.concat([int32(body.length + 4), body]));
    const start = await c.untilReady();
    const error = start.find((m) => m.type === 'Error');
    if (error) throw new Error(`start-up refused: ${error.code} ${error.message}`);
    return c;
  }

  constructor(port, limitMs) {
    this.limitMs = limitMs;
    this.bytes = Buffer.alloc(0);
    this.messages = [];
    this.waiter = null;
    this.closed = false;
    this.socket = net.connect(port, '127.0.0.1');
    this.socket.on('data', (chunk) => {
      this.bytes = Buffer.concat([this.bytes, chunk]);
      while (this.bytes.length >= 5) {
        const len = this.bytes.readInt32BE(1);
        if (this.bytes.length < 1 + len) break;
        this.messages.push(decode(String.fromCharCode(this.bytes[0]), this.bytes.subarray(5, 1 + len)));
        this.bytes = this.bytes.subarray(1 + len);
      }
      this.waiter?.();
    });
    this.socket.on('close', () => {
      this.closed = true;
      this.waiter?.();
    });
    this.socket.on('error', () => {});
  }

  // The messages up to and with the next ReadyForQuery; a connection the
  // server ends (or an answer that does not come) gives a 'Closed' or
  // 'TimedOut' last message instead.
  async untilReady() {
    const deadline = Date.now() + this.limitMs;
    for (;;) {
      const at = this.messages.findIndex((m) => m.type === 'ReadyForQuery');
      if (at >= 0) return this.messages.splice(0, at + 1);
      if (this.closed) return [...this.messages.splice(0), {type: 'Closed'}];
      const left = deadline - Date.now();
      if (left <= 0) return [...this.messages.splice(0), {type: 'TimedOut'}];
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, left);
        this.waiter = () => {
          clearTimeout(timer);
          resolve();
        };
      });
      this.waiter = null;
    }
  }

  /// Sends `messages` at once and reads the answer up to ReadyForQuery.
  async flight(...messages) {
    this.socket.write(Buffer.concat(messages));
    return this.untilReady();
  }

  close() {
    if (!this.closed) this.socket.end(message('X'));
    this.socket.destroy();
  }
}
