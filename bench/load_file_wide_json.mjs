// load_file of a JSON file holding one record of N keys (N = 1,000, 4,000,
// 10,000 and 25,000 by default), through the MCP server, beside the engine
// stand-in's own reader of the same file (CREATE TABLE … AS SELECT * FROM
// external(…, format => 'json') through `execute`); sizes interleaved within
// each round, medians, and the time per key, which stays level when the load
// is linear in the record's width. With BASELINE_RUREZOR_BIN (and
// BASELINE_ORVAND_PATH) another build loads the same files in the same
// rounds, interleaved, and the ratio of the two is printed.
//   NODE_PATH=.deps/node/node_modules RUREZOR_BIN=... ORVAND_PATH=... \
//   [BASELINE_RUREZOR_BIN=... BASELINE_ORVAND_PATH=...] [BENCH_DIR=dir] \
//   [KEYS=1000,4000,10000,25000] [ROUNDS=3] [ENGINE=0|1] \
//   node bench/load_file_wide_json.mjs
import { runWideLoadBench } from './wide_load.mjs';

const sizes = (process.env.KEYS ?? '1000,4000,10000,25000').split(',').map(Number);

// One record: integers, doubles and texts in turn, under keys of mixed case
// and length so that names are kept as written.
function record(n) {
  const parts = [];
  for (let i = 0; i < n; i++) {
    const key = `Field_${i}_${'x'.repeat(i % 5)}`;
    const value = i % 3 === 0 ? i : i % 3 === 1 ? i + 0.5 : `v${i}`;
    parts.push(`${JSON.stringify(key)}:${JSON.stringify(value)}`);
  }
  return `[{${parts.join(',')}}]\n`;
}

await runWideLoadBench({
  sizes,
  format: 'json',
  fileName: (n) => `wide-${n}.json`,
  content: (n) => record(n),
  rows: 1,
  unit: 'key',
  title: 'one record of N keys',
  prefix: 'rz-bench-wide-',
});
