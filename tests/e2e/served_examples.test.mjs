// The examples the server teaches, run as written. Every text the server
// serves (the initialize instructions, the tool descriptions, the resources,
// the prompts and the get_readme guide) is searched for example calls
// `tool({...})`, which are run through the tools against the engine stand-in
// with their file paths moved into this test's folder, and for call outlines
// `tool(a, b, ...)`, whose argument names are checked against the tool's
// input schema; the argument values the tool descriptions show (`inline=false`)
// must have a type their argument takes. Each call must name only arguments of
// its tool's schema, give every required one, and give the answer its row of
// the table below: a new example without a row, or a row no example matches,
// fails too.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { call, connect, finish, makeState, ok } from './support.mjs';

const state = makeState('rz-examples-');
const files = path.join(state, 'files');

// ---- Finding the examples -------------------------------------------------

// Reads the JavaScript-style literal at `text[at]`: objects (keys bare or
// double-quoted), arrays, strings (which may run over several lines, as SQL
// laid out for reading does), numbers, true, false and null.
function readLiteral(text, at) {
  let i = at;
  const fail = (what) => {
    throw new Error(`expected ${what} at ${JSON.stringify(text.slice(i, i + 60))}`);
  };
  const space = () => {
    while (i < text.length && /\s/.test(text[i])) i++;
  };
  const string = () => {
    const quote = text[i++];
    let out = '';
    while (text[i] !== quote) {
      if (i >= text.length) fail('the end of a string');
      if (text[i] === '\\') {
        const escaped = { n: '\n', t: '\t', '"': '"', "'": "'", '\\': '\\', '/': '/' }[text[i + 1]];
        if (escaped === undefined) fail('a known escape');
        out += escaped;
        i += 2;
      } else {
        out += text[i++];
      }
    }
    i++;
    return out;
  };
  const value = () => {
    space();
    const c = text[i];
    if (c === '{' || c === '[') {
      const object = c === '{';
      const out = object ? {} : [];
      i++;
      space();
      if (text[i] === (object ? '}' : ']')) {
        i++;
        return out;
      }
      for (;;) {
        if (object) {
          space();
          let key;
          if (text[i] === '"') {
            key = string();
          } else {
            key = /^[A-Za-z_]\w*/.exec(text.slice(i))?.[0] ?? fail('a key');
            i += key.length;
          }
          space();
          if (text[i++] !== ':') fail("':'");
          out[key] = value();
        } else {
          out.push(value());
        }
        space();
        const next = text[i++];
        if (next === ',') continue;
        if (next === (object ? '}' : ']')) return out;
        fail(object ? "',' or '}'" : "',' or ']'");
      }
    }
    if (c === '"' || c === "'") return string();
    const word = /^(-?\d+(\.\d+)?|true|false|null)/.exec(text.slice(i))?.[0] ?? fail('a value');
    i += word.length;
    return JSON.parse(word);
  };
  const parsed = value();
  return { value: parsed, end: i };
}

