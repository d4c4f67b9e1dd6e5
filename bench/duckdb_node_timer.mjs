// In-process DuckDB through its Node API on a database file with its default
// threads, as a program written in JavaScript reads an answer: reads one
// statement a line from stdin and answers one line per statement,
// "ok <milliseconds> <rows>" or "error <message>". A line "stream
// <statement>" runs it as a streaming answer and turns each chunk into row
// objects (column name -> JS value) as it is fetched; "materialized
// <statement>" lets the engine make the whole answer first, then turns all
// of it into row objects; any other line is run and its answer dropped. The
// rows are kept until the time is taken.
//   node bench/duckdb_node_timer.mjs <package folder> <database file>
import { createInterface } from 'node:readline';

import { loadDuckdbNode } from './peer_duckdb_node.mjs';

const [from, file] = process.argv.slice(2);
if (!from || !file) throw new Error('usage: duckdb_node_timer.mjs <package folder> <database file>');
const { DuckDBInstance } = loadDuckdbNode(from);
const instance = await DuckDBInstance.create(file);
const connection = await instance.connect();

async function streamed(sql) {
  const rows = [];
  const result = await connection.stream(sql);
  for await (const objects of result.yieldRowObjectJs()) for (const o of objects) rows.push(o);
  return rows;
}
const materialized = async (sql) => (await connection.run(sql)).getRowObjectsJS();

async function answer(line) {
  const space = line.indexOf(' ');
  const verb = line.slice(0, space);
  const reader = verb === 'stream' ? streamed : verb === 'materialized' ? materialized : null;
  const sql = reader ? line.slice(space + 1) : line;
  const t0 = process.hrtime.bigint();
  const rows = reader ? await reader(sql) : (await connection.run(sql), []);
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  return `ok ${ms} ${rows.length}`;
}

for await (const line of createInterface({ input: process.stdin })) {
  let out;
  try { out = await answer(line); } catch (e) { out = `error ${String(e.message).replaceAll('\n', ' ')}`; }
  process.stdout.write(out + '\n');
}
connection.closeSync();
instance.closeSync();
