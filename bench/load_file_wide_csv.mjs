// load_file of a CSV file holding a header line and ROWS rows of N columns
// (N = 1,000, 4,000, 10,000 and 25,000 by default), through the MCP server,
// beside the engine stand-in's own reader of the same file (CREATE TABLE … AS
// SELECT * FROM external(…, format => 'csv') through `execute`); sizes
// interleaved within each round, medians, and the time per column, which
// stays level when the load is linear in the file's width. With
// BASELINE_RUREZOR_BIN (and BASELINE_ORVAND_PATH) another build loads the
// same files in the same rounds, interleaved, and the ratio is printed.
//   NODE_PATH=.deps/node/node_modules RUREZOR_BIN=... ORVAND_PATH=... \
//   [BASELINE_RUREZOR_BIN=... BASELINE_ORVAND_PATH=...] [BENCH_DIR=dir] \
//   [COLUMNS=1000,4000,10000,25000] [ROWS=1] [ROUNDS=3] [ENGINE=0|1] \
//   node bench/load_file_wide_csv.mjs
import { runWideLoadBench } from './wide_load.mjs';

const sizes = (process.env.COLUMNS ?? '1000,4000,10000,25000').split(',').map(Number);
const rowCount = Number(process.env.ROWS ?? 1);

// Integers, doubles and texts in turn, under names of mixed case and length
// so that names are kept as written.
function table(n, rows) {
  const names = [];
  for (let i = 0; i < n; i++) names.push(`Field_${i}_${'x'.repeat(i % 5)}`);
  const lines = [names.join(',')];
  for (let r = 0; r < rows; r++) {
    const cells = [];
    for (let i = 0; i < n; i++) cells.push(i % 3 === 0 ? i + r : i % 3 === 1 ? i + r + 0.5 : `v${i}`);
    lines.push(cells.join(','));
  }
  return `${lines.join('\n')}\n`;
}

await runWideLoadBench({
  sizes,
  format: 'csv',
  fileName: (n) => `wide-${n}x${rowCount}.csv`,
  content: (n) => table(n, rowCount),
  rows: rowCount,
  unit: 'col',
  title: `${rowCount} row(s) of N columns`,
  prefix: 'rz-bench-wide-csv-',
});