// The calls `tool({...})` and the outlines `tool(a, b|c, ...)` of one text.
function examplesIn(text, where, tools) {
  const calls = [];
  const outlines = [];
  for (const match of text.matchAll(/\b([a-z_]+)\(/g)) {
    const tool = match[1];
    if (!tools.has(tool)) continue;
    const open = match.index + match[0].length;
    const rest = text.slice(open);
    if (/^\s*\{/.test(rest)) {
      const { value, end } = readLiteral(text, open);
      assert.match(text.slice(end), /^\s*\)/, `${where}: ${tool}(...) does not close after its object`);
      calls.push({ where, tool, args: value, written: text.slice(match.index, end + 1) });
    } else {
      const inner = /^([^()`{]*)\)/.exec(rest);
      if (inner) outlines.push({ where, tool, inner: inner[1], written: `${tool}(${inner[1]})` });
    }
  }
  return { calls, outlines };
}

// Every text the server serves, each with where it came from.
async function servedTexts(client) {
  const texts = [];
  const readme = await call(client, 'get_readme', {});
  texts.push({ where: 'get_readme', text: readme.content[0].text });
  const { resources } = await client.listResources();
  for (const { uri } of resources) {
    for (const content of (await client.readResource({ uri })).contents) {
      if (content.text !== undefined) texts.push({ where: `resource ${uri}`, text: content.text });
    }
  }
  const { tools } = await client.listTools();
  for (const tool of tools) texts.push({ where: `tool ${tool.name}`, text: tool.description ?? '' });
  const { prompts } = await client.listPrompts();
  for (const prompt of prompts) {
    texts.push({ where: `prompt ${prompt.name}`, text: prompt.description ?? '' });
    const args = {};
    for (const arg of prompt.arguments ?? []) args[arg.name] = arg.name === 'goal' ? 'revenue by region' : 'sales';
    for (const message of (await client.getPrompt({ name: prompt.name, arguments: args })).messages) {
      if (message.content.type === 'text') texts.push({ where: `prompt ${prompt.name}`, text: message.content.text });
    }
  }
  texts.push({ where: 'instructions', text: client.getInstructions() ?? '' });
  texts.push({ where: 'server description', text: client.getServerVersion().description ?? '' });
  return { texts, schemas: new Map(tools.map((t) => [t.name, t.inputSchema])) };
}

// ---- Checking them against the schemas ---------------------------------------

function schemaFaults({ where, tool, args, written }, schema) {
  const faults = [];
  const known = new Set(Object.keys(schema.properties ?? {}));
  for (const key of Object.keys(args)) {
    if (!known.has(key)) faults.push(`${where}: ${written}\n  '${key}' is not an argument of ${tool}`);
  }
  for (const key of schema.required ?? []) {
    if (!(key in args)) faults.push(`${where}: ${written}\n  leaves out '${key}', which ${tool} requires`);
  }
  return faults;
}

// An outline names arguments of the tool (`a|b` for either), and every one
// the tool requires unless it ends in `...`.
function outlineFaults({ where, tool, inner, written }, schema) {
  const faults = [];
  const known = new Set(Object.keys(schema.properties ?? {}));
  const parts = inner.split(',').map((p) => p.trim()).filter((p) => p !== '');
  const open = parts.at(-1) === '...';
  const named = new Set(parts.filter((p) => p !== '...').flatMap((p) => p.split('|')));
  for (const name of named) {
    if (!known.has(name)) faults.push(`${where}: ${written}\n  '${name}' is not an argument of ${tool}`);
  }
  if (!open) {
    for (const key of schema.required ?? []) {
      if (!named.has(key)) faults.push(`${where}: ${written}\n  leaves out '${key}', which ${tool} requires`);
    }
  }
  return faults;
}

// Argument values the descriptions show (`inline=false`, `writable:true`,
// `x_range=[0,1500]`), in a tool's description and its arguments' own: each
// must have a type its argument takes.
function valueFaults(tool, texts, schema) {
  const faults = [];
  const properties = schema.properties ?? {};
  let shown = 0;
  for (const text of texts) {
    for (const match of text.matchAll(/\b([a-z_]+)\s*[=:]\s*(?=["'[{\d]|true\b|false\b|null\b)/g)) {
      const property = properties[match[1]];
      if (property === undefined) continue;
      let value;
      try {
        value = readLiteral(text, match.index + match[0].length).value;
      } catch {
        continue;
      }
      shown++;
      const types = [property.type].flat();
      const type = value === null ? 'null' : Array.isArray(value) ? 'array' : typeof value === 'object' ? 'object'
        : typeof value === 'number' ? (Number.isInteger(value) ? 'integer' : 'number') : typeof value;
      const fits = types.includes(type) || (type === 'integer' && types.includes('number'));
      if (property.type !== undefined && !fits) {
        faults.push(`tool ${tool}: ${match[0]}${JSON.stringify(value)} is ${type}, '${match[1]}' takes ${types.join(' or ')}`);
      }
    }
  }
  return { faults, shown };
}

// ---- Running them ----------------------------------------------------------

// The example's file paths moved into this test's folder, in arguments and
// inside SQL alike.
function moved(value) {
  if (typeof value === 'string') return value.replace(/\/(tmp|data)\//g, `${files}/`);
  if (Array.isArray(value)) return value.map(moved);
  if (value && typeof value === 'object') {
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, moved(v)]));
  }
  return value;
}

// The rows of a `query` or `query_file` answer, in a fixed order.
function sortedRows(result) {
  const rows = result.structuredContent?.result ?? JSON.parse(result.content[1].text).result;
  return rows.map((r) => JSON.stringify(r)).sort().map((r) => JSON.parse(r));
}

const rowsAre = (expected) => (result) => assert.deepEqual(sortedRows(result), expected);

// The parts of `actual` that `shape` names.
function pick(actual, shape) {
  if (shape === null || typeof shape !== 'object' || actual === null || typeof actual !== 'object') return actual;
  if (Array.isArray(shape)) return shape.map((s, i) => pick(actual[i], s));
  return Object.fromEntries(Object.keys(shape).map((k) => [k, pick(actual[k], shape[k])]));
}

// The chart's summary (its last content item) and the image it wrote.
const charted = (expected) => (result) => {
  const summary = JSON.parse(result.content.at(-1).text);
  assert.deepEqual(pick(summary, expected), expected);
  assert.equal(result.content[0].type, 'image');
  assert.ok(existsSync(summary.output_path), summary.output_path);
};
const has = (expected) => (result) => assert.deepEqual(pick(result.structuredContent, expected), expected);

// `check`, then the rows `sql` reads afterwards.
const leaves = (check, sql, expected, extra = {}) => async (result, client) => {
  check(result);
  assert.deepEqual(sortedRows(await call(client, 'query', { sql, ...extra })), expected);
};
const theme = [{ key: 'theme', value: 'dark' }];

const byRegion = [{ region: 'north', 'sum(amount)': 1250 }, { region: 'south', 'sum(amount)': 300 }];

// Each example's answer. `match` is a piece of the call as written that picks
// out one example; `expect` checks the answer of a call that succeeded.
const expectations = [
  { tool: 'load_data', match: '"project_decisions"', expect: has({ rows: 1 }) },
  { tool: 'query', match: 'SELECT * FROM project_decisions',
    expect: rowsAre([{ topic: 'pricing', decision: 'annual plans first' }]) },
  { tool: 'query', match: 'scratch_analysis s JOIN',
    expect: rowsAre([{ topic: 'pricing', score: 42, decision: 'annual plans first' }]) },
  { tool: 'execute', match: 'execute({ sql: [',
    expect: leaves(has({ statements: 2 }), 'SELECT * FROM settings', theme) },
  { tool: 'query_file', match: '/tmp/sales.csv', expect: rowsAre(byRegion) },
  { tool: 'inspect_file', match: '/tmp/sales.csv', expect: has({ row_count: 3 }) },
  { tool: 'load_file', match: '/tmp/sales.csv', expect: has({ rows: 3 }) },
  { tool: 'sample', match: '"sales"', expect: has({ row_count: 3 }) },
  { tool: 'query', match: 'FROM sales GROUP BY region', expect: rowsAre(byRegion) },
  { tool: 'attach_database', match: '"lookup"', expect: has({ alias: 'lookup', writable: false }) },
  { tool: 'query', match: 'JOIN lookup.dim_region',
    expect: rowsAre([{ region: 'north', country_name: 'Norway', 'sum(s.amount)': 1250 }]) },
  { tool: 'query', match: "external('/tmp/events.parquet'", expect: rowsAre([{ count: 3 }]) },
  { tool: 'export', match: '/tmp/big_sales.parquet',
    expect: (result) => {
      has({ rows: 1 })(result);
      assert.ok(existsSync(path.join(files, 'big_sales.parquet')));
    } },
  { tool: 'load_file', match: '"mode": "merge"',
    expect: leaves(has({ rows: 2 }), 'SELECT * FROM extract_timing_failures',
      [{ job_id: 1, seconds: 9, host: 'a' }, { job_id: 2, seconds: 7, host: null }, { job_id: 3, seconds: 4, host: 'c' }]) },
  { tool: 'execute', match: 'DELETE FROM events', expect: has({ affected_rows: 1 }) },
  { tool: 'execute', match: '"database": "persistent"',
    expect: leaves(has({ statements: 2 }), 'SELECT * FROM settings', theme, { database: 'persistent' }) },
  { tool: 'chart', match: '/tmp/sales_by_region.png', expect: charted({ rows_plotted: 2, format: 'png' }) },
];

// Claims the served texts make in words, each checked against the system:
// `claim` must be found in some served text, `holds` shows it true. A claim
// whose text is gone fails, as an example without a row does.
const claims = [
  { claim: /`local\.public\.\{table\}`/,
    holds: async (client) => assert.deepEqual(
      sortedRows(await call(client, 'query', { sql: 'SELECT count(*) AS n FROM local.public.sales' })), [{ n: 3 }]) },
  { claim: /names match without regard to letter case, quoted or not; a column read from a table keeps the table's spelling/,
    holds: async (client) => assert.deepEqual(
      sortedRows(await call(client, 'query', { sql: 'SELECT Region FROM "SALES" WHERE amount = 300' })),
      [{ region: 'south' }]) },
  { claim: /`set_table_metadata` is kept in a `_table_catalog`\s+table \(for the primary's tables in a session with a persistent\s+database: `persistent\.public\._table_catalog`\)/,
    holds: async (client) => {
      ok(await call(client, 'set_table_metadata', { table: 'sales', purpose: 'examples' }));
      assert.deepEqual(sortedRows(await call(client, 'query',
        { sql: "SELECT purpose FROM persistent.public._table_catalog WHERE table_name = 'sales'" })), [{ purpose: 'examples' }]);
    } },
  { claim: /`execute\(sql\)` — DDL\/DML; `sql` is an array of statements, and a batch\s+of several data changes commits or rolls back as one/,
    holds: async (client) => {
      ok(await call(client, 'execute', { sql: ['CREATE TABLE claim_batch (a INTEGER)'] }));
      const result = await call(client, 'execute',
        { sql: ['INSERT INTO claim_batch VALUES (1)', 'INSERT INTO claim_batch VALUES (2)', 'INSERT INTO nowhere VALUES (1)'] });
      assert.equal(result.isError, true);
      // The batch rolled back whole: its first statements left no row.
      assert.deepEqual(sortedRows(await call(client, 'query', { sql: 'SELECT count(*) AS n FROM claim_batch' })), [{ n: 0 }]);
    } },
  { claim: /when the server runs with `--persistent-db`/,
    holds: async (client) => {
      ok(await call(client, 'save_query', { name: 'claim_saved', sql: 'SELECT 1 AS one' }));
      const stored = await call(client, 'query',
        { sql: "SELECT count(*) AS n FROM persistent.public._orvandb_saved_queries WHERE name = 'claim_saved'" });
      assert.deepEqual(sortedRows(stored), [{ n: 1 }]);
    } },
];

// Texts that once said what the system does not do; none may come back.
const retired = [
  /folded to lowercase/i,
  /per-row insertion/,
  /should be converted to Parquet first/,
  /`--workspace`/,
  /`describe`[^\n]*\n?[^\n]*prose metadata/,
];

// What the examples read that no example before them makes.
async function makeFixtures(client) {
  mkdirSync(files);
  writeFileSync(path.join(files, 'sales.csv'), 'region,amount\nnorth,1200\nsouth,300\nnorth,50\n');
  writeFileSync(path.join(files, 'extract_failures-with-host.json'),
    JSON.stringify([{ job_id: 1, seconds: 9, host: 'a' }, { job_id: 3, seconds: 4, host: 'c' }]));
  const execute = async (sql, extra = {}) => ok(await call(client, 'execute', { sql: [sql], ...extra }));
  await execute('CREATE TABLE events_src AS SELECT range AS id FROM range(3)');
  ok(await call(client, 'export', { table: 'events_src', path: path.join(files, 'events.parquet'), format: 'parquet' }));
  const dim = path.join(files, 'dim.orvan');
  ok(await call(client, 'attach_database',
    { alias: 'dim_setup', kind: 'local_file', path: dim, writable: true, on_missing: 'create' }));
  await execute("CREATE TABLE dim_region AS SELECT 'north' AS region_code, 'Norway' AS country_name",
    { database: 'dim_setup' });
  ok(await call(client, 'detach_database', { alias: 'dim_setup' }));
  await execute("CREATE TABLE scratch_analysis AS SELECT 'pricing' AS topic, 42 AS score");
  await execute('CREATE TABLE events (created_at DATE)');
  await execute('INSERT INTO events VALUES (CURRENT_DATE), (CURRENT_DATE - 400)');
  await execute('CREATE TABLE settings (key TEXT, value TEXT)');
  await execute('CREATE TABLE settings (key TEXT, value TEXT)', { database: 'persistent' });
  await execute('CREATE TABLE extract_timing_failures (job_id INTEGER, seconds INTEGER)');
  await execute('INSERT INTO extract_timing_failures VALUES (1, 5), (2, 7)');
}

async function main() {
  const client = await connect(state, ['--no-daemon', '--persistent-db', path.join(state, 'ws.orvan')],
                               { name: 'e2e-examples' });
  try {
    await makeFixtures(client);
    const { texts, schemas } = await servedTexts(client);
    const tools = new Set(schemas.keys());
    const calls = [];
    const outlines = [];
    const faults = [];
    for (const { where, text } of texts) {
      const found = examplesIn(text, where, tools);
      calls.push(...found.calls);
      outlines.push(...found.outlines);
    }
    for (const o of outlines) faults.push(...outlineFaults(o, schemas.get(o.tool)));
    let shownValues = 0;
    for (const [tool, schema] of schemas) {
      const description = texts.find((t) => t.where === `tool ${tool}`).text;
      const own = Object.values(schema.properties ?? {}).map((p) => p.description ?? '');
      const found = valueFaults(tool, [description, ...own], schema);
      faults.push(...found.faults);
      shownValues += found.shown;
    }
    assert.ok(shownValues >= 20, `${shownValues} argument values shown`);
    // The guide's examples and the workspace readme's outlines at the least.
    assert.ok(calls.length >= expectations.length, `${calls.length} example calls`);
    assert.ok(outlines.length >= 6, `${outlines.length} call outlines`);

    const used = new Set();
    for (const example of calls) {
      faults.push(...schemaFaults(example, schemas.get(example.tool)));
      const rows = expectations.filter((e) => e.tool === example.tool && example.written.includes(e.match));
      if (rows.length !== 1) {
        faults.push(`${example.where}: ${example.written}\n  matches ${rows.length} rows of the table of answers`);
        continue;
      }
      used.add(rows[0]);
      try {
        // A call the tool refuses to read is a JSON-RPC error: it rejects.
        const result = await call(client, example.tool, moved(example.args));
        assert.notEqual(result.isError, true, JSON.stringify(result.structuredContent ?? result.content).slice(0, 600));
        await rows[0].expect(result, client);
      } catch (err) {
        faults.push(`${example.where}: ${example.written}\n  ${err.message.split('\n').join('\n  ')}`);
      }
    }
    for (const e of expectations) {
      if (!used.has(e)) faults.push(`no example is ${e.tool}(... ${e.match} ...) any more: remove its row`);
    }
    for (const { claim, holds } of claims) {
      const where = texts.filter((t) => claim.test(t.text)).map((t) => t.where);
      if (where.length === 0) {
        faults.push(`no served text claims ${claim} any more: remove its row`);
        continue;
      }
      try {
        await holds(client);
      } catch (err) {
        faults.push(`${where.join(', ')}: ${claim} does not hold\n  ${err.message.split('\n').join('\n  ')}`);
      }
    }
    for (const pattern of retired) {
      for (const { where } of texts.filter((t) => pattern.test(t.text))) {
        faults.push(`${where} still says ${pattern}`);
      }
    }
    assert.deepEqual(faults, [], `examples that do not hold:\n${faults.join('\n')}`);
  } finally {
    await client.close();
  }
}

finish(main, state);
